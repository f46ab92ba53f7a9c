"""Measures the window's start: program start to the first paint of the page (the first moment
the window shows the page's dark ground instead of an empty view), and the resident memory of
the window process and its WebKit helpers three seconds after that. Then the processor time
that the window process and its helpers take while idle: with the window shown, with it hidden
(unmapped, as a minimised window is), and shown to a desktop that asks for reduced motion (GTK's
gtk-enable-animations off in the user's settings.ini, which is what a GTK desktop's settings
come down to). Each run also checks that the badge moves exactly when it should: a reduced-motion
run whose badge still turns measured nothing. See window_start.sh."""
import os
import statistics
import subprocess
import sys
import tempfile
import time

from bench_common import median_range, rounds_order, table_row
from desktop import start_x_server

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402

WIDTH, HEIGHT = 440, 600
CPU_SECONDS = 10
SCREEN_W, SCREEN_H = 1280, 800


def painted(root):
    # A few points of the page's ground: dark once the page has painted, but not the pure black
    # of the empty screen (the page's darkest is #0a0b0d), nor the light of an empty view.
    x0, y0 = (SCREEN_W - WIDTH) // 2, (SCREEN_H - HEIGHT) // 2
    pixbuf = Gdk.pixbuf_get_from_window(root, x0, y0, WIDTH, HEIGHT)
    if pixbuf is None:
        return False
    pixels, stride, n = pixbuf.get_pixels(), pixbuf.get_rowstride(), pixbuf.get_n_channels()
    for x, y in ((10, 10), (WIDTH - 10, 10), (10, HEIGHT - 10), (WIDTH - 10, HEIGHT - 10)):
        r, g, b = pixels[y * stride + x * n: y * stride + x * n + 3]
        if max(r, g, b) > 60 or max(r, g, b) < 4:
            return False
    return True


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def descendants(pid):
    children = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        children.append(int(entry))
            except (OSError, ValueError, IndexError):
                pass
    return children + [d for c in children for d in descendants(c)]


def cpu_seconds(pids):
    ticks = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            ticks += int(fields[11]) + int(fields[12])  # utime, stime
        except (OSError, ValueError, IndexError):
            pass  # ended meanwhile
    return ticks / os.sysconf("SC_CLK_TCK")


def idle_cpu_percent(pid, seconds):
    """The share of one processor that the process and its helpers used over `seconds`."""
    pids = [pid] + descendants(pid)
    before, started = cpu_seconds(pids), time.monotonic()
    time.sleep(seconds)
    return 100 * (cpu_seconds(pids) - before) / (time.monotonic() - started)


def badge_moves(root, seconds=1.2):
    """Whether the badge at the top of the page changes over `seconds`: several of its 200 ms
    steps, so a turning badge is seen to move."""
    x0, y0 = (SCREEN_W - WIDTH) // 2, (SCREEN_H - HEIGHT) // 2
    grab = lambda: bytes(Gdk.pixbuf_get_from_window(root, x0 + WIDTH // 2 - 70, y0, 140, 140).get_pixels())
    first, deadline = grab(), time.monotonic() + seconds
    while time.monotonic() < deadline:
        time.sleep(0.05)
        if grab() != first:
            return True
    return False


def xdotool(display, *args):
    return subprocess.run(["xdotool", *args], env=dict(os.environ, DISPLAY=display), capture_output=True,
                          text=True, timeout=60).stdout.split()


def one_run(program, display, root, reduced_motion=False):
    with tempfile.TemporaryDirectory() as work:
        if reduced_motion:
            os.makedirs(f"{work}/.config/gtk-3.0")
            with open(f"{work}/.config/gtk-3.0/settings.ini", "w") as f:
                f.write("[Settings]\ngtk-enable-animations=false\n")
        # The settings are the run's own, whatever the caller's XDG_CONFIG_HOME names.
        env = dict(os.environ, DISPLAY=display, GSETTINGS_BACKEND="memory", NO_AT_BRIDGE="1", HOME=work,
                   XDG_CONFIG_HOME=f"{work}/.config",
                   LOCALAPPDATA=f"{work}/lad", QV_BRIDGE_LOG=f"{work}/bridge.log", QV_SIDECAR_LOG=f"{work}/s.log",
                   BRIDGE_JWKS_URLS="http://127.0.0.1:9/none", BRIDGE_JWKS_URL="http://127.0.0.1:9/none",
                   QV_BACKEND_HEALTH_URL="http://127.0.0.1:9/none")
        env.pop("QV_BRIDGE_ONLY", None)
        started = time.monotonic()
        proc = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            while not painted(root):
                if proc.poll() is not None or time.monotonic() - started > 60:
                    raise RuntimeError("the window did not paint its page")
                time.sleep(0.005)
            first_paint = time.monotonic() - started
            time.sleep(3)
            window = rss_kib(proc.pid)
            helpers = sum(rss_kib(p) for p in descendants(proc.pid))
            shown = idle_cpu_percent(proc.pid, CPU_SECONDS)
            if badge_moves(root) == reduced_motion:
                raise RuntimeError("the badge " + ("moves although the desktop asks for reduced motion" if reduced_motion
                                                   else "does not move"))
            if reduced_motion:
                return shown
            for window_id in xdotool(display, "search", "--onlyvisible", "--classname", "com.vantrel.desktop"):
                xdotool(display, "windowunmap", "--sync", window_id)
            time.sleep(1)
            hidden = idle_cpu_percent(proc.pid, CPU_SECONDS)
            return first_paint, window, helpers, shown, hidden
        finally:
            proc.terminate()
            proc.wait(timeout=30)


def main():
    program, runs = sys.argv[1], int(sys.argv[2])
    # With a baseline (bench/run's before column), both take turns, run by run.
    entries = [("ours", program)]
    if os.environ.get("VANTREL_BASELINE_BIN"):
        entries.append(("before", os.environ["VANTREL_BASELINE_BIN"]))
    # The window tests take turns on this lock: two WebKit views on two private displays at once
    # have been seen to leave one of them unpainted.
    import fcntl
    lock = open("/tmp/vantrel-display-tests.lock", "a")
    fcntl.flock(lock, fcntl.LOCK_EX)
    server = start_x_server(f"{SCREEN_W}x{SCREEN_H}x24")
    if server is None:
        sys.exit("Xvfb did not start")
    display = server.display
    results, reduced = {}, {}
    try:
        gdk_display = Gdk.Display.open(display)
        root = gdk_display.get_default_screen().get_root_window()
        for r in range(runs):
            for label, binary in rounds_order(r, entries):
                results.setdefault(label, []).append(one_run(binary, display, root))
        for r in range(runs):
            for label, binary in rounds_order(r, entries):
                reduced.setdefault(label, []).append(one_run(binary, display, root, reduced_motion=True))
    finally:
        server.stop()
    columns = {}
    for label, _ in entries:
        paints = [r[0] * 1000 for r in results[label]]
        window = [r[1] / 1024 for r in results[label]]
        helpers = [r[2] / 1024 for r in results[label]]
        print(f"{label}: window first paint: median {statistics.median(paints):.0f} ms "
              f"(min {min(paints):.0f}, max {max(paints):.0f}, {runs} runs)")
        print(f"{label}: window process RSS once idle: median {statistics.median(window):.1f} MiB; "
              f"its WebKit processes: {statistics.median(helpers):.1f} MiB")
        print(f"{label}: window and its processes idle, share of one processor over {CPU_SECONDS} s (median): "
              f"shown {statistics.median(r[3] for r in results[label]):.1f}%, "
              f"hidden {statistics.median(r[4] for r in results[label]):.1f}%, "
              f"shown with reduced motion {statistics.median(reduced[label]):.1f}%")
        columns[label] = (median_range(paints, fmt="{:.0f}"), median_range(window), median_range(helpers),
                          median_range([r[3] for r in results[label]]), median_range([r[4] for r in results[label]]),
                          median_range(reduced[label]))
    before = columns.get("before", (None,) * 6)
    for i, figure in enumerate(["window first paint (ms)", "window process RSS once idle (MiB)",
                                "window's WebKit processes RSS once idle (MiB)",
                                "window idle, shown: % of one processor", "window idle, hidden: % of one processor",
                                "window idle, shown, reduced motion: % of one processor"]):
        table_row(figure, columns["ours"][i], before=before[i])


if __name__ == "__main__":
    main()
