#!/usr/bin/env bash
# Large writes and reads through the bridge next to their floors (bench/fs_write_read.py).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec bash "$here/in_netns" /usr/bin/python3 "$here/fs_write_read.py" "$@"
