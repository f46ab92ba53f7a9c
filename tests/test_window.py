"""The window of the real program on a private X display: its title, size and place, the page
rendered with the replies of its commands (seen on a screenshot), start at login registered at
the first start, and the exit step when the window is closed, the program is asked to end or
the display goes away; lights that say so when their source stops answering. Also the start-up
dialogs as native dialogs."""
import os
import signal
import shutil
import time

import pytest

from bridge_fixture import BridgeProcess, JWKS_URL, STANDIN_PORT, install_program
from desktop import Xvfb, tools_present, window_manager_present
from test_backend import backend_bin
from test_startup import hold_lock
from test_status_window import Window, buttons_below, wait_for

TITLE = "Vantrel — Local Bridge"
CLASS = "com.vantrel.desktop"
DISPLAY_LOST = "window: the display connection was lost — ending as if the window had been closed"


def exit_lines(program):
    """The exit step's lines: the sidecar's first (it may have been started beside the program),
    then the database's (none is installed beside the test's program)."""
    exits = [m for m in program.log_messages() if m.startswith("exit: ")]
    assert len(exits) == 2 and "sidecar" in exits[0], exits
    assert exits[1] == "exit: no database was running"
    return exits

pytestmark = pytest.mark.skipif(not tools_present(), reason="Xvfb, xdotool, x11-utils and python3-gi are needed")


@pytest.fixture
def xvfb():
    server = Xvfb()
    yield server
    server.stop()


@pytest.fixture
def desktop_env(tmp_path, xvfb):
    home = tmp_path / "home"
    return {
        "DISPLAY": xvfb.display,
        "GSETTINGS_BACKEND": "memory",
        "NO_AT_BRIDGE": "1",
        "HOME": str(home),
        "XDG_CONFIG_HOME": str(home / ".config"),
        "XDG_DATA_HOME": str(home / ".local/share"),
        "XDG_CACHE_HOME": str(home / ".cache"),
        "QV_BACKEND_HEALTH_URL": f"http://127.0.0.1:{STANDIN_PORT}/api/health",
        "BRIDGE_JWKS_URL": JWKS_URL,
    }


@pytest.fixture
def window(start_bridge, jwks_server, xvfb, desktop_env):
    program = start_bridge(env=desktop_env, bridge_only=False)
    return program, xvfb.find_window("--classname", CLASS)


def wait_for_lights(xvfb, geometry, path, timeout=150):
    """Screenshots of the window until the page shows its replies: the lamps of the hosted
    service, the key set and the local store green, the local database red."""
    _, x, y, width, height = geometry
    deadline = time.monotonic() + timeout
    while True:
        counts = xvfb.screenshot(x, y, width, height, path)
        if counts["green"] > 100 and counts["red"] > 30 or time.monotonic() > deadline:
            return counts
        time.sleep(0.25)


def test_window_shows_the_page_with_its_replies_and_closing_it_runs_the_exit_step(window, xvfb, jwks_server,
                                                                                 desktop_env, tmp_path):
    program, win = window
    geometry = xvfb.geometry(win)
    assert geometry == (TITLE, (1280 - 440) // 2, (800 - 600) // 2, 440, 600)
    assert "program specified minimum size: 360 by 520" in xvfb.size_hints(win)

    counts = wait_for_lights(xvfb, geometry, tmp_path / "window.png")
    # The page's own dark ground, not an empty white view, and the lamps lit by bridge_health.
    assert counts["dark"] > counts["total"] // 2 and counts["white"] < counts["total"] // 100, counts
    assert counts["green"] > 100 and counts["red"] > 30, counts
    assert any(r["path"] == "/api/health" for r in jwks_server.requests)

    # Start at login was registered at this first start, for this program.
    entry = os.path.join(desktop_env["XDG_CONFIG_HOME"], "autostart", "com.vantrel.desktop.desktop")
    assert f'\nExec="{program.proc.args[0]}"\n' in open(entry).read()
    assert ("autostart: registered to start at login — an agent session that begins while the app is closed finds "
            "no Vantrel tools at all") in program.log_messages()

    xvfb.close_window(win)
    assert program.wait_exit() == 0
    exit_lines(program)
    assert not xvfb.visible("--classname", CLASS)


def badge_moves(xvfb, x, y, width, shot, seconds):
    """Whether the badge at the top of the page changes within `seconds` (several of its 200 ms
    steps), once the page has drawn it."""
    region = (x + width // 2 - 70, y, 140, 140)
    deadline = time.monotonic() + 60
    while xvfb.screenshot(*region, shot)["dark"] == 140 * 140:
        assert time.monotonic() < deadline, "the page did not draw its badge"
        time.sleep(0.1)
    first = shot.read_bytes()
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        xvfb.screenshot(*region, shot)
        if shot.read_bytes() != first:
            return True
    return False


@pytest.mark.parametrize("less_motion", [False, True], ids=["animations on", "animations off"])
def test_the_badge_stands_still_for_a_desktop_that_asks_for_less_motion(start_bridge, jwks_server, xvfb, desktop_env,
                                                                       tmp_path, less_motion):
    # GTK's own setting, as a GTK desktop keeps it in the user's settings (GNOME's "Reduce
    # animation" switch comes to programs as this setting too).
    if less_motion:
        folder = os.path.join(desktop_env["XDG_CONFIG_HOME"], "gtk-3.0")
        os.makedirs(folder)
        with open(os.path.join(folder, "settings.ini"), "w") as f:
            f.write("[Settings]\ngtk-enable-animations=false\n")
    start_bridge(env=desktop_env, bridge_only=False)
    _, x, y, width, _ = xvfb.geometry(xvfb.find_window("--classname", CLASS))
    assert badge_moves(xvfb, x, y, width, tmp_path / "badge.png", seconds=2) is not less_motion


def test_termination_request_ends_like_closing_the_window(window):
    program, _ = window
    program.proc.send_signal(signal.SIGTERM)
    assert program.wait_exit() == 0
    exit_lines(program)


def test_display_going_away_ends_the_program_with_the_exit_step(window, xvfb):
    program, _ = window
    xvfb.process.kill()
    xvfb.process.wait(timeout=10)
    assert program.wait_exit() == 0
    messages = program.log_messages()
    assert messages.index(DISPLAY_LOST) < messages.index(exit_lines(program)[0])


@pytest.mark.parametrize("key", ["Return", "Escape"])
def test_already_running_is_a_native_dialog(start_bridge, tmp_env, xvfb, desktop_env, key):
    held = hold_lock(tmp_env)
    try:
        program = start_bridge(env=desktop_env, bridge_only=False, wait=False)
        dialog = xvfb.find_window("--name", "^Vantrel$")
        assert program.proc.poll() is None, "the copy waits for the user"
        xvfb.xdotool("windowfocus", "--sync", str(dialog))
        xvfb.xdotool("key", key)
        assert program.wait_exit() == 0
        assert "[dialog]" not in program.stderr_text()
    finally:
        held.close()


def test_folder_chooser_runs_over_the_window(window, xvfb):
    import threading
    program, win = window
    result = {}
    thread = threading.Thread(target=lambda: result.setdefault("reply", program.request(
        "POST", "/v1/fs/pick", headers=program.auth(), timeout=120)), daemon=True)
    thread.start()
    chooser = xvfb.find_window("--name", "^Choose a folder for this project's documents$")
    # The chooser belongs to the window's own loop: the window keeps its page meanwhile.
    assert xvfb.transient_for(chooser) == win
    xvfb.xdotool("windowfocus", "--sync", str(chooser))
    xvfb.xdotool("key", "Escape")
    thread.join(60)
    assert result["reply"].status == 200 and result["reply"].json() == {"path": None}
    assert xvfb.visible("--classname", CLASS) and program.proc.poll() is None


def start_with_dying_sidecar(tmp_path, tmp_env, desktop_env):
    """The real program with a stand-in sidecar that keeps dying, so that its supervision gives
    up at once and the give-up question opens."""
    app = tmp_path / "app"
    app.mkdir()
    install_program(app)
    os.symlink(os.path.join(os.path.dirname(os.path.abspath(__file__)), "standin_sidecar.py"),
               app / "vantrel-backend")
    state = tmp_path / "standin"
    state.mkdir()
    env = {k: v for k, v in tmp_env.items() if k != "QV_BRIDGE_ONLY"}
    env.update(desktop_env, STANDIN_STATE_DIR=str(state), STANDIN_DIE_TIMES="6", QV_SIDECAR_BACKOFF_MS="0")
    return BridgeProcess(env, env["QV_BRIDGE_LOG"], argv=[str(app / "vantrel")]), env


def test_review_report_in_the_give_up_question_brings_the_report_up_in_the_window(tmp_path, tmp_env, jwks_server,
                                                                               xvfb, desktop_env):
    """Its give-up asks with a native dialog, and "Review report" sends the page the report,
    which the page opens."""
    program, env = start_with_dying_sidecar(tmp_path, tmp_env, desktop_env)
    try:
        win = xvfb.find_window("--classname", CLASS)
        dialog = xvfb.find_window("--name", "^Vantrel needs you$")
        geometry = xvfb.geometry(win)
        # The question opens over the window's lamps: set beside them, they can be seen lit.
        xvfb.move(dialog, 1280 - xvfb.geometry(dialog)[3], 0)
        # The page listens for the event once it runs; an event sent before that is lost.
        counts = wait_for_lights(xvfb, geometry, tmp_path / "before.png")
        assert counts["green"] > 100 and counts["red"] > 30 and counts["report"] == 0, counts
        xvfb.xdotool("windowfocus", "--sync", str(dialog))
        xvfb.xdotool("key", "Right", "Return")

        [report] = os.listdir(os.path.join(env["LOCALAPPDATA"], "Vantrel", "incidents"))
        deadline = time.monotonic() + 60
        while xvfb.screenshot(*geometry[1:], tmp_path / "after.png")["report"] < 1000:
            assert time.monotonic() < deadline, "the page did not open the report"
            time.sleep(0.25)
        messages = program.log_messages()
        assert "local: the user chose Review report" in messages
        assert f"incident: report written to {os.path.join(env['LOCALAPPDATA'], 'Vantrel', 'incidents', report)}" \
            in messages
        assert "[dialog]" not in program.stderr_text()
    finally:
        program.stop()


class RecordingBackend:
    """Stands on the local backend's port once the real one has given up, and records the paths
    of the requests that reach it (every one answered 404)."""

    def __init__(self, port=8752):
        import http.server
        import threading
        self.paths = []
        recorded = self.paths

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, fmt, *args):
                pass

            def do_GET(self):
                recorded.append(self.path)
                self.send_response(404)
                self.send_header("content-length", "0")
                self.end_headers()

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.mark.skipif(not window_manager_present(), reason="a window manager (openbox) is needed")
def test_the_window_stays_usable_under_the_give_up_question_and_closing_it_dismisses_the_question(
        tmp_path, tmp_env, jwks_server, xvfb, desktop_env):
    """On a desktop with a window manager: while "Vantrel needs you" is open, "Check now" in the
    window still works, and the window's close box ends the program with its exit step, the
    question answered as dismissed."""
    xvfb.start_window_manager()
    program, _ = start_with_dying_sidecar(tmp_path, tmp_env, desktop_env)
    backend = None
    try:
        win = xvfb.find_window("--classname", CLASS)
        dialog = xvfb.find_window("--name", "^Vantrel needs you$")
        assert xvfb.transient_for(dialog) == win
        # The user drags the window and the question apart, side by side.
        xvfb.move(win, 0, 0)
        dialog_width = xvfb.geometry(dialog)[3]
        xvfb.move(dialog, 1280 - dialog_width - 20, 0)
        geometry = xvfb.geometry(win)
        _, x, y, width, height = geometry
        counts = wait_for_lights(xvfb, geometry, tmp_path / "window.png")
        assert counts["primary_buttons"], counts

        backend = RecordingBackend()
        probes = lambda: backend.paths.count("/api/local/mcp-status?probe=1")
        # A backend that answers on its port counts as up: the page reads the key once by itself.
        deadline = time.monotonic() + 60
        while probes() < 1:
            assert time.monotonic() < deadline, f"the page did not read the key; requests: {backend.paths}"
            time.sleep(0.1)
        # What that reading shows in the rows above may move the buttons: their place is taken
        # once it holds still.
        place = lambda: xvfb.screenshot(x, y, width, height, tmp_path / "window.png")["primary_buttons"][:1]
        before, now = None, place()
        while now != before:
            assert time.monotonic() < deadline, "the buttons kept moving"
            time.sleep(0.5)
            before, now = now, place()
        # "Check now" sits below the topmost primary button ("Sign in").
        check_now, _ = buttons_below(now[0], x, y)
        xvfb.click(*check_now)
        deadline = time.monotonic() + 60
        while probes() < 2:
            assert time.monotonic() < deadline, f"the click on Check now did nothing; requests: {backend.paths}"
            time.sleep(0.1)
        assert xvfb.visible("--name", "^Vantrel needs you$"), "the question stays open meanwhile"

        xvfb.close_window(win)
        assert program.wait_exit() == 0
        exit_lines(program)
        messages = program.log_messages()
        assert "local: the give-up dialog was dismissed" in messages, messages[-10:]
        assert not xvfb.visible("--name", "^Vantrel needs you$")
    finally:
        program.stop()
        if backend:
            backend.stop()


def copied_status(xvfb, window, previous=None):
    """What "Copy status" puts on the clipboard, once it differs from `previous`: the overall line
    and the lights by name ("state — description")."""
    counts = xvfb.screenshot(window.x, window.y, window.width, window.height, window.shot)
    # Long texts in the lights push the buttons down and out of the window: scroll down, as a user
    # does, a wheel step at a time, until the first of them ("Sign in") shows with the line below it.
    for _ in range(40):
        if counts["primary_buttons"] and counts["primary_buttons"][0][3] < window.height - 60:
            break
        xvfb.xdotool("mousemove", "--sync", str(window.x + window.width // 2), str(window.y + window.height // 2),
                     "click", "5")
        counts = xvfb.screenshot(window.x, window.y, window.width, window.height, window.shot)
    # "Copy status" sits below the topmost primary button ("Sign in").
    _, copy_status = buttons_below(counts["primary_buttons"][0], window.x, window.y)
    xvfb.click(*copy_status)
    text = wait_for(lambda: (lambda t: t and t != previous and t)(xvfb.clipboard()), 30,
                    lambda: f"clipboard: {xvfb.clipboard()!r}")
    lines = text.split("\n")
    return text, lines[1], dict(line.split(": ", 1) for line in lines[2:8])


def test_lights_say_so_when_the_local_backend_gives_up_and_when_the_key_set_stops_answering(
        tmp_path, tmp_env, jwks_server, jwks_key, xvfb, desktop_env):
    """With the AI-tools key in the environment: the key's rows green, read from the real local
    backend, which names where the key came from. The backend then keeps dying until its
    supervision gives up: the rows no longer say what it last answered. The hosted stand-in then
    stops: the key set cannot be fetched, while the bridge goes on verifying tokens with the key it
    loaded at start, and the light says both."""
    app = tmp_path / "app"
    app.mkdir()
    install_program(app)
    shutil.copy2(backend_bin(), app / "vantrel-backend")
    env = {k: v for k, v in tmp_env.items() if k != "QV_BRIDGE_ONLY"}
    env.update(desktop_env, QV_MCP_KEY="dev-key", QV_SIDECAR_BACKOFF_MS="0")
    program = BridgeProcess(env, env["QV_BRIDGE_LOG"], argv=[str(app / "vantrel")])
    program.keys = [jwks_key]
    try:
        program.wait_listening(60)
        window = Window(program, xvfb, xvfb.find_window("--classname", CLASS), tmp_path / "window.png")
        # No database is installed beside the program: its light stays red.
        window.wait_lamps(["green", "green", "green", "red", "green", "green"], 150)
        text, _, lights = copied_status(xvfb, window)
        assert lights["GitHub"] == "Allowed — This computer may use your GitHub key for your projects’ code."
        assert lights["AI tools"] == "OK — Signed in — project key from your environment."

        # The backend's program now dies as it starts, and the one running is ended.
        dying = app / ".vantrel-backend.new"
        dying.write_text("#!/bin/sh\nexit 3\n")
        dying.chmod(0o755)
        os.replace(dying, app / "vantrel-backend")
        status = program.request("GET", "/v1/local/status", headers=program.auth()).json()
        os.kill(status["sidecar"]["pid"], signal.SIGKILL)
        dialog = xvfb.find_window("--name", "^Vantrel needs you$", timeout=120)
        xvfb.xdotool("windowfocus", "--sync", str(dialog))
        xvfb.xdotool("key", "Escape")
        window.wait_lamps(["green", "green", "green", "red", "grey", "grey"], 60)
        text, _, lights = copied_status(xvfb, window, text)
        assert lights["GitHub"] == "Unknown — Cannot tell: the local backend is not answering."
        assert lights["AI tools"] == "Unknown — Cannot tell: the local backend is not answering."

        jwks_server.stop()
        # The failures' texts are long: the lower rows leave the window, and only the copied
        # status shows every light.
        overall, lights = wait_for(lambda: (lambda _, o, l: l["Vantrel"].startswith("Offline") and (o, l))(
            *copied_status(xvfb, window)), 60, lambda: f"clipboard: {xvfb.clipboard()!r}")
        assert lights["Server"].startswith("Problem — unreachable: "), lights
        assert lights["Vantrel"].startswith("Offline — the key set could not be fetched (unreachable: "), lights
        assert lights["Vantrel"].endswith("); the key loaded at start still verifies tokens"), lights
        assert overall == "⚠ Action needed — see below"
        # As it says: the bridge takes a token signed with that key (refused only for its grant).
        reply = program.request("GET", "/v1/fs/list?grant=-&path=.", headers=program.auth())
        assert (reply.status, reply.text) == (403, "denied: UnknownGrant")
    finally:
        program.stop()
