#!/usr/bin/env bash
# GET /health under load next to nginx (bench/health_load.py). Runs in a private network
# namespace when it can, so the bridge's fixed ports collide with nothing.
#   VANTREL_BIN=build-bench/vantrel [VANTREL_BASELINE_BIN=...] bash bench/health_load.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec bash "$here/in_netns" /usr/bin/python3 "$here/health_load.py" "$@"
