#!/usr/bin/env bash
# The bridge's memory around large writes (bench/memory_writes.py).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec bash "$here/in_netns" /usr/bin/python3 "$here/memory_writes.py" "$@"
