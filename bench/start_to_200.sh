#!/usr/bin/env bash
# Exec to the first 200 on GET /health, bridge-only, next to nginx's exec to its first 200
# (bench/start_to_200.py).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec bash "$here/in_netns" /usr/bin/python3 "$here/start_to_200.py" "$@"
