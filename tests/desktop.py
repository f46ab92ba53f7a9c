"""A private X display for end-to-end tests of the window, and what a user does on it: find a
window, read its geometry, take a screenshot (through GDK) and close a window the way a window
manager does (WM_DELETE_WINDOW), click, and read the clipboard; a window manager (Openbox) runs
on it when a test asks, as on a user's desktop. Run as a script, it is the screenshot helper:

    /usr/bin/python3 desktop.py shot X Y WIDTH HEIGHT OUT.png     (DISPLAY names the display)

which saves the region and prints as JSON its colour counts, the page's lamps (colour and
centre, top to bottom) and the box of its primary button (and of each primary button, top to
bottom); or the clipboard reader:

    /usr/bin/python3 desktop.py clipboard                         (prints the text as JSON)
"""
import ctypes
import json
import os
import random
import shutil
import socket
import struct
import subprocess
import sys
import time

SYSTEM_PYTHON = "/usr/bin/python3"  # the one with Debian's python3-gi


DISPLAY_TEST_LOCK = "/tmp/vantrel-display-tests.lock"


class XServer:
    """An Xvfb of our own on a display number that no other X server of this machine holds."""

    def __init__(self, process, number):
        self.process = process
        self.number = number
        self.display = f":{number}"

    def stop(self):
        """Ends the server (if it still runs) and removes the lock file that a server killed
        outright leaves behind, when that lock is still this server's: ours, naming its process."""
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=10)
        lock = X_LOCK.format(self.number)
        try:
            fd = os.open(lock, os.O_RDONLY | os.O_NOFOLLOW)
        except OSError:
            return
        with os.fdopen(fd) as opened:
            ours = os.fstat(fd).st_uid == os.geteuid() and opened.read().strip() == str(self.process.pid)
        if ours:
            os.unlink(lock)


# An X server with a display number given holds this lock file, in the /tmp that all the
# machine's servers share. With -displayfd instead, Xvfb takes no lock and tries its sockets
# only: servers in private network namespaces (test files side by side) all chose :0 and with it
# one compiled keymap file (server-0.xkm); one removed it while another was reading it, and that
# server ended at start ("Failed to activate virtual core keyboard").
X_LOCK = "/tmp/.X{}-lock"


def answering_server(number):
    """The process id of the X server that answers a client's connection set-up on the display
    (the one that made its socket), or None when none accepts one."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as connection:
        connection.settimeout(5)
        try:
            connection.connect(f"\0/tmp/.X11-unix/X{number}")
            # Little-endian set-up, protocol 11.0, no authorisation.
            connection.sendall(b"l\0\x0b\0\0\0\0\0\0\0\0\0")
            if connection.recv(1) != b"\x01":
                return None
            credentials = connection.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
        except OSError:
            return None
    return struct.unpack("3i", credentials)[0]


def start_x_server(screen="1280x800x24", stderr=subprocess.DEVNULL, attempts=20, timeout=60):
    """Starts Xvfb on a display number of its own, chosen at random, and returns it (an XServer)
    once it serves clients; None when no server started."""
    for _ in range(attempts):
        number = random.randrange(1000, 59000)
        # -noreset: a server whose last client leaves starts anew, and refuses the clients that
        # come meanwhile; the check below is such a client.
        process = subprocess.Popen(["Xvfb", f":{number}", "-noreset", "-nolisten", "tcp", "-screen", "0", screen],
                                   stdout=subprocess.DEVNULL, stderr=stderr)
        deadline = time.monotonic() + timeout
        # Ready once it answers as the process that listens on the display: a server whose number
        # another holds ends before it makes its sockets, and until it has, a client may reach
        # the other one.
        while process.poll() is None and time.monotonic() < deadline:
            if answering_server(number) == process.pid:
                return XServer(process, number)
            time.sleep(0.05)
        if process.poll() is None:
            process.kill()
        process.wait()
    return None


class Xvfb:
    """Holds DISPLAY_TEST_LOCK while it runs (see src/testing/xvfb.h): the tests that show the
    window take turns."""

    def __init__(self):
        import fcntl
        self._lock = open(DISPLAY_TEST_LOCK, "a")
        fcntl.flock(self._lock, fcntl.LOCK_EX)
        self.server = start_x_server()
        if self.server is None:
            self._lock.close()
            raise RuntimeError("Xvfb did not start")
        self.process = self.server.process
        self.display = self.server.display
        self.env = dict(os.environ, DISPLAY=self.display)
        self.window_manager = None

    def start_window_manager(self, timeout=60):
        """Runs Openbox on the display and waits until it manages it."""
        home = self.env.get("HOME", "/tmp")
        self.window_manager = subprocess.Popen(["openbox", "--sm-disable"], env=self.env, cwd=home,
                                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + timeout
        while "window id #" not in subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=self.env,
                                                  capture_output=True, text=True, timeout=30).stdout:
            assert self.window_manager.poll() is None, "openbox ended"
            assert time.monotonic() < deadline, "openbox did not take the display"
            time.sleep(0.1)

    def stop(self):
        if self.window_manager and self.window_manager.poll() is None:
            self.window_manager.terminate()
            self.window_manager.wait(timeout=10)
        self.server.stop()
        self._lock.close()

    def xdotool(self, *args, timeout=60):
        return subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True, timeout=timeout)

    def find_window(self, *criteria, timeout=60):
        """The id of the one visible window that matches, waiting for it."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = self.xdotool("search", "--onlyvisible", *criteria).stdout.split()
            if found:
                assert len(found) == 1, f"windows matching {criteria}: {found}"
                return int(found[0])
            time.sleep(0.1)
        raise AssertionError(f"no window matching {criteria} appeared")

    def visible(self, *criteria):
        return bool(self.xdotool("search", "--onlyvisible", *criteria).stdout.split())

    def geometry(self, window):
        """(title, x, y, width, height) as xwininfo reports them."""
        out = subprocess.run(["xwininfo", "-id", str(window)], env=self.env, capture_output=True, text=True,
                             timeout=30).stdout
        title = out.split('"', 1)[1].rsplit('"', 1)[0] if '"' in out else ""
        field = {line.split(":", 1)[0].strip(): line.split(":", 1)[1].strip() for line in out.splitlines() if ":" in line}
        return (title, int(field["Absolute upper-left X"]), int(field["Absolute upper-left Y"]),
                int(field["Width"]), int(field["Height"]))

    def transient_for(self, window):
        """The id of the window that this one is a dialog of, or None."""
        out = subprocess.run(["xprop", "-id", str(window), "WM_TRANSIENT_FOR"], env=self.env, capture_output=True,
                             text=True, timeout=30).stdout
        return int(out.rsplit("# ", 1)[1], 16) if "window id # " in out else None

    def move(self, window, x, y):
        """Moves a window, as a user drags it by its title bar."""
        done = self.xdotool("windowmove", "--sync", str(window), str(x), str(y))
        assert done.returncode == 0, done.stderr

    def size_hints(self, window):
        return subprocess.run(["xprop", "-id", str(window), "WM_NORMAL_HINTS"], env=self.env, capture_output=True,
                              text=True, timeout=30).stdout

    def screenshot(self, x, y, width, height, out):
        helper = os.path.abspath(__file__)
        done = subprocess.run([SYSTEM_PYTHON, helper, "shot", str(x), str(y), str(width), str(height), str(out)],
                              env=self.env, capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        return json.loads(done.stdout)

    def click(self, x, y):
        """A left click at a point of the screen, as a user's mouse makes it."""
        done = self.xdotool("mousemove", "--sync", str(x), str(y), "click", "1")
        assert done.returncode == 0, done.stderr

    def clipboard(self):
        """The text on the clipboard (None when there is none), as another program reads it."""
        done = subprocess.run([SYSTEM_PYTHON, os.path.abspath(__file__), "clipboard"], env=self.env,
                              capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        return json.loads(done.stdout)

    def close_window(self, window):
        """Asks the window to close, as a window manager's close button does."""
        x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XInternAtom.restype = ctypes.c_ulong
        x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        x11.XFlush.argtypes = [ctypes.c_void_p]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

        class ClientMessage(ctypes.Structure):
            _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                        ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                        ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

        class Event(ctypes.Union):
            _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

        display = x11.XOpenDisplay(self.display.encode())
        assert display, "cannot open the display"
        event = Event()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = window
        event.xclient.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        x11.XSendEvent(display, window, 0, 0, ctypes.byref(event))
        x11.XFlush(display)
        x11.XCloseDisplay(display)


def tools_present():
    return all(shutil.which(t) for t in ("Xvfb", "xdotool", "xwininfo", "xprop")) and os.path.exists(SYSTEM_PYTHON)


def window_manager_present():
    return shutil.which("openbox") is not None


def _shot(x, y, width, height, out):
    import gi
    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk
    root = Gdk.get_default_root_window()
    pixbuf = Gdk.pixbuf_get_from_window(root, x, y, width, height)
    pixbuf.savev(out, "png", [], [])
    pixels, stride, channels = pixbuf.get_pixels(), pixbuf.get_rowstride(), pixbuf.get_n_channels()
    counts = {"dark": 0, "white": 0, "green": 0, "red": 0, "amber": 0, "report": 0, "total": width * height}
    near = lambda r, g, b, colour: max(abs(r - colour[0]), abs(g - colour[1]), abs(b - colour[2])) <= 12
    colour_of = {}  # (col, row) -> the lamp colour of that pixel, for the pixels that have one
    violet_rows = {}
    for row in range(height):
        base = row * stride
        for col in range(width):
            r, g, b = pixels[base + col * channels: base + col * channels + 3]
            if abs(r - 0x12) <= 2 and abs(g - 0x0e) <= 2 and abs(b - 0x05) <= 2:
                counts["report"] += 1  # the ground of an opened error report, #120e05
            if r < 40 and g < 40 and b < 48:
                counts["dark"] += 1
            elif r > 230 and g > 230 and b > 230:
                counts["white"] += 1
            elif g > 170 and r < 110 and 110 < b < 200:
                counts["green"] += 1  # #34d399
                colour_of[col, row] = "green"
            elif r > 200 and g < 100 and b < 100:
                counts["red"] += 1  # #ef4444
                colour_of[col, row] = "red"
            elif r > 200 and 130 < g < 180 and b < 60:
                counts["amber"] += 1  # #f59e0b
                colour_of[col, row] = "amber"
            elif near(r, g, b, (0x6b, 0x72, 0x80)):
                colour_of[col, row] = "grey"
            elif near(r, g, b, (0x6d, 0x5b, 0xd0)):
                violet_rows.setdefault(row, []).append(col)
    counts["lamps"] = _lamps(colour_of)
    counts["primary_button"] = _widest_box(violet_rows)
    counts["primary_buttons"] = _boxes(violet_rows)
    print(json.dumps(counts))


def _lamps(colour_of, side=5):
    """The page's lamps from top to bottom as [colour, x, y] (their centres): the solid squares
    of one lamp colour, which the strokes of coloured text are too thin to hold."""
    found = []
    for (col, row), colour in colour_of.items():
        if all(colour_of.get((col + dx, row + dy)) == colour for dx in range(side) for dy in range(side)):
            found.append((row, col, colour))
    lamps = []
    for row, col, colour in sorted(found):
        if lamps and row - lamps[-1][3] <= 12 and abs(col - lamps[-1][1]) <= 12:
            lamps[-1][3] = row
            continue
        lamps.append([colour, col, row, row])
    return [[colour, col + side // 2, (top + bottom) // 2 + side // 2] for colour, col, top, bottom in lamps]


def _widest_box(rows, least=100):
    """[left, top, right, bottom] of the rows holding at least `least` pixels of the colour (a
    button drawn in it), or None."""
    wide = sorted(row for row, cols in rows.items() if len(cols) >= least)
    if not wide:
        return None
    cols = [c for row in wide for c in rows[row]]
    return [min(cols), wide[0], max(cols), wide[-1]]


def _boxes(rows, least=40):
    """[left, top, right, bottom] of each run of adjacent rows holding at least `least` pixels
    of the colour (one button drawn in it each), top to bottom."""
    boxes = []
    for row in sorted(r for r, cols in rows.items() if len(cols) >= least):
        if boxes and row == boxes[-1][3] + 1:
            boxes[-1][3] = row
            boxes[-1][0] = min(boxes[-1][0], min(rows[row]))
            boxes[-1][2] = max(boxes[-1][2], max(rows[row]))
        else:
            boxes.append([min(rows[row]), row, max(rows[row]), row])
    return boxes


def _clipboard():
    import gi
    gi.require_version("Gdk", "3.0")
    gi.require_version("Gtk", "3.0")
    from gi.repository import Gdk, Gtk
    text = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).wait_for_text()
    print(json.dumps(text))


if __name__ == "__main__" and len(sys.argv) == 7 and sys.argv[1] == "shot":
    _shot(*map(int, sys.argv[2:6]), sys.argv[6])
elif __name__ == "__main__" and sys.argv[1:] == ["clipboard"]:
    _clipboard()
