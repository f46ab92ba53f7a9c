"""GET /health under load, against nginx serving the same JSON bytes as a static file.

Both servers get the same processors (SERVER_CPUS, two by default) and the load generator,
wrk, others of its own; its processor time is measured too, so that a run where wrk was the
bottleneck says so. Each round runs every server once, in an order that alternates from round to
round; the figures are the median and range over the rounds. Also measured: the CPU time each
server spends per request, its idle memory, and the time from start to "listening" (read from
the program's standard error as it comes, no polling).
"""
import os
import re
import resource
import signal
import statistics
import subprocess
import tempfile
import time

import shutil
from pathlib import Path

from bench_common import (BRIDGE_PORT, Bridge, BridgeProcess, Standin, base_env, median_range, needs, programs,
                          rounds_order, rss_kib, table_row, write_health_nginx_conf)

ROUNDS = int(os.environ.get("VANTREL_BENCH_ROUNDS", "5"))
SECONDS = int(os.environ.get("VANTREL_BENCH_SECONDS", "5"))
SERVER_CPUS = os.environ.get("VANTREL_BENCH_SERVER_CPUS", "6-7")
LOAD_CPUS = os.environ.get("VANTREL_BENCH_LOAD_CPUS", "0-3")
NGINX_PORT = 18081
TICK = os.sysconf("SC_CLK_TCK")


def cpu_count(cpus):
    n = 0
    for part in cpus.split(","):
        lo, _, hi = part.partition("-")
        n += int(hi or lo) - int(lo) + 1
    return n


def cpu_seconds(pids):
    """User and system time of the processes (all their threads), in seconds."""
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])
    return total / TICK


def latency_ms(text):
    m = re.match(r"([\d.]+)(us|ms|s)$", text)
    value, unit = float(m.group(1)), m.group(2)
    return value / 1000 if unit == "us" else value * 1000 if unit == "s" else value


def run_wrk(url, connections, server_pids):
    threads = cpu_count(LOAD_CPUS)
    before = cpu_seconds(server_pids)
    children = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    out = subprocess.run(["taskset", "-c", LOAD_CPUS, "wrk", f"-t{threads}", f"-c{connections}",
                          f"-d{SECONDS}s", "--latency", url], stdout=subprocess.PIPE, text=True, check=True).stdout
    wall = time.monotonic() - start
    server_cpu = cpu_seconds(server_pids) - before
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    # wrk's share of its processors: near 1.0 it, not the server, set the pace.
    load_busy = (after.ru_utime + after.ru_stime - children.ru_utime - children.ru_stime) / (wall * threads)
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p99 = latency_ms(re.search(r"^\s+99%\s+(\S+)", out, re.M).group(1))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if errors:
        raise RuntimeError(f"{url}: {errors.group(1)} error replies")
    return {"rps": rps, "p99": p99, "cpu_us": server_cpu / max(requests, 1) * 1e6, "load_busy": load_busy}


def start_nginx(work, body):
    conf = write_health_nginx_conf(work, NGINX_PORT, body, workers=cpu_count(SERVER_CPUS), connections=1024)
    proc = subprocess.Popen(["taskset", "-c", SERVER_CPUS, "nginx", "-c", conf, "-p", work],
                            stderr=subprocess.DEVNULL)
    for _ in range(200):
        if os.path.exists(os.path.join(work, "nginx.pid")):
            try:
                subprocess.run(["curl", "-sf", "-o", "/dev/null", f"http://127.0.0.1:{NGINX_PORT}/health"], check=True)
                break
            except subprocess.CalledProcessError:
                pass
        time.sleep(0.05)
    with open(f"/proc/{proc.pid}/task/{proc.pid}/children") as f:
        workers = [int(p) for p in f.read().split()]
    return proc, [proc.pid, *workers]


def start_to_listening(binary, work):
    """Milliseconds from the program's start to its "listening" line on standard error."""
    env = base_env(Path(tempfile.mkdtemp(prefix="start-", dir=work)))
    start = time.monotonic()
    proc = BridgeProcess(env, env["QV_BRIDGE_LOG"], argv=["taskset", "-c", SERVER_CPUS, binary])
    # Woken by the thread that reads the pipe, line by line as the program writes them.
    assert proc.wait_for_stderr("listening on http://127.0.0.1:47615")
    elapsed = (time.monotonic() - start) * 1000
    proc.stop()
    return elapsed


def main():
    needs("wrk", "nginx", "curl", "taskset")
    work = tempfile.mkdtemp(prefix="bench-health-")
    os.chmod(work, 0o755)  # nginx's workers may run as another user
    runs = {}  # (server, connections) -> [results]
    idle = {}
    starts = {}
    with Standin() as standin:
        first = Bridge(programs()[0][1], standin.key, work, SERVER_CPUS)
        body = subprocess.run(["curl", "-s", f"http://127.0.0.1:{BRIDGE_PORT}/health"],
                              capture_output=True, check=True).stdout
        first.stop()
        nginx, nginx_pids = start_nginx(work, body)
        # One bridge at a time holds the bridge's port: each round starts each program afresh.
        servers = [("nginx", None)] + programs()
        try:
            for r in range(ROUNDS):
                for name, binary in rounds_order(r, servers):
                    if binary is None:
                        url, pids, bridge = f"http://127.0.0.1:{NGINX_PORT}/health", nginx_pids, None
                    else:
                        bridge = Bridge(binary, standin.key, work, SERVER_CPUS)
                        time.sleep(0.5)
                        idle.setdefault(name, []).append(rss_kib(bridge.pid) / 1024)
                        url, pids = f"http://127.0.0.1:{BRIDGE_PORT}/health", [bridge.pid]
                    try:
                        for connections in (64, 256):
                            runs.setdefault((name, connections), []).append(run_wrk(url, connections, pids))
                    finally:
                        if bridge:
                            bridge.stop()
        finally:
            nginx.send_signal(signal.SIGQUIT)
            nginx.wait()
        for r in range(ROUNDS):
            for label, binary in rounds_order(r, programs()):
                starts.setdefault(label, []).append(start_to_listening(binary, work))
    shutil.rmtree(work, ignore_errors=True)

    def med(name, connections, key):
        return statistics.median(x[key] for x in runs[(name, connections)])

    def show(name, connections, key, fmt):
        return median_range([x[key] for x in runs[(name, connections)]], 1.0, fmt)

    print(f"health_load: servers on cpus {SERVER_CPUS}, wrk on cpus {LOAD_CPUS}, {SECONDS}s per run, "
          f"median (range) of {ROUNDS} rounds, order alternating; body {len(body)} bytes")
    for (name, connections), results in sorted(runs.items()):
        print(f"  {name:6} c={connections:<4} {show(name, connections, 'rps', '{:.0f}'):>24} req/s   "
              f"p99 {show(name, connections, 'p99', '{:.2f}')} ms   CPU/request "
              f"{show(name, connections, 'cpu_us', '{:.1f}')} µs   wrk busy {show(name, connections, 'load_busy', '{:.2f}')}")
        if max(x["load_busy"] for x in results) > 0.9:
            print(f"  warning: wrk was busy on {LOAD_CPUS} against {name}: the rate may be wrk's")
    for label in starts:
        print(f"  {label:6} idle RSS {median_range(idle[label])} MiB; start to listening {median_range(starts[label])} ms")

    before = "before" in idle
    table_row("GET /health c=64 (req/s)", show("ours", 64, "rps", "{:.0f}"), show("nginx", 64, "rps", "{:.0f}"),
              f"{med('ours', 64, 'rps') / med('nginx', 64, 'rps'):.2f} (goal >= 0.85)",
              before=show("before", 64, "rps", "{:.0f}") if before else None,
              met=med('ours', 64, 'rps') / med('nginx', 64, 'rps') >= 0.85)
    table_row("GET /health c=64 CPU per request (µs)", show("ours", 64, "cpu_us", "{:.1f}"),
              show("nginx", 64, "cpu_us", "{:.1f}"), f"{med('ours', 64, 'cpu_us') / med('nginx', 64, 'cpu_us'):.2f}",
              before=show("before", 64, "cpu_us", "{:.1f}") if before else None)
    table_row("GET /health c=256 p99 (ms)", show("ours", 256, "p99", "{:.2f}"), show("nginx", 256, "p99", "{:.2f}"),
              f"{med('ours', 256, 'p99') / med('nginx', 256, 'p99'):.2f} (goal <= 2)",
              before=show("before", 256, "p99", "{:.2f}") if before else None,
              met=med('ours', 256, 'p99') / med('nginx', 256, 'p99') <= 2)
    table_row("idle RSS (MiB)", median_range(idle["ours"]), before=median_range(idle["before"]) if before else None)
    table_row("start to listening (ms)", median_range(starts["ours"], 1.0, "{:.0f}"),
              before=median_range(starts["before"], 1.0, "{:.0f}") if before else None)


if __name__ == "__main__":
    main()
