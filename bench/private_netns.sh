# Sourced by the window benchmarks: re-runs the calling script in a private network namespace when
# it can, so the fixed ports of a running copy or of other tests are not disturbed, with a private
# /tmp/.X11-unix as the end-to-end tests have it (see tests/run_e2e). Call as
#   source private_netns.sh "$0" "$@"
if [ -z "${QV_BENCH_IN_NETNS:-}" ] && [ "$(id -u)" -eq 0 ] && unshare --net --mount true 2>/dev/null; then
  export QV_BENCH_IN_NETNS=1
  exec unshare --net --mount sh -c 'ip link set lo up
    mkdir -p -m 1777 /tmp/.X11-unix && mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix 2>/dev/null
    exec bash "$0" "$@"' "$@"
fi
