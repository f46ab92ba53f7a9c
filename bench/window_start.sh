#!/usr/bin/env bash
# Window start-up: the time from starting the program to the first paint of its page, and the
# memory (RSS) of the window process and of its web processes once idle, under Xvfb.
#   VANTREL_BIN=build-bench/vantrel bash bench/window_start.sh [runs]
# Runs in a private network namespace when it can, so the fixed ports of a running copy or of
# other tests are not disturbed, with a private /tmp/.X11-unix as the end-to-end tests have it
# (see tests/run_e2e).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/private_netns" "$0" "$@"
exec /usr/bin/python3 "$here/window_start.py" "${VANTREL_BIN:-$(dirname "$here")/build/vantrel}" "${1:-5}"
