"""The status window of the real program with everything behind its lights: the hosted-service
stand-in, the local database (Debian's PostgreSQL 15) and the real local backend beside the
program, on a private X display. The lights settle green, seen on a screenshot; "Copy status"
puts the page's own status text on the clipboard, where another program reads it; the AI-tools
key is read again once the local backend is up, and "Check now" has the local backend check it
with the hosted service once more."""
import os
import shutil
import time

import pytest

from bridge_fixture import JWKS_URL, STANDIN_PORT, VERSION, JwksServer, KeyPair
from desktop import Xvfb, tools_present
from pg_fixture import PG_BIN, PgInstall, pg_installed, stop
from test_backend import backend_bin
from test_startup import ForeignListener

CLASS = "com.vantrel.desktop"
AI_KEY = "key-window-0001"

pytestmark = [
    pytest.mark.skipif(not tools_present(), reason="Xvfb, xdotool, x11-utils and python3-gi are needed"),
    pytest.mark.skipif(not pg_installed(), reason=f"PostgreSQL 15 is not installed in {PG_BIN}"),
]

STEADY = ("Vantrel bridge v" + VERSION + " · 127.0.0.1:47615\n"
          "● All systems go\n"
          "Server: OK — Vantrel backend reachable\n"
          "Vantrel: OK — Account auth (token signing) ready\n"
          "Local store: OK — Files save to your computer\n"
          "Local database: OK — Your local backend is on Postgres\n"
          "GitHub: Allowed — This computer may use your GitHub key for your projects’ code.\n"
          "AI tools: OK — Signed in — project key on this computer.\n"
          "Sign-in: Opens Vantrel in your browser; once you are signed in there, this computer gets its own key "
          "for your AI tools.")


def wait_for(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        assert time.monotonic() < deadline, what()
        time.sleep(0.25)


@pytest.fixture
def desktop(tmp_path, request):
    """The program with its sidecar and database beside it, its window on a private display, an
    AI-tools key stored for its user, and the hosted stand-in that accepts that key. With the
    parameter "foreign port", another program holds the bridge's port before it starts."""
    foreign = getattr(request, "param", None) == "foreign port"
    xvfb = Xvfb()
    hosted = install = program = holder = None
    try:
        if foreign:
            holder = ForeignListener("backlog")
        hosted = JwksServer([KeyPair()], port=STANDIN_PORT, quiet=True).start()
        install = PgInstall()
        shutil.copy2(backend_bin(), install.app / "vantrel-backend")
        home = install.new_home("desk")
        user_home = home / "user"
        keys = user_home / ".config" / "vantrel" / "keys"
        keys.mkdir(parents=True)
        (keys / "desk.key").write_text(AI_KEY + "\n")
        (keys / "desk.key").chmod(0o600)
        install.own(home)
        program = install.start(home, DISPLAY=xvfb.display, GSETTINGS_BACKEND="memory", NO_AT_BRIDGE="1",
                                HOME=str(user_home), XDG_CONFIG_HOME=str(user_home / ".config"),
                                XDG_DATA_HOME=str(user_home / ".local/share"),
                                XDG_CACHE_HOME=str(user_home / ".cache"),
                                QV_BACKEND_HEALTH_URL=f"http://127.0.0.1:{STANDIN_PORT}/api/health",
                                BRIDGE_JWKS_URL=JWKS_URL, BRIDGE_JWKS_URLS=JWKS_URL)
        if foreign:
            assert program.wait_for_stderr("is held by a NON-Vantrel process", timeout=60), program.stderr_text()
        else:
            program.wait_listening(60)
        yield program, xvfb, hosted, xvfb.find_window("--classname", CLASS)
    finally:
        if program and program.proc.poll() is None:
            stop(program)
        if holder:
            holder.close()
        if install:
            install.remove()
        if hosted:
            hosted.stop()
        xvfb.stop()


def key_checks(hosted):
    return [r for r in hosted.requests if r["path"] == "/api/mcp/whoami"]


class Window:
    """The window's screen: its lamps, seen on screenshots, and the places of its buttons."""

    def __init__(self, program, xvfb, win, shot):
        self.program, self.xvfb, self.shot = program, xvfb, shot
        self.x, self.y, self.width, self.height = xvfb.geometry(win)[1:]
        self.seen = []

    def lamps(self, wanted):
        """The screenshot's counts once the lamps, top to bottom, have the wanted colours."""
        counts = self.xvfb.screenshot(self.x, self.y, self.width, self.height, self.shot)
        # The lamps stand in one column at the left of the lights; the overall line's bullet,
        # also a solid dot, stands in the middle.
        left = min((lamp[1] for lamp in counts["lamps"]), default=0)
        colours = [lamp[0] for lamp in counts["lamps"] if lamp[1] <= left + 3]
        self.seen.append(colours)
        return counts if len(colours) == 6 and all(c == w for c, w in zip(colours, wanted) if w) else None

    def wait_lamps(self, wanted, timeout):
        failure = lambda: f"lamps {self.seen[-1]}; log:\n{self.program.stderr_text()[-3000:]}"
        return wait_for(lambda: self.lamps(wanted), timeout, failure)

    def buttons(self, counts):
        return buttons_below(counts["primary_button"], self.x, self.y)


def buttons_below(sign_in, x, y):
    """Where "Check now" and "Copy status" are, on a window at x, y whose primary "Sign in" button
    has the box `sign_in` (left, top, right, bottom): they share the line below it, in halves."""
    left, top, right, bottom = sign_in
    half = (right - left - 6) // 4
    row = bottom + 6 + (bottom - top) // 2
    return (x + left + half, y + row), (x + right - half, y + row)


def test_the_lights_settle_green_and_check_now_and_copy_status_work(desktop, tmp_path):
    program, xvfb, hosted, win = desktop
    shot = tmp_path / "window.png"
    window = Window(program, xvfb, win, shot)
    # The hosted service, its key set, the local store and the local database (the sidecar on
    # PostgreSQL); and GitHub and the AI tools: their rows were read at the start, before the
    # sidecar was up, and the page reads them again by itself once the sidecar is reported up,
    # when the sidecar checks the stored key with the hosted service, which accepts it.
    counts = window.wait_lamps(["green"] * 6, 150)
    assert counts["dark"] > counts["total"] // 2 and counts["white"] < counts["total"] // 100, counts
    assert key_checks(hosted) and key_checks(hosted)[-1]["authorization"] == "Bearer " + AI_KEY
    check_now, copy_status = window.buttons(counts)

    # "Check now" has the sidecar check the key with the hosted service again.
    checks = len(key_checks(hosted))
    xvfb.click(*check_now)
    wait_for(lambda: len(key_checks(hosted)) > checks, 60, lambda: f"key checks: {key_checks(hosted)}")
    assert key_checks(hosted)[-1]["authorization"] == "Bearer " + AI_KEY
    window.wait_lamps(["green"] * 6, 60)
    assert AI_KEY not in program.log_text() and AI_KEY not in program.stderr_text()
    if os.environ.get("VANTREL_WINDOW_SCREENSHOT"):
        shutil.copyfile(shot, os.environ["VANTREL_WINDOW_SCREENSHOT"])

    xvfb.click(*copy_status)
    assert wait_for(lambda: xvfb.clipboard() == STEADY, 30, lambda: f"clipboard: {xvfb.clipboard()!r}")


@pytest.mark.parametrize("desktop", ["foreign port"], indirect=True)
def test_with_another_program_on_the_port_the_overall_line_says_so(desktop, tmp_path):
    # Every light settles green: the hosted service, the key set, the local store and the local
    # database all work. Only the hosted app cannot reach this computer, which the overall line,
    # and the status it copies, must not hide behind "All systems go".
    program, xvfb, _, win = desktop
    window = Window(program, xvfb, win, tmp_path / "window.png")
    counts = window.wait_lamps(["green"] * 4 + [None, None], 150)
    _, copy_status = window.buttons(counts)
    xvfb.click(*copy_status)
    overall = lambda: (xvfb.clipboard() or "").split("\n")[1:2]
    assert wait_for(lambda: overall() == [
        "⚠ Another program holds 127.0.0.1:47615, so the hosted app cannot reach this computer. Find it with "
        "ss -ltnp 'sport = :47615', end it, then restart Vantrel."], 30, lambda: f"clipboard: {xvfb.clipboard()!r}")
    assert "listening on" not in program.log_text()
