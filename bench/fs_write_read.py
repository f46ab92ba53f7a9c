"""Large file transfers through the bridge, end to end with curl, next to floors that do the same
work without it:

  figure                     bridge                          floor
  POST /v1/fs/write 64 MiB   the write (durable: fsync)      curl -> nginx upload + writing and fsyncing the file
  GET /v1/fs/read 64 MiB     the read (UTF-8 checked, JSON)  curl <- nginx download of the reply's bytes
  POST /v1/fs/write-b64 8 MiB  decode and durable write      curl -> nginx upload + `base64 -d` into a file + fsync
  GET /v1/fs/read-b64 64 MiB the read, base64 in JSON        curl <- nginx download of the reply's bytes

The read floors are files holding exactly the bridge's reply bodies, taken in a first, unmeasured
round. Each round also gives the bridge's peak resident size over five 64 MiB reads (read-b64 and
read in turn) made first, on a fresh bridge.

The bridge and nginx run on SERVER_CPUS, curl on LOAD_CPUS. Median (range) of ROUNDS, the
programs measured in alternating order.
"""
import base64
import json
import os
import shutil
import statistics
import subprocess
import tempfile
import time

from bench_common import (BRIDGE_PORT, MIB, Bridge, Standin, median_range, needs, programs, rounds_order,
                          rss_kib, start_nginx, table_row)

ROUNDS = int(os.environ.get("VANTREL_BENCH_ROUNDS", "5"))
SERVER_CPUS = os.environ.get("VANTREL_BENCH_SERVER_CPUS", "4-7")
LOAD_CPUS = os.environ.get("VANTREL_BENCH_LOAD_CPUS", "0-3")
NGINX_PORT = 18080
TEXT_SIZE = 64 * MIB
B64_SIZE = 8 * MIB
READ_B64_SIZE = 64 * MIB


def _curl(*args):
    out = subprocess.run(["taskset", "-c", LOAD_CPUS, "curl", "-sS", "-o", "/dev/null", "-w",
                          "%{http_code} %{time_total}", *args], check=True, capture_output=True, text=True).stdout.split()
    return int(out[0]), float(out[1])


def write_durably(path, data):
    start = time.monotonic()
    with open(path, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
    return time.monotonic() - start


def main():
    needs("nginx", "curl", "taskset", "base64")
    work = tempfile.mkdtemp(prefix="bench-fs-")
    os.chmod(work, 0o755)  # nginx's workers may run as another user
    line = "the quick brown fox jumps over the lazy dog 0123456789 \"quoted\" tab\t end\n"
    text = (line * (TEXT_SIZE // len(line) + 1))[:TEXT_SIZE]
    raw = os.urandom(B64_SIZE)
    binary_file = os.path.join(work, "binary.bin")
    with open(binary_file, "wb") as f:
        f.write(os.urandom(READ_B64_SIZE))
    b64 = base64.b64encode(raw).decode("ascii")
    b64_file = os.path.join(work, "payload.b64")
    with open(b64_file, "w") as f:
        f.write(b64)
    docroot = os.path.join(work, "www")
    os.makedirs(docroot)
    nginx = start_nginx(work, docroot, NGINX_PORT, SERVER_CPUS)
    times = {}  # (who, figure) -> [seconds]
    peaks = {}  # who -> [MiB]
    try:
        with Standin() as standin:
            # The same bytes as the bridge's write body, for the upload floor.
            body_text = os.path.join(work, "write.json")
            with open(body_text, "w") as f:
                json.dump({"grant": "g" * 36, "path": "big.txt", "content": text}, f)
            replies = {}  # figure -> the URL of the first round's reply, until it is saved for nginx

            def bridge_round(label, binary):
                bridge = Bridge(binary, standin.key, work, SERVER_CPUS)
                try:
                    shutil.copyfile(binary_file, bridge.root / "binary.bin")
                    with open(bridge.root / "big.txt", "w") as f:
                        f.write(text)
                    auth = bridge.curl_auth()
                    for i in range(5):
                        route, name = ("read-b64", "binary.bin") if i % 2 == 0 else ("read", "big.txt")
                        status, _ = _curl(*auth, f"http://127.0.0.1:{BRIDGE_PORT}/v1/fs/{route}"
                                                 f"?grant={bridge.grant}&path={name}")
                        assert status == 200, status
                    peaks.setdefault(label, []).append(rss_kib(bridge.pid, "VmHWM") / 1024)
                    write_body = os.path.join(bridge.work, "write.json")
                    with open(write_body, "w") as f:
                        json.dump({"grant": bridge.grant, "path": "big.txt", "content": text}, f)
                    b64_body = os.path.join(bridge.work, "write-b64.json")
                    with open(b64_body, "w") as f:
                        json.dump({"grant": bridge.grant, "path": "blob.bin", "b64": b64}, f)
                    json_type = ["-H", "Content-Type: application/json"]
                    status, secs = _curl(*auth, *json_type, "--data-binary", "@" + write_body,
                                         f"http://127.0.0.1:{BRIDGE_PORT}/v1/fs/write")
                    assert status == 200, status
                    times.setdefault((label, "write"), []).append(secs)

                    def timed_read(figure, url):
                        status, secs = _curl(*auth, url)
                        assert status == 200, status
                        times.setdefault((label, figure), []).append(secs)
                        if figure not in replies:  # the floor's file: the bridge's exact reply
                            replies[figure] = subprocess.run(["curl", "-sS", *auth, url], capture_output=True,
                                                             check=True).stdout

                    timed_read("read", f"http://127.0.0.1:{BRIDGE_PORT}/v1/fs/read?grant={bridge.grant}&path=big.txt")
                    status, secs = _curl(*auth, *json_type, "--data-binary", "@" + b64_body,
                                         f"http://127.0.0.1:{BRIDGE_PORT}/v1/fs/write-b64")
                    assert status == 200, status
                    times.setdefault((label, "write-b64"), []).append(secs)
                    with open(bridge.root / "blob.bin", "rb") as f:
                        assert f.read() == raw
                    timed_read("read-b64",
                               f"http://127.0.0.1:{BRIDGE_PORT}/v1/fs/read-b64?grant={bridge.grant}&path=binary.bin")
                finally:
                    bridge.stop()

            bridge_round("ours", programs()[0][1])  # warms the page cache and takes the replies
            times.clear()
            peaks.clear()
            for figure, body in replies.items():
                path = os.path.join(docroot, figure + ".json")
                with open(path, "wb") as f:
                    f.write(body)
                os.chmod(path, 0o644)
            replies.clear()

            def floor_round():
                status, up = _curl("-H", "Content-Type: application/json", "--data-binary", "@" + body_text,
                                   f"http://127.0.0.1:{NGINX_PORT}/upload")
                times.setdefault(("floor", "write"), []).append(up + write_durably(os.path.join(work, "f.txt"),
                                                                                   text.encode()))
                status, down = _curl(f"http://127.0.0.1:{NGINX_PORT}/read.json")
                assert status == 200, status
                times.setdefault(("floor", "read"), []).append(down)
                status, up = _curl("-H", "Content-Type: application/json", "--data-binary", "@" + b64_file,
                                   f"http://127.0.0.1:{NGINX_PORT}/upload")
                start = time.monotonic()
                out = os.path.join(work, "f.bin")
                subprocess.run(["taskset", "-c", SERVER_CPUS, "sh", "-c", 'base64 -d "$0" > "$1" && sync "$1"',
                                b64_file, out], check=True)
                times.setdefault(("floor", "write-b64"), []).append(up + time.monotonic() - start)
                status, down = _curl(f"http://127.0.0.1:{NGINX_PORT}/read-b64.json")
                assert status == 200, status
                times.setdefault(("floor", "read-b64"), []).append(down)

            entries = [(label, binary) for label, binary in programs()] + [("floor", None)]
            for r in range(ROUNDS):
                for label, binary in rounds_order(r, entries):
                    if binary is None:
                        floor_round()
                    else:
                        bridge_round(label, binary)
    finally:
        nginx.terminate()
        nginx.wait()
        shutil.rmtree(work, ignore_errors=True)

    print(f"fs_write_read: servers on cpus {SERVER_CPUS}, curl on cpus {LOAD_CPUS}; ms, median (range) of {ROUNDS}")
    for figure, title, floor_title in [("write", "POST /v1/fs/write 64 MiB", "upload + write + fsync"),
                                       ("read", "GET /v1/fs/read 64 MiB", "nginx download"),
                                       ("write-b64", "POST /v1/fs/write-b64 8 MiB", "upload + base64 -d + fsync"),
                                       ("read-b64", "GET /v1/fs/read-b64 64 MiB", "nginx download")]:
        row = {who: times[(who, figure)] for who in ("ours", "before", "floor") if (who, figure) in times}
        for who, values in row.items():
            print(f"  {title:28} {who:6} {median_range(values, 1000)} ms" + (f"  ({floor_title})" if who == "floor" else ""))
        ratio = statistics.median(row["ours"]) / statistics.median(row["floor"])
        table_row(f"{title} (ms)", median_range(row["ours"], 1000), median_range(row["floor"], 1000) + f" {floor_title}",
                  f"{ratio:.2f} (goal <= 1.5)" if figure != "write" else f"{ratio:.2f}",
                  before=median_range(row["before"], 1000) if "before" in row else None,
                  met=ratio <= 1.5 if figure != "write" else None)

    for who, values in peaks.items():
        print(f"  {'RSS peak, five 64 MiB reads':28} {who:6} {median_range(values)} MiB")
    table_row("RSS peak over five 64 MiB reads (MiB)", median_range(peaks["ours"]),
              before=median_range(peaks["before"]) if "before" in peaks else None)


if __name__ == "__main__":
    main()
