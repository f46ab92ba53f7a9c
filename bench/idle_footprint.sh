#!/usr/bin/env bash
# Idle memory and mapped shared objects of the bridge-only program and of the local backend,
# next to nginx's (bench/idle_footprint.py).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec bash "$here/in_netns" /usr/bin/python3 "$here/idle_footprint.py" "$@"
