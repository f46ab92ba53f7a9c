#!/usr/bin/env bash
# Local database bring-up from an empty data folder, next to PostgreSQL's own commands. Runs in
# a private network namespace when it can, so the bridge's fixed port collides with nothing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
: "${VANTREL_BIN:?set VANTREL_BIN to the program to measure}"
export VANTREL_BIN=$(realpath "$VANTREL_BIN")
run=(/usr/bin/python3 "$here/pg_bringup.py" "$@")
if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null && unshare --net true 2>/dev/null; then
  exec unshare --net sh -c 'ip link set lo up 2>/dev/null || true; exec "$@"' sh "${run[@]}"
fi
exec "${run[@]}"
