"""What the bridge holds in memory around large writes: its peak per request above idle on each
write route, and its resident size once a series of 8 MiB writes is done.

  figure                         how
  peak per write request         one 8 MiB request after the peak is reset; (peak - idle) / body
  series peak / after            80 sequential 8 MiB writes; the peak, and the resident size
                                 AFTER_WORK_WAIT seconds after the last reply, against idle
"""
import base64
import http.client
import json
import os
import statistics
import tempfile
import time

from bench_common import (BRIDGE_PORT, MIB, Bridge, Standin, median_range, programs, reset_peak, rounds_order,
                          rss_kib, table_row)

SIZE = 8 * MIB
SERIES = int(os.environ.get("VANTREL_BENCH_SERIES", "80"))
ROUNDS = int(os.environ.get("VANTREL_BENCH_ROUNDS", "3"))
AFTER_WORK_WAIT = 1.0
SERVER_CPUS = os.environ.get("VANTREL_BENCH_SERVER_CPUS")


def post(conn, path, body, auth):
    conn.request("POST", path, body=body, headers={**auth, "Content-Type": "application/json"})
    reply = conn.getresponse()
    data = reply.read()
    assert reply.status == 200, (reply.status, data[:200])


def text_of(size):
    line = "the quick brown fox jumps over the lazy dog 0123456789 \"quoted\" tab\t end\n"
    return (line * (size // len(line) + 1))[:size]


def measure(binary, key, work, bodies):
    """{figure: value} for one fresh bridge."""
    out = {}
    bridge = Bridge(binary, key, work, SERVER_CPUS)
    try:
        time.sleep(0.5)
        idle = rss_kib(bridge.pid)
        out["idle"] = idle / 1024
        conn = http.client.HTTPConnection("127.0.0.1", BRIDGE_PORT, timeout=120)
        for name, route, make in bodies:
            body = make(bridge.grant)
            before = rss_kib(bridge.pid)
            reset_peak(bridge.pid)
            post(conn, route, body, bridge.auth)
            out[name] = (rss_kib(bridge.pid, "VmHWM") - before) * 1024 / len(body)
        write = json.dumps({"grant": bridge.grant, "path": "series.txt", "content": text_of(SIZE)}).encode()
        reset_peak(bridge.pid)
        for _ in range(SERIES):
            post(conn, "/v1/fs/write", write, bridge.auth)
        conn.close()
        out["series peak"] = rss_kib(bridge.pid, "VmHWM") / 1024
        time.sleep(AFTER_WORK_WAIT)
        out["series after"] = rss_kib(bridge.pid) / 1024
    finally:
        bridge.stop()
    return out


def main():
    text = text_of(SIZE)
    raw = os.urandom(SIZE)
    b64 = base64.b64encode(raw).decode("ascii")
    bodies = [
        ("peak write", "/v1/fs/write",
         lambda g: json.dumps({"grant": g, "path": "w.txt", "content": text}).encode()),
        ("peak write-b64", "/v1/fs/write-b64",
         lambda g: json.dumps({"grant": g, "path": "b.bin", "b64": b64}).encode()),
        ("peak mirrored write", "/v1/fs/write",
         lambda g: json.dumps({"grant": g, "path": "m.txt", "content": text, "mirror": True}).encode()),
    ]
    results = {label: [] for label, _ in programs()}
    work = tempfile.mkdtemp(prefix="bench-mem-")
    with Standin() as standin:
        for r in range(ROUNDS):
            for label, binary in rounds_order(r, programs()):
                results[label].append(measure(binary, standin.key, work, bodies))
    os.rmdir(work)

    def col(label, name, fmt="{:.0f}", scale=1.0):
        if label not in results:
            return None
        return median_range([m[name] for m in results[label]], scale, fmt)

    print(f"memory_writes: {SERIES} sequential 8 MiB writes; peaks per request are (peak - idle) / body; "
          f"median (range) of {ROUNDS} fresh processes each")
    for label in results:
        for name in results[label][0]:
            print(f"  {label:6} {name:28} {col(label, name, '{:.2f}')}")
    for name in ("peak write", "peak write-b64", "peak mirrored write"):
        figure = name.replace("peak ", "peak above idle per request, ") + " 8 MiB (x body)"
        ours = statistics.median(m[name] for m in results["ours"])
        table_row(figure, col("ours", name, "{:.2f}"), "goal 1.30", f"{ours / 1.3:.2f}",
                  before=col("before", name, "{:.2f}"), met=ours <= 1.3)
    idle = statistics.median(m["idle"] for m in results["ours"])
    after = statistics.median(m["series after"] for m in results["ours"])
    table_row(f"RSS after {SERIES} x 8 MiB writes (MiB; idle)",
              col("ours", "series after") + f"; {idle:.0f}", "goal idle+40",
              f"{(after - idle):+.0f} MiB",
              before=(col("before", "series after") + "; " +
                      f"{statistics.median(m['idle'] for m in results['before']):.0f}") if "before" in results else None,
              met=after - idle <= 40)
    table_row(f"RSS peak during {SERIES} x 8 MiB writes (MiB)", col("ours", "series peak"),
              before=col("before", "series peak"))


if __name__ == "__main__":
    main()
