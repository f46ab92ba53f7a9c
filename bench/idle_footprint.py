"""What a process costs while it waits: its resident memory and the shared objects it has mapped,
SETTLE seconds after its start, for

  the bridge-only program   QV_BRIDGE_ONLY=1, a fresh home, keys from the stand-in, after one
                            GET /health
  the local backend         `vantrel-backend` beside the program, started as the program starts
                            it (QV_LOCAL_TIER=1, QV_SURFACE=exe, AUTH_REQUIRED=0,
                            QV_BACKEND_PORT, QV_SIDECAR_LOG, output to the sidecar log) but
                            without a database (no QV_LOCAL_DATABASE_URL), after one
                            GET /api/health
  nginx                     master and one worker serving a static file, after one GET

Shared objects are the distinct mapped files whose names hold ".so" (/proc/PID/maps); those of
GTK, GDK, WebKitGTK and JavaScriptCore are named. Median (range) of ROUNDS, each program started
afresh in each round, the programs in alternating order.
"""
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

from bench_common import (BRIDGE_PORT, Standin, base_env, median_range, needs, programs, rounds_order, rss_kib,
                          table_row, write_health_nginx_conf)

ROUNDS = int(os.environ.get("VANTREL_BENCH_ROUNDS", "3"))
SETTLE = float(os.environ.get("VANTREL_BENCH_SETTLE", "3"))
BACKEND_PORT = 8752  # the port the program gives its backend
NGINX_PORT = 18083
WINDOW_LIBRARIES = re.compile(r"lib(gtk|gdk|webkit2?gtk|javascriptcoregtk)[-.]")
BRIDGE_RSS_GOAL = 20
BACKEND_RSS_GOAL = 15


def shared_objects(pids):
    """The distinct shared objects mapped by the processes (their paths)."""
    found = set()
    for pid in pids:
        with open(f"/proc/{pid}/maps") as f:
            for line in f:
                parts = line.split(None, 5)
                if len(parts) == 6 and ".so" in os.path.basename(parts[5].strip()):
                    found.add(parts[5].strip())
    return found


def window_libraries(paths):
    return sorted({m.group(1) for p in paths if (m := WINDOW_LIBRARIES.search(os.path.basename(p)))})


def get_status(port, path):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode())
        reply = b""
        while chunk := s.recv(65536):
            reply += chunk
    return int(reply.split(b" ", 2)[1])


def wait_200(proc, port, path, limit=30.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"{proc.args[0]} ended (exit {proc.returncode}) before it answered on {port}")
        try:
            if get_status(port, path) == 200:
                return
        except OSError:
            pass
        time.sleep(0.02)
    raise RuntimeError(f"no 200 on {port}{path} within {limit:.0f} s")


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def start_bridge(binary, home):
    env = base_env(home)
    env["HOME"] = str(home / "home")
    (home / "home").mkdir(parents=True)
    out = open(home / "output.log", "ab")
    proc = subprocess.Popen([binary], env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=out)
    wait_200(proc, BRIDGE_PORT, "/health")
    return proc


def start_backend(backend, home):
    # The environment the program's sidecar supervision gives it, on top of a fresh one of ours.
    env = base_env(home)
    env.pop("QV_BRIDGE_ONLY")
    env["HOME"] = str(home / "home")
    (home / "home").mkdir(parents=True, exist_ok=True)
    env.update({"QV_LOCAL_TIER": "1", "QV_SURFACE": "exe", "AUTH_REQUIRED": "0", "QV_BACKEND_PORT": str(BACKEND_PORT)})
    env.pop("QV_LOCAL_DATABASE_URL", None)
    out = open(env["QV_SIDECAR_LOG"], "ab")
    proc = subprocess.Popen([backend], env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=out)
    wait_200(proc, BACKEND_PORT, "/api/health")
    return proc


def start_nginx(nginx, work):
    conf = write_health_nginx_conf(work, NGINX_PORT, b'{"ok":true}\n')
    proc = subprocess.Popen([nginx, "-c", conf, "-p", work], stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_200(proc, NGINX_PORT, "/health")
    return proc


def children(pid):
    with open(f"/proc/{pid}/task/{pid}/children") as f:
        return [int(p) for p in f.read().split()]


def measure(pids):
    """(MiB resident, shared object paths) of the processes together."""
    return sum(rss_kib(p) for p in pids) / 1024, shared_objects(pids)


def main():
    needs("nginx")
    nginx = shutil.which("nginx")
    work = Path(tempfile.mkdtemp(prefix="bench-idle-"))
    os.chmod(work, 0o755)  # nginx's worker may run as another user
    rss = {}   # (who, what) -> [MiB]
    libs = {}  # (who, what) -> [count]
    window = {}  # (who, what) -> names of window libraries mapped, from any round
    try:
        with Standin():
            entries = [("nginx", None)] + programs()
            for r in range(ROUNDS):
                for label, binary in rounds_order(r, entries):
                    procs = []
                    try:
                        if binary is None:
                            (work / f"nginx-{r}").mkdir()
                            procs.append(("nginx", start_nginx(nginx, str(work / f"nginx-{r}"))))
                        else:
                            backend = os.path.join(os.path.dirname(binary), "vantrel-backend")
                            procs.append(("bridge", start_bridge(binary, work / f"{label}-{r}-bridge")))
                            if os.path.exists(backend):
                                procs.append(("backend", start_backend(backend, work / f"{label}-{r}-backend")))
                        time.sleep(SETTLE)
                        for what, proc in procs:
                            pids = [proc.pid] + (children(proc.pid) if what == "nginx" else [])
                            mib, paths = measure(pids)
                            rss.setdefault((label, what), []).append(mib)
                            libs.setdefault((label, what), []).append(len(paths))
                            window.setdefault((label, what), set()).update(window_libraries(paths))
                    finally:
                        for _, proc in procs:
                            stop(proc)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    def libs_text(key):
        named = window.get(key)
        return median_range(libs[key], fmt="{:.0f}") + (f" ({', '.join(sorted(named))})" if named else "")

    print(f"idle_footprint: {SETTLE:.0f} s after start; median (range) of {ROUNDS} rounds")
    for (label, what), values in sorted(rss.items()):
        print(f"  {label:6} {what:8} RSS {median_range(values)} MiB, shared objects {libs_text((label, what))}")
    before = any(label == "before" for label, _ in rss)

    def before_of(what, show):
        return show(("before", what)) if before and ("before", what) in rss else None

    ours_libs, nginx_libs = statistics.median(libs[("ours", "bridge")]), statistics.median(libs[("nginx", "nginx")])
    gtk = "GTK/WebKit mapped" if window.get(("ours", "bridge")) else "met"
    table_row("shared objects mapped, bridge-only", libs_text(("ours", "bridge")),
              libs_text(("nginx", "nginx")) + " nginx", f"{ours_libs / nginx_libs:.1f} (goal: no GTK/WebKit; {gtk})",
              before=before_of("bridge", libs_text), met=not window.get(("ours", "bridge")))
    ours_rss, nginx_rss = statistics.median(rss[("ours", "bridge")]), statistics.median(rss[("nginx", "nginx")])
    table_row("idle RSS, bridge-only (MiB)", median_range(rss[("ours", "bridge")]),
              median_range(rss[("nginx", "nginx")]) + " nginx master + worker",
              f"{ours_rss / nginx_rss:.2f} (goal: <= {BRIDGE_RSS_GOAL} MiB)",
              before=before_of("bridge", lambda k: median_range(rss[k])), met=ours_rss <= BRIDGE_RSS_GOAL)
    if ("ours", "backend") in rss:
        gtk = "GTK/WebKit mapped" if window.get(("ours", "backend")) else "met"
        table_row("vantrel-backend idle RSS, no database (MiB)", median_range(rss[("ours", "backend")]),
                  f"{BACKEND_RSS_GOAL} (goal, at most)",
                  f"{statistics.median(rss[('ours', 'backend')]) / BACKEND_RSS_GOAL:.2f}",
                  before=before_of("backend", lambda k: median_range(rss[k])),
                  met=statistics.median(rss[("ours", "backend")]) <= BACKEND_RSS_GOAL)
        table_row("vantrel-backend shared objects mapped", libs_text(("ours", "backend")),
                  libs_text(("nginx", "nginx")) + " nginx",
                  f"{statistics.median(libs[('ours', 'backend')]) / nginx_libs:.1f} (goal: no GTK/WebKit; {gtk})",
                  before=before_of("backend", libs_text), met=not window.get(("ours", "backend")))
    else:
        print("  vantrel-backend is not beside the program: its rows are left out")


if __name__ == "__main__":
    main()
