#!/usr/bin/env bash
# Closing the window: the time from the close to the exit step's lines and to the end of the
# process, for a close right after the first paint (the local database still being made), about
# 30 s after it and about 90 s after it, with the local database and backend running.
#   VANTREL_BIN=build-bench/vantrel bash bench/window_exit.sh [rounds]
# Runs in a private network namespace when it can, with a private /tmp/.X11-unix, as
# window_start.sh does.
set -euo pipefail
if [ -z "${QV_BENCH_IN_NETNS:-}" ] && [ "$(id -u)" -eq 0 ] && unshare --net --mount true 2>/dev/null; then
  export QV_BENCH_IN_NETNS=1
  exec unshare --net --mount sh -c 'ip link set lo up
    mkdir -p -m 1777 /tmp/.X11-unix && mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix 2>/dev/null
    exec bash "$0" "$@"' "$0" "$@"
fi
here=$(cd "$(dirname "$0")" && pwd)
exec /usr/bin/python3 "$here/window_exit.py" "${1:-3}"
