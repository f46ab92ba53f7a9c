#!/usr/bin/env bash
# Load run: wrk against the bridge's GET /health and against nginx serving the same JSON bytes
# as a static file, both on loopback, 64 connections each, one after the other. Also reports the
# bridge's idle memory and its time from start to "listening" with a local key set.
#   VANTREL_BIN=build-bench/vantrel bash bench/health_load.sh [seconds] [wrk-threads]
# Runs in a private network namespace when it can, so the fixed ports of a running copy or of
# other tests are not disturbed.
set -euo pipefail
if [ -z "${QV_BENCH_IN_NETNS:-}" ] && [ "$(id -u)" -eq 0 ] && unshare --net true 2>/dev/null; then
  export QV_BENCH_IN_NETNS=1
  exec unshare --net sh -c 'ip link set lo up; exec bash "$0" "$@"' "$0" "$@"
fi
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
bin=${VANTREL_BIN:-$root/build/vantrel}
secs=${1:-10}
# The load generator gets the first quarter of the processors, the servers the rest, so that
# neither steals the other's time (with fewer than 4 processors they share all of them).
cpus=$(nproc)
if [ "$cpus" -ge 4 ]; then
  load_cpus=$(( cpus / 4 ))
  wrk_set="0-$(( load_cpus - 1 ))"
  server_set="$load_cpus-$(( cpus - 1 ))"
  server_cpus=$(( cpus - load_cpus ))
else
  load_cpus=$cpus; wrk_set="0-$(( cpus - 1 ))"; server_set=$wrk_set; server_cpus=$cpus
fi
threads=${2:-$load_cpus}
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

QV_STANDIN_KEY="$work/key.pem" /usr/bin/python3 "$root/tools/hosted_standin.py" serve --port 8000 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:8000/api/health && break; sleep 0.05; done

start_ns=$(date +%s%N)
LOCALAPPDATA="$work/lad" QV_BRIDGE_LOG="$work/bridge.log" QV_SIDECAR_LOG="$work/sidecar.log" QV_BRIDGE_ONLY=1 \
  BRIDGE_JWKS_URLS=http://127.0.0.1:8000/api/auth/bridge/jwks taskset -c "$server_set" "$bin" 2>"$work/bridge.err" &
bridge=$!
pids+=($bridge)
until grep -q "listening on" "$work/bridge.err" 2>/dev/null; do sleep 0.001; done
listen_ms=$(( ($(date +%s%N) - start_ns) / 1000000 ))
sleep 1
idle_rss=$(awk '/VmRSS/ {print $2 " " $3}' "/proc/$bridge/status")

curl -s http://127.0.0.1:47615/health >"$work/health.json"
mkdir -p "$work/www"
cp "$work/health.json" "$work/www/health"
cat >"$work/nginx.conf" <<CONF
worker_processes $server_cpus;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  default_type application/json;
  server {
    listen 127.0.0.1:8080;
    root $work/www;
  }
}
CONF
taskset -c "$server_set" nginx -c "$work/nginx.conf" -p "$work"
for _ in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:8080/health && break; sleep 0.05; done

run_wrk() {
  taskset -c "$wrk_set" wrk -t"$threads" -c64 -d"${secs}s" --latency "$1" >"$work/wrk.out"
  [ -n "${QV_BENCH_VERBOSE:-}" ] && cat "$work/wrk.out" >&2
  local rps p99
  rps=$(awk '/Requests\/sec/ {print $2}' "$work/wrk.out")
  p99=$(awk '$1 == "99%" {print $2}' "$work/wrk.out")
  echo "$rps $p99"
}

read -r bridge_rps bridge_p99 < <(run_wrk http://127.0.0.1:47615/health)
read -r nginx_rps nginx_p99 < <(run_wrk http://127.0.0.1:8080/health)
ratio=$(awk -v a="$bridge_rps" -v b="$nginx_rps" 'BEGIN { printf "%.2f", a / b }')

echo "health body: $(wc -c <"$work/health.json") bytes; wrk: $threads threads on cpus $wrk_set, 64 connections, ${secs}s each; servers on cpus $server_set"
printf '%-8s %12s req/s   p99 %s\n' bridge "$bridge_rps" "$bridge_p99" nginx "$nginx_rps" "$nginx_p99"
echo "bridge/nginx: ${ratio}x (target >= 0.5x; bridge p99 target < 5ms)"
echo "bridge idle RSS: $idle_rss; start to listening (local key set): ${listen_ms} ms"
