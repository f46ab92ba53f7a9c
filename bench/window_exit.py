"""Measures closing the window: from the close (WM_DELETE_WINDOW, as a window manager's close
button sends it) to the exit step's two "exit: " lines on standard error, and to the end of the
process. The program runs with Debian's PostgreSQL and the local backend beside it, each run
from an empty data folder, and is closed while initdb makes its database (at the bring-up's
"initialising" line, painted or not: the longest step of a first start), right after the first
paint of its page, about 30 s after it and about 90 s after it. The goal: the exit lines within
3 s of the close at any of these. See window_exit.sh."""
import os
import shutil
import statistics
import subprocess
import sys
import threading
import time
from types import SimpleNamespace

from bench_common import copy_modules, median_range, programs, rounds_order, table_row
from window_start import painted, start_xvfb

from desktop import Xvfb  # noqa: E402  (bench_common puts tests/ on the path)

try:
    from pg_fixture import PgInstall, pg_installed  # noqa: E402
except ImportError as e:
    print(f"window_exit: skipped ({e})")
    sys.exit(0)

import gi  # noqa: E402

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402

CLASS = "com.vantrel.desktop"
INITIALISING = "[bridge] pg: initialising cluster at "
# (title, seconds after the first paint; None: at the initialising line instead)
CLOSES = [("while initdb runs", None), ("right after the first paint", 0), ("30 s after it", 30),
          ("90 s after it", 90)]
GOAL = 3.0
UNREACHABLE = "http://127.0.0.1:9/none"


class Run:
    """The program started in a fresh data folder, its standard error lines with their times."""

    def __init__(self, install, name, display):
        home = install.new_home(name)
        user_home = home / "user"
        user_home.mkdir()
        install.own(home)
        env = install.env(home, DISPLAY=display, GSETTINGS_BACKEND="memory", NO_AT_BRIDGE="1",
                          HOME=str(user_home), XDG_CONFIG_HOME=str(user_home / ".config"),
                          XDG_DATA_HOME=str(user_home / ".local/share"), XDG_CACHE_HOME=str(user_home / ".cache"),
                          BRIDGE_JWKS_URLS=UNREACHABLE, BRIDGE_JWKS_URL=UNREACHABLE,
                          QV_BACKEND_HEALTH_URL=UNREACHABLE)
        argv = [str(install.app / "vantrel")]
        if install.user:
            argv = ["setpriv", f"--reuid={install.user}", f"--regid={install.user}", "--init-groups"] + argv
        self.lines = []
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stderr:
            self.lines.append((time.monotonic(), raw.decode("utf-8", "replace").rstrip("\n")))

    def exit_lines(self):
        return [(t, line) for t, line in list(self.lines) if line.startswith("[bridge] exit: ")]

    def wait_end(self, timeout):
        deadline = time.monotonic() + timeout
        while self.proc.poll() is None:
            if time.monotonic() > deadline:
                self.proc.kill()
                raise RuntimeError("the program did not end after the close")
            time.sleep(0.01)
        return time.monotonic()


def window_of(display):
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--classname", CLASS],
                           env=dict(os.environ, DISPLAY=display), capture_output=True, text=True).stdout.split()
    return int(found[0]) if found else None


def one_run(install, name, display, root, delay):
    """(close to the last exit line, close to the process's end, in seconds; whether the local
    database's bring-up was still in progress at the close)."""
    run = Run(install, name, display)
    started = time.monotonic()
    try:
        window = None
        while window is None:
            if run.proc.poll() is not None or time.monotonic() - started > 60:
                raise RuntimeError("the window did not appear")
            window = window_of(display)
            time.sleep(0.005)
        if delay is None:
            while not any(line.startswith(INITIALISING) for _, line in list(run.lines)):
                if run.proc.poll() is not None or time.monotonic() - started > 60:
                    raise RuntimeError("the database's initialisation did not begin")
                time.sleep(0.005)
        else:
            while not painted(root):
                if run.proc.poll() is not None or time.monotonic() - started > 60:
                    raise RuntimeError("the window did not paint its page")
                time.sleep(0.005)
            paint = time.monotonic()
            time.sleep(max(0.0, paint + delay - time.monotonic()))
        closed = time.monotonic()
        Xvfb.close_window(SimpleNamespace(display=display), window)
        ended = run.wait_end(120)
        run.reader.join(timeout=5)
        exits = run.exit_lines()
        if len(exits) != 2:
            raise RuntimeError(f"expected two exit lines, got {[line for _, line in exits]}")
        ready = [t for t, line in run.lines if line.startswith("[bridge] pg: ready on ")]
        return exits[-1][0] - closed, ended - closed, not ready or ready[0] > closed
    finally:
        if run.proc.poll() is None:
            run.proc.kill()
            run.proc.wait()


def main():
    rounds = int(sys.argv[1])
    if not pg_installed():
        print("window_exit: skipped (PostgreSQL 15 is not installed)")
        return 0
    # The window tests take turns on this lock (see window_start.py).
    import fcntl
    lock = open("/tmp/vantrel-display-tests.lock", "a")
    fcntl.flock(lock, fcntl.LOCK_EX)
    installs = {}
    for label, binary in programs():
        os.environ["VANTREL_BIN"] = binary
        install = PgInstall()
        backend = os.path.join(os.path.dirname(binary), "vantrel-backend")
        if not os.path.exists(backend):
            backend = os.path.join(os.path.dirname(programs()[0][1]), "vantrel-backend")
        shutil.copy2(backend, install.app / "vantrel-backend")
        copy_modules(binary, install.app)
        installs[label] = install
    server, display = start_xvfb()
    results = {}  # (label, delay) -> [(to exit lines, to end, bring-up in progress)]
    try:
        root = Gdk.Display.open(display).get_default_screen().get_root_window()
        for r in range(rounds):
            for label, install in rounds_order(r, installs.items()):
                for _, delay in CLOSES:
                    results.setdefault((label, delay), []).append(
                        one_run(install, f"{label}-{r}-{delay}", display, root, delay))
    finally:
        server.terminate()
        server.wait()
        for install in installs.values():
            install.remove()

    print(f"window_exit: close to the exit step's lines and to the process's end, s, median (range) of {rounds}")
    for title, delay in CLOSES:
        for label in installs:
            values = results[(label, delay)]
            print(f"  closed {title:28} {label:6} exit lines {median_range([v[0] for v in values], fmt='{:.2f}')}"
                  f", process end {median_range([v[1] for v in values], fmt='{:.2f}')}"
                  f"; database bring-up in progress at {sum(v[2] for v in values)} of {len(values)} closes")
        ours = [v[0] for v in results[("ours", delay)]]
        before = results.get(("before", delay))
        table_row(f"window closed {title}: to the exit lines (s)", median_range(ours, fmt="{:.2f}"),
                  f"{GOAL:.0f} (goal, at most)", "—",
                  before=median_range([v[0] for v in before], fmt="{:.2f}") if before else None,
                  met=statistics.median(ours) <= GOAL)
    return 0


if __name__ == "__main__":
    sys.exit(main())
