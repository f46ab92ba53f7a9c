#!/usr/bin/env bash
# The local database's growth under a flood of agent-run hand-offs to the local backend
# (bench/supervise_flood.py).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec bash "$here/in_netns" /usr/bin/python3 "$here/supervise_flood.py" "$@"
