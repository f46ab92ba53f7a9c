#!/usr/bin/env bash
# Closing the window: the time from the close to the exit step's lines and to the end of the
# process, for a close right after the first paint (the local database still being made), about
# 30 s after it and about 90 s after it, with the local database and backend running.
#   VANTREL_BIN=build-bench/vantrel bash bench/window_exit.sh [rounds]
# Runs in a private network namespace when it can, with a private /tmp/.X11-unix, as
# window_start.sh does.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/private_netns" "$0" "$@"
exec /usr/bin/python3 "$here/window_exit.py" "${1:-3}"
