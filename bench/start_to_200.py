"""From exec to the first 200: the bridge-only program started with a fresh home, polled with
GET /health until it answers 200, next to nginx started afresh and polled the same way for a
static file holding the same bytes.

Both are started the same way (posix_spawn, pinned to SERVER_CPUS, output to files) and polled by
the same loop of this process on LOAD_CPUS: connect, on refusal connect again at once, on
acceptance send one GET and read the status line; anything but 200 polls again. The client is
already running when the clock starts, so its own start costs nothing. Median (range) of ROUNDS,
the three (ours, before, nginx) in an order that alternates from round to round, after one
unmeasured round that warms the page cache.
"""
import os
import shutil
import signal
import socket
import statistics
import tempfile
import time
from pathlib import Path

from bench_common import (BRIDGE_PORT, Standin, base_env, median_range, needs, programs, rounds_order,
                          table_row, write_health_nginx_conf)

ROUNDS = max(9, int(os.environ.get("VANTREL_BENCH_START_ROUNDS", "11")))
SERVER_CPUS = os.environ.get("VANTREL_BENCH_SERVER_CPUS", "6-7")
LOAD_CPUS = os.environ.get("VANTREL_BENCH_LOAD_CPUS", "0-3")
NGINX_PORT = 18082
GOAL = 1.5
LIMIT = 30.0


def cpu_set(cpus):
    out = set()
    for part in cpus.split(","):
        lo, _, hi = part.partition("-")
        out.update(range(int(lo), int(hi or lo) + 1))
    return out


def spawn(argv, env, log):
    """Starts argv on SERVER_CPUS with standard output and error appended to `log`; its pid. The
    child takes the affinity of the thread that spawns it, so this thread moves there for the
    spawn and back after it."""
    os.sched_setaffinity(0, cpu_set(SERVER_CPUS))
    try:
        return os.posix_spawn(argv[0], argv, env, file_actions=[
            (os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
            (os.POSIX_SPAWN_OPEN, 1, log, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644),
            (os.POSIX_SPAWN_DUP2, 1, 2)])
    finally:
        os.sched_setaffinity(0, cpu_set(LOAD_CPUS))


def first_200(pid, port, path):
    """Seconds until a GET of `path` on the port is answered 200, polled without pause."""
    request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode()
    deadline = time.monotonic() + LIMIT
    while time.monotonic() < deadline:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.settimeout(LIMIT)
            try:
                s.connect(("127.0.0.1", port))
            except OSError:
                if os.waitpid(pid, os.WNOHANG) != (0, 0):
                    raise RuntimeError(f"pid {pid} ended before it answered")
                continue
            s.sendall(request)
            head = b""
            while b"\r\n" not in head:
                chunk = s.recv(4096)
                if not chunk:
                    break
                head += chunk
            if head.startswith(b"HTTP/1.1 200 ") or head.startswith(b"HTTP/1.0 200 "):
                return
    raise RuntimeError(f"no 200 on {path} within {LIMIT:.0f} s")


def end(pid):
    """Asks the process to stop (SIGTERM: nginx's fast shutdown too) and reaps it."""
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    deadline = time.monotonic() + 10
    while True:
        try:
            if os.waitpid(pid, os.WNOHANG) != (0, 0):
                return
        except ChildProcessError:  # reaped already
            return
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            return
        time.sleep(0.01)


def bridge_start(binary, work, name):
    """Seconds from exec to the first 200 on GET /health of the bridge-only program."""
    home = Path(work) / name
    (home / "home").mkdir(parents=True)
    env = base_env(home)  # QV_BRIDGE_ONLY=1, its own data folder and logs, the stand-in's keys
    env["HOME"] = str(home / "home")
    started = time.monotonic()
    pid = spawn([binary], env, str(home / "output.log"))
    try:
        first_200(pid, BRIDGE_PORT, "/health")
        return time.monotonic() - started
    finally:
        end(pid)
        shutil.rmtree(home, ignore_errors=True)


def nginx_start(nginx, work):
    """Seconds from exec to the first 200 on a static file of nginx (master and one worker)."""
    started = time.monotonic()
    pid = spawn([nginx, "-c", os.path.join(work, "nginx.conf"), "-p", work], dict(os.environ),
                os.path.join(work, "nginx.out"))
    try:
        first_200(pid, NGINX_PORT, "/health")
        return time.monotonic() - started
    finally:
        end(pid)


def health_body():
    with socket.create_connection(("127.0.0.1", BRIDGE_PORT), timeout=10) as s:
        s.sendall(f"GET /health HTTP/1.1\r\nHost: 127.0.0.1:{BRIDGE_PORT}\r\nConnection: close\r\n\r\n".encode())
        reply = b""
        while chunk := s.recv(65536):
            reply += chunk
    return reply.split(b"\r\n\r\n", 1)[1]


def main():
    needs("nginx")
    nginx = shutil.which("nginx")
    os.sched_setaffinity(0, cpu_set(LOAD_CPUS))
    work = tempfile.mkdtemp(prefix="bench-start-")
    os.chmod(work, 0o755)  # nginx's worker may run as another user
    times = {}
    try:
        with Standin():
            # The unmeasured round: the page cache warm for both, and nginx's file the bridge's body.
            ours = programs()[0][1]
            home = Path(work) / "first"
            home.mkdir()
            pid = spawn([ours], dict(base_env(home), HOME=str(home)), str(home / "output.log"))
            try:
                first_200(pid, BRIDGE_PORT, "/health")
                body = health_body()
            finally:
                end(pid)
            write_health_nginx_conf(work, NGINX_PORT, body)
            nginx_start(nginx, work)
            for label, binary in programs():
                bridge_start(binary, work, f"warm-{label}")
            entries = [("nginx", None)] + programs()
            for r in range(ROUNDS):
                for label, binary in rounds_order(r, entries):
                    seconds = nginx_start(nginx, work) if binary is None else bridge_start(binary, work, f"{label}-{r}")
                    times.setdefault(label, []).append(seconds * 1000)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print(f"start_to_200: exec to the first 200, servers on cpus {SERVER_CPUS}, the polling client on "
          f"{LOAD_CPUS}; ms, median (range) of {ROUNDS} rounds, order alternating")
    for label, values in times.items():
        what = "nginx, a static file" if label == "nginx" else f"{label}, GET /health, bridge-only"
        print(f"  {what:34} {median_range(values, fmt='{:.1f}')} ms")
    ratio = statistics.median(times["ours"]) / statistics.median(times["nginx"])
    table_row("exec -> first 200 on /health, bridge-only (ms)", median_range(times["ours"], fmt="{:.1f}"),
              median_range(times["nginx"], fmt="{:.1f}") + " nginx, static file", f"{ratio:.2f} (goal <= {GOAL})",
              before=median_range(times["before"], fmt="{:.1f}") if "before" in times else None, met=ratio <= GOAL)


if __name__ == "__main__":
    main()
