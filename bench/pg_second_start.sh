#!/usr/bin/env bash
# A second start of the local database, next to `pg_ctl start -w` alone (bench/pg_second_start.py).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec bash "$here/in_netns" /usr/bin/python3 "$here/pg_second_start.py" "$@"
