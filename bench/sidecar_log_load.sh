#!/usr/bin/env bash
# The bridge's memory while many callers read the sidecar log at once (bench/sidecar_log_load.py).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec bash "$here/in_netns" /usr/bin/python3 "$here/sidecar_log_load.py" "$@"
