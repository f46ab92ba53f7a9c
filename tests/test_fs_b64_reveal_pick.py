"""Write from base64, reveal in the file manager and the folder chooser, through the real program."""
import base64
import os
import shutil
import subprocess
import sys
import threading
import time
import urllib.parse

import pytest

from desktop import start_x_server
from fs_harness import exact_json

# The shared bridge fixtures (conftest.py) start the program and the key-set stand-in.
try:
    from bridge_fixture import NOT_A_DIRECTORY, NOT_FOUND, ON_WINDOWS, canonical, program_path
except ImportError:
    pytestmark = pytest.mark.skip(reason="the shared bridge fixtures are not in this tree")

PICK_TITLE = "Choose a folder for this project's documents"


class Client:
    def __init__(self, bridge):
        self.bridge = bridge
        self.headers = bridge.auth(sub="user-1", project="p42", org="org-1")

    def post(self, path, body=None, headers="default", timeout=60):
        headers = self.headers if headers == "default" else headers
        return self.bridge.request("POST", path, headers=headers, json=body, timeout=timeout)

    def grant(self, root, scopes=("read", "write")):
        reply = self.post("/v1/grants", {"root": program_path(root), "scopes": list(scopes)})
        assert reply.status == 200, reply
        return reply.json()["grant_id"]


@pytest.fixture
def client(bridge):
    return Client(bridge)


# ---- write-b64 ----

def test_write_b64_writes_any_bytes(client, root):
    gid = client.grant(root)
    data = bytes(range(256)) * 3
    reply = client.post("/v1/fs/write-b64", {"grant": gid, "path": "new/deeper/f.bin",
                                             "b64": base64.b64encode(data).decode()})
    target = os.path.realpath(root) + "/new/deeper/f.bin"
    assert reply.status == 200, reply
    assert reply.header("content-type") == "application/json"
    assert reply.body == exact_json({"ok": True, "path": canonical(target)})
    assert open(target, "rb").read() == data

    # Replaced through a temporary sibling that does not stay behind.
    assert client.post("/v1/fs/write-b64", {"grant": gid, "path": "new/deeper/f.bin", "b64": "aGk="}).status == 200
    assert open(target, "rb").read() == b"hi"
    assert not [n for n in os.listdir(os.path.dirname(target)) if n.endswith(".qv-tmp")]

    # The empty text is the empty file.
    assert client.post("/v1/fs/write-b64", {"grant": gid, "path": "empty", "b64": ""}).status == 200
    assert os.path.getsize(root / "empty") == 0


@pytest.mark.parametrize("b64, message", [
    ("aGVs\nbG8=", "Invalid symbol 10, offset 4."),
    ("aGVs\r\nbG8=", "Invalid symbol 13, offset 4."),
    ("aGVs bG8=", "Invalid symbol 32, offset 4."),
    ("-_8=", "Invalid symbol 45, offset 0."),
    ("aGk_", "Invalid symbol 95, offset 3."),
    ("aGk", "Invalid padding"),
    ("aA", "Invalid padding"),
    ("aGk==", "Invalid symbol 61, offset 3."),
    ("aGl=", "Invalid last symbol 108, offset 2."),
    ("a", "Invalid input length: 1"),
])
def test_write_b64_refuses_non_canonical_base64(client, root, b64, message):
    gid = client.grant(root)
    reply = client.post("/v1/fs/write-b64", {"grant": gid, "path": "f.bin", "b64": b64})
    assert (reply.status, reply.text) == (400, "bad base64: " + message)
    assert reply.header("content-type") == "text/plain; charset=utf-8"
    assert not (root / "f.bin").exists()


def test_write_b64_refusals_come_in_order(client, root, tmp_path):
    read_only = client.grant(root, ["read"])
    gid = client.grant(root)
    # A body that cannot be decoded is refused before the bearer gate.
    assert client.post("/v1/fs/write-b64", {"grant": gid, "path": "x"}, headers={}).status == 422
    assert client.post("/v1/fs/write-b64", {"grant": gid, "path": "x", "b64": ""}, headers={}).text == \
        "missing bearer token"
    # The grant comes before the base64.
    reply = client.post("/v1/fs/write-b64", {"grant": read_only, "path": "x", "b64": "!!"})
    assert (reply.status, reply.text) == (403, "denied: ScopeNotGranted")
    reply = client.post("/v1/fs/write-b64", {"grant": gid, "path": "tool.exe", "b64": "!!"})
    assert (reply.status, reply.text) == (403, "denied: DangerousTarget")
    # A failed write is an I/O error reply with its own label.
    (root / "plain").write_text("x")
    reply = client.post("/v1/fs/write-b64", {"grant": gid, "path": "plain/inner", "b64": "aGk="})
    assert (reply.status, reply.text) == (500, "write-b64: " + NOT_A_DIRECTORY)


# ---- reveal ----

@pytest.fixture
def fake_file_manager(tmp_path):
    """An xdg-open on PATH that records its arguments, one file per start."""
    bin_dir = tmp_path / "fake-bin"
    bin_dir.mkdir()
    record = tmp_path / "reveals"
    record.mkdir()
    script = bin_dir / "xdg-open"
    script.write_text('#!/bin/sh\nprintf "%s\\n" "$#" "$@" > "' + str(record) + '/$$.tmp"\n'
                      'mv "' + str(record) + '/$$.tmp" "' + str(record) + '/$$"\n')
    script.chmod(0o755)
    return bin_dir, record


def wait_records(record, count, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        names = [n for n in os.listdir(record) if not n.endswith(".tmp")]
        if len(names) >= count:
            return sorted((record / n).read_text().splitlines() for n in names)
        time.sleep(0.02)
    raise AssertionError("xdg-open was not started")


def zombie_children(pid):
    zombies = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = open(f"/proc/{entry}/stat").read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if fields[0] == "Z" and int(fields[1]) == pid:
            zombies.append(int(entry))
    return zombies


# No session bus, so no file manager to ask for a selected item: the folder is opened.
NO_SESSION_BUS = {"DBUS_SESSION_BUS_ADDRESS": None, "XDG_RUNTIME_DIR": None}

# A launcher that a reveal must never run, written through the bridge like any other file.
LAUNCHER = "[Desktop Entry]\nType=Application\nName=x\nExec=sh -c 'touch ran'\n"


def test_reveal_opens_folders_and_never_the_file(start_bridge, jwks_server, fake_file_manager, root):
    bin_dir, record = fake_file_manager
    bridge = start_bridge(env={"PATH": f"{bin_dir}:/usr/bin:/bin", **NO_SESSION_BUS})
    client = Client(bridge)
    gid = client.grant(root, ["read", "write"])
    real_root = os.path.realpath(root)
    assert client.post("/v1/fs/write", {"grant": gid, "path": "x.desktop", "content": LAUNCHER}).status == 200
    (root / "sub").mkdir()

    reply = client.post("/v1/fs/reveal", {"grant": gid})
    assert reply.status == 200 and reply.body == exact_json({"ok": True, "path": canonical(real_root)})
    reply = client.post("/v1/fs/reveal", {"grant": gid, "path": "not/there yet.txt"})
    assert reply.json() == {"ok": True, "path": canonical(real_root + "/not/there yet.txt")}
    reply = client.post("/v1/fs/reveal", {"grant": gid, "path": "x.desktop"})
    assert reply.json() == {"ok": True, "path": canonical(real_root + "/x.desktop")}
    assert client.post("/v1/fs/reveal", {"grant": gid, "path": "sub"}).status == 200

    if not ON_WINDOWS:  # Windows reveals through explorer, which leaves no record here
        # Only folders, each named as a folder; the launcher's folder stands for the launcher.
        assert wait_records(record, 4) == sorted([["1", real_root + "/"], ["1", real_root + "/not/"],
                                                  ["1", real_root + "/"], ["1", real_root + "/sub/"]])
        # Nobody waits for the file manager, yet it leaves no zombie behind.
        deadline = time.monotonic() + 10
        while zombie_children(bridge.proc.pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert zombie_children(bridge.proc.pid) == []

    write_only = client.grant(root, ["write"])
    reply = client.post("/v1/fs/reveal", {"grant": write_only})
    assert (reply.status, reply.text) == (403, "denied: ScopeNotGranted")
    assert client.post("/v1/fs/reveal", {"grant": gid}, headers={}).status == 401


# A stand-in of a desktop file manager on the session bus: it takes the name and records every
# ShowItems call, one line per call.
FAKE_BUS_FILE_MANAGER = """
import sys
from gi.repository import Gio, GLib

INTERFACE = Gio.DBusNodeInfo.new_for_xml(\"\"\"<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface></node>\"\"\").interfaces[0]
address, record = sys.argv[1], sys.argv[2]
bus = Gio.DBusConnection.new_for_address_sync(
    address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)

def called(connection, sender, path, interface, method, parameters, invocation):
    with open(record, "a") as out:
        out.write(method + " " + " ".join(parameters.unpack()[0]) + "\\n")
    invocation.return_value(None)

bus.register_object("/org/freedesktop/FileManager1", INTERFACE, called)
bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
              GLib.Variant("(su)", ("org.freedesktop.FileManager1", 4)), None, 0, -1, None)
print("ready", flush=True)
GLib.MainLoop().run()
"""


@pytest.fixture
def session_bus(tmp_path):
    """A private session bus, with the session bus's policy but no services that it could start
    (a real file manager among them); yields its address."""
    if not shutil.which("dbus-daemon"):
        pytest.skip("dbus-daemon is needed for the session bus tests")
    config = tmp_path / "bus.conf"
    config.write_text(f"""<busconfig><type>session</type>
  <listen>unix:path={tmp_path / "bus"}</listen><auth>EXTERNAL</auth>
  <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
    <allow own="*"/></policy></busconfig>""")
    daemon = subprocess.Popen(["dbus-daemon", "--nofork", f"--config-file={config}", "--print-address=1"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    address = daemon.stdout.readline().strip()
    if not address:
        daemon.kill()
        pytest.skip("dbus-daemon did not start")
    yield address
    daemon.terminate()
    daemon.wait(timeout=10)


@pytest.mark.skipif(ON_WINDOWS, reason="the session bus is the Linux desktop's")
def test_reveal_asks_the_file_manager_on_the_session_bus(start_bridge, jwks_server, fake_file_manager,
                                                         session_bus, root, tmp_path):
    if subprocess.run([sys.executable, "-c", "from gi.repository import Gio"], capture_output=True).returncode:
        pytest.skip("PyGObject is needed for the stand-in file manager")
    bin_dir, record = fake_file_manager
    bridge = start_bridge(env={"PATH": f"{bin_dir}:/usr/bin:/bin", "DBUS_SESSION_BUS_ADDRESS": session_bus})
    client = Client(bridge)
    gid = client.grant(root, ["read", "write"])
    real_root = os.path.realpath(root)
    name = "a b,'\"%#.desktop"  # a name that a text form of the call would have to quote
    assert client.post("/v1/fs/write", {"grant": gid, "path": name, "content": LAUNCHER}).status == 200

    # A bus without a file manager on it: the folder is opened.
    assert client.post("/v1/fs/reveal", {"grant": gid, "path": name}).status == 200
    assert wait_records(record, 1) == [["1", real_root + "/"]]

    shown = tmp_path / "shown"
    manager = subprocess.Popen([sys.executable, "-c", FAKE_BUS_FILE_MANAGER, session_bus, str(shown)],
                               stdout=subprocess.PIPE, text=True)
    try:
        assert manager.stdout.readline().strip() == "ready"
        reply = client.post("/v1/fs/reveal", {"grant": gid, "path": name})
        assert reply.json() == {"ok": True, "path": canonical(real_root + "/" + name)}
        # Answered before the reply: the item, to be shown selected in its folder, as a file URI.
        method, uri = shown.read_text().rstrip("\n").split(" ")
        assert (method, uri[:8]) == ("ShowItems", "file:///")
        assert urllib.parse.unquote(uri[7:]) == real_root + "/" + name
        # A folder is still opened as a folder.
        assert client.post("/v1/fs/reveal", {"grant": gid}).status == 200
        assert wait_records(record, 2) == sorted([["1", real_root + "/"], ["1", real_root + "/"]])
        assert shown.read_text().count("\n") == 1
    finally:
        manager.kill()
        manager.wait(timeout=10)


def test_reveal_without_a_file_manager(start_bridge, jwks_server, tmp_path, root):
    empty = tmp_path / "empty-bin"
    empty.mkdir()
    bridge = start_bridge(env={"PATH": str(empty)})
    client = Client(bridge)
    gid = client.grant(root, ["read"])
    reply = client.post("/v1/fs/reveal", {"grant": gid, "path": "."})
    assert (reply.status, reply.text) == (500, "reveal failed: " + NOT_FOUND)


# ---- pick ----

def test_pick_without_a_display_answers_null(client):
    # The fixtures' environment names no display: nothing opens, and no grant is needed.
    reply = client.post("/v1/fs/pick")
    assert reply.status == 200 and reply.body == b'{"path":null}'
    assert client.post("/v1/fs/pick", headers={}).text == "missing bearer token"


@pytest.fixture
def xvfb():
    if not shutil.which("Xvfb") or not shutil.which("xdotool"):
        pytest.skip("Xvfb and xdotool are needed for the chooser tests")
    server = start_x_server()
    if server is None:
        pytest.skip("Xvfb did not start")
    yield server
    server.stop()


class Desktop:
    def __init__(self, display):
        self.env = dict(os.environ, DISPLAY=display)

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True, timeout=30)

    def choosers(self):
        # Only mapped windows: a chooser just closed may linger unmapped for a moment.
        return self.xdotool("search", "--onlyvisible", "--name", PICK_TITLE).stdout.split()

    def wait_chooser(self, timeout=60, other_than=None):
        """The one open chooser's window (a new one when `other_than` names the last)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = [w for w in self.choosers() if w != other_than]
            if found:
                time.sleep(0.3)  # let it finish mapping before keys go to it
                found = self.choosers()
                assert len(found) == 1 and found[0] != other_than, f"choosers open: {found}"
                return found[0]
            time.sleep(0.05)
        raise AssertionError("the folder chooser did not appear")

    def wait_gone(self, timeout=10):
        deadline = time.monotonic() + timeout
        while self.choosers() and time.monotonic() < deadline:
            time.sleep(0.05)
        return not self.choosers()


def pick_async(client):
    result = {}

    def run():
        result["reply"] = client.post("/v1/fs/pick", timeout=120)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread, result


@pytest.fixture
def desktop_bridge(start_bridge, jwks_server, xvfb):
    # GSETTINGS_BACKEND=memory: the chooser's settings need no session bus here.
    bridge = start_bridge(env={"DISPLAY": xvfb.display, "GSETTINGS_BACKEND": "memory"})
    return Client(bridge), Desktop(xvfb.display)


def test_pick_cancelled_and_chosen_under_xvfb(desktop_bridge, tmp_path):
    client, desktop = desktop_bridge
    thread, result = pick_async(client)
    window = desktop.wait_chooser()
    desktop.xdotool("windowfocus", "--sync", window, "key", "Escape")
    thread.join(60)
    assert result["reply"].status == 200 and result["reply"].body == b'{"path":null}'
    assert desktop.wait_gone()

    chosen = tmp_path / "chosen folder"
    chosen.mkdir()
    thread, result = pick_async(client)
    window = desktop.wait_chooser()
    # A leading "/" opens the location entry; let it settle before the rest of the path: under
    # load, keys that arrive before the entry exists are lost.
    desktop.xdotool("windowfocus", "--sync", window, "type", "/")
    time.sleep(1.0)
    desktop.xdotool("type", "--delay", "30", str(chosen)[1:] + "/")
    time.sleep(0.5)
    for _ in range(5):
        desktop.xdotool("key", "Return")
        thread.join(2)
        if not thread.is_alive():
            break
    assert result["reply"].json() == {"path": str(chosen)}


def test_one_chooser_at_a_time(desktop_bridge):
    client, desktop = desktop_bridge
    first, first_result = pick_async(client)
    desktop.wait_chooser()
    second, second_result = pick_async(client)
    time.sleep(1.0)
    # The second request waits for the first chooser to be answered.
    assert len(desktop.choosers()) == 1 and second.is_alive()
    window = None
    for thread in (first, second):
        window = desktop.wait_chooser(other_than=window)
        desktop.xdotool("windowfocus", "--sync", window, "key", "Escape")
        thread.join(60)
        assert not thread.is_alive()
    assert desktop.wait_gone(), "a chooser stayed open"
    assert first_result["reply"].json() == {"path": None}
    assert second_result["reply"].json() == {"path": None}


def test_bridge_outlives_its_display(start_bridge, jwks_server, xvfb):
    bridge = start_bridge(env={"DISPLAY": xvfb.display, "GSETTINGS_BACKEND": "memory"})
    client, desktop = Client(bridge), Desktop(xvfb.display)
    thread, result = pick_async(client)
    desktop.wait_chooser()
    # The X server goes away (a log-out, say) while the chooser is open.
    xvfb.process.kill()
    xvfb.process.wait(timeout=10)
    thread.join(30)
    assert result["reply"].json() == {"path": None}
    assert bridge.proc.poll() is None
    assert bridge.request("GET", "/health").status == 200
    assert client.post("/v1/fs/pick", timeout=30).json() == {"path": None}
