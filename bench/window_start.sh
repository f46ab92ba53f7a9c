#!/usr/bin/env bash
# Window start-up: the time from starting the program to the first paint of its page, and the
# memory (RSS) of the window process and of its web processes once idle, under Xvfb.
#   VANTREL_BIN=build-bench/vantrel bash bench/window_start.sh [runs]
# Runs in a private network namespace when it can, so the fixed ports of a running copy or of
# other tests are not disturbed, with a private /tmp/.X11-unix as the end-to-end tests have it
# (see tests/run_e2e).
set -euo pipefail
if [ -z "${QV_BENCH_IN_NETNS:-}" ] && [ "$(id -u)" -eq 0 ] && unshare --net --mount true 2>/dev/null; then
  export QV_BENCH_IN_NETNS=1
  exec unshare --net --mount sh -c 'ip link set lo up
    mkdir -p -m 1777 /tmp/.X11-unix && mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix 2>/dev/null
    exec bash "$0" "$@"' "$0" "$@"
fi
here=$(cd "$(dirname "$0")" && pwd)
exec /usr/bin/python3 "$here/window_start.py" "${VANTREL_BIN:-$(dirname "$here")/build/vantrel}" "${1:-5}"
