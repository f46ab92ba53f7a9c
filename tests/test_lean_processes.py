"""The window system's libraries only where the window is: `vantrel` in bridge-only mode and in
windowed mode without a display, and `vantrel-backend`, never map GTK, WebKitGTK, GLib or their
kin, which only the window module beside the program links. A program without that module says
so and serves its bridge."""
import os
import re
import shutil

import pytest

from bridge_fixture import ON_WINDOWS, BridgeProcess, request, vantrel_bin
from test_backend import backend  # noqa: F401 (the fixture)
from test_fs_b64_reveal_pick import xvfb  # noqa: F401 (the fixture: a display of its own)

pytestmark = pytest.mark.skipif(ON_WINDOWS, reason="the window module is the Linux build's")

WINDOW_LIBRARIES = re.compile(r"/lib(gtk|gdk|webkit|javascriptcore|glib|gio|gobject|gmodule|soup|pango|cairo|atk"
                              r"|X11|xcb|wayland)[-.]")


def mapped_libraries(pid):
    with open(f"/proc/{pid}/maps") as maps:
        return sorted({line.split()[-1] for line in maps if ".so" in line.split()[-1]})


def window_libraries(pid):
    return [path for path in mapped_libraries(pid) if WINDOW_LIBRARIES.search(path)]


def test_bridge_only_and_windowed_without_a_display_map_no_window_library(start_bridge, jwks_server):
    bridge = start_bridge()
    # A dialog's route too: without a display nothing of the window system is even loaded.
    assert request("POST", "/v1/fs/pick", headers={"Authorization": "Bearer " + bridge.token()}).json() == {
        "path": None}
    assert request("GET", "/health").status == 200
    assert window_libraries(bridge.proc.pid) == []
    assert mapped_libraries(bridge.proc.pid)  # the check reads what it should
    bridge.stop()

    windowed = start_bridge(bridge_only=False)
    assert "window: no display could be opened" in windowed.log_text()
    assert window_libraries(windowed.proc.pid) == []


def test_the_backend_maps_no_window_library(backend):  # noqa: F811
    b = backend()
    assert b.get("/api/health").status == 200
    assert b.get("/api/local/mcp-status").status == 200
    assert window_libraries(b.proc.pid) == []


def test_without_its_window_module_the_program_says_why_and_serves_the_bridge(tmp_env, jwks_server, xvfb,  # noqa: F811
                                                                              tmp_path):
    alone = tmp_path / "alone"
    alone.mkdir()
    program = alone / "vantrel"
    shutil.copy2(vantrel_bin(), program)
    env = dict(tmp_env, DISPLAY=xvfb.display, GSETTINGS_BACKEND="memory", NO_AT_BRIDGE="1",
               HOME=str(tmp_path / "home"))
    env.pop("QV_BRIDGE_ONLY")
    started = BridgeProcess(env, env["QV_BRIDGE_LOG"], argv=[str(program)])
    try:
        started.wait_listening()
        said = (f"window: the window module cannot be loaded ({alone / 'vantrel-window.so'}: cannot open shared "
                "object file: No such file or directory) — no window or native dialog in this run; the bridge and "
                "the local services run as usual")
        assert "[bridge] " + said in started.stderr_lines()
        assert said in started.log_messages()
        assert request("GET", "/health").status == 200
        assert window_libraries(started.proc.pid) == []
    finally:
        started.stop()
