"""What the bridge holds in memory while 16 callers read the sidecar log at once
(GET /v1/sidecar/log?tail=400, a route without a token), for logs that a caller cannot choose
but another program could write: long lines, one endless line of NUL bytes, and a large
ordinary log.

  figure                         how
  peak above idle                a fresh bridge per log; its peak resident size (VmHWM) over
                                 BURSTS bursts of 16 parallel reads, less its resident size before
  served / busy                  how many reads got their lines (200) and how many were turned
                                 away (503) because the reads under way were at their cap
"""
import os
import shutil
import statistics
import tempfile
import threading
import time
from pathlib import Path

from bench_common import (MIB, BridgeProcess, base_env, median_range, programs, reset_peak, rounds_order, rss_kib,
                          table_row)
from bridge_fixture import request

PARALLEL = 16
BURSTS = int(os.environ.get("VANTREL_BENCH_BURSTS", "5"))
ROUNDS = int(os.environ.get("VANTREL_BENCH_ROUNDS", "3"))
GOAL_MIB = 64


def long_lines(path):
    """24 MB: 400 lines of 60 KB."""
    with open(path, "w") as f:
        for _ in range(400):
            f.write("x" * 60_000 + "\n")


def nul_lines(path):
    """24 MB: 400 lines of 60 KB of NUL bytes, each of which JSON writes in six bytes."""
    with open(path, "wb") as f:
        for _ in range(400):
            f.write(b"\0" * 60_000 + b"\n")


def nul_bytes(path):
    """512 MiB of NUL bytes without a line feed, as a sparse file."""
    with open(path, "wb") as f:
        f.truncate(512 * MIB)


def ordinary(path):
    """64 MiB of ordinary log lines."""
    line = "2024-05-01T12:00:00Z refused a request for host \"evil.example\" — only 127.0.0.1 and localhost\n"
    with open(path, "w") as f:
        f.write(line * (64 * MIB // len(line)))


LOGS = [("24 MB of 60 KB lines", long_lines), ("24 MB of 60 KB NUL lines", nul_lines),
        ("512 MiB of NUL bytes", nul_bytes), ("64 MiB ordinary", ordinary)]


def burst():
    """Statuses of PARALLEL reads made at once."""
    statuses = []
    lock = threading.Lock()
    start = threading.Barrier(PARALLEL)

    def read():
        start.wait()
        r = request("GET", "/v1/sidecar/log?tail=400", timeout=300)
        with lock:
            statuses.append(r.status)

    threads = [threading.Thread(target=read) for _ in range(PARALLEL)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return statuses


def measure(binary, log, work):
    """{"peak": MiB above idle, "served": n, "busy": n} for one fresh bridge."""
    env = base_env(Path(work))
    env.update(QV_SIDECAR_LOG=str(log), BRIDGE_JWKS_URLS="")
    bridge = BridgeProcess(env, env["QV_BRIDGE_LOG"], argv=[binary])
    try:
        bridge.wait_listening()
        time.sleep(0.5)
        idle = rss_kib(bridge.proc.pid)
        reset_peak(bridge.proc.pid)
        statuses = []
        for _ in range(BURSTS):
            statuses += burst()
        peak = rss_kib(bridge.proc.pid, "VmHWM")
    finally:
        bridge.stop()
    return {"peak": (peak - idle) / 1024, "served": statuses.count(200), "busy": statuses.count(503)}


def main():
    work = tempfile.mkdtemp(prefix="bench-sidecar-log-")
    results = {}
    try:
        for name, make in LOGS:
            log = Path(work) / "sidecar.log"
            make(log)
            results[name] = {label: [] for label, _ in programs()}
            for r in range(ROUNDS):
                for label, binary in rounds_order(r, programs()):
                    results[name][label].append(measure(binary, log, work))
            log.unlink()
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print(f"sidecar_log_load: {BURSTS} bursts of {PARALLEL} parallel GET /v1/sidecar/log?tail=400; "
          f"median (range) of {ROUNDS} fresh processes each")
    for name, by_label in results.items():
        for label, runs in by_label.items():
            print(f"  {label:6} {name:22} peak above idle {median_range([m['peak'] for m in runs])} MiB, "
                  f"served {sum(m['served'] for m in runs)}, busy (503) {sum(m['busy'] for m in runs)}")
        ours = statistics.median(m["peak"] for m in by_label["ours"])
        before = by_label.get("before")
        table_row(f"RSS peak above idle, {PARALLEL} parallel sidecar-log reads, {name} (MiB)",
                  median_range([m["peak"] for m in by_label["ours"]]), f"goal {GOAL_MIB}", f"{ours / GOAL_MIB:.2f}",
                  before=median_range([m["peak"] for m in before]) if before else None, met=ours <= GOAL_MIB)


if __name__ == "__main__":
    main()
