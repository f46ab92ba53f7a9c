#!/usr/bin/env bash
# POST /v1/fs/write of a 64 MiB text and GET /v1/fs/read of it, end to end, next to curl alone
# moving the same bytes to and from nginx on loopback. Runs in a private network namespace when
# it can, so the bridge's fixed ports collide with nothing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
: "${VANTREL_BIN:?set VANTREL_BIN to the program to measure}"
export VANTREL_BIN=$(realpath "$VANTREL_BIN")
run=(/usr/bin/python3 "$here/fs_write_read.py" "$@")
if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null && unshare --net true 2>/dev/null; then
  exec unshare --net sh -c 'ip link set lo up 2>/dev/null || true; exec "$@"' sh "${run[@]}"
fi
exec "${run[@]}"
