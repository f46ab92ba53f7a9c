#!/usr/bin/env bash
# The mirror's guard under a user's saves and under kills in moves, and a mirrored write's cost
# (bench/mirror_trials.py).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec bash "$here/in_netns" /usr/bin/python3 "$here/mirror_trials.py" "$@"
