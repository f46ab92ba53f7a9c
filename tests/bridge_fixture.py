"""Shared helpers for the end-to-end tests: the real `vantrel` binary in bridge-only mode, a
key-set stand-in with its own key on 127.0.0.1:8000, tokens, and plain HTTP helpers.

Each tests/test_*.py file runs in a network namespace of its own (tests/run_e2e), so the fixed
ports 47615, 8000 and 8752 are free for it. The fixtures live in conftest.py; typical use:

    def test_health(bridge):                       # bridge started, keys loaded from the stand-in
        r = bridge.request("GET", "/health")
        assert r.status == 200 and r.json()["app"] == "Vantrel"

    def test_gated(bridge):
        token = bridge.token(sub="u1", project="p1", org="o1", ttl=600)
        r = bridge.request("POST", "/v1/grants", json={"root": "/tmp", "scopes": ["read"]},
                           headers={"Authorization": "Bearer " + token})

    def test_custom(start_bridge, jwks_server, tmp_env):
        b = start_bridge(env={"BRIDGE_JWKS_URLS": ""})          # no keys: gated routes 503
        b = start_bridge(bridge_only=False, wait=False)          # windowed (headless)
        code = b.wait_exit()                                     # for start-up refusals
        assert "listening on" in b.log_text() and "..." in b.stderr_text()

The same files drive the Windows build under Wine: VANTREL_BIN names vantrel.exe and
VANTREL_WINE the Wine loader that runs it (windows.py prepares a Wine prefix of the file's own).
`program_path` turns a path of this machine into the one the program is given and reports
(drive Z: is this machine's root), `local_path` the other way; `ON_WINDOWS` tells which run this is.

`tmp_env` is the per-test environment (a private LOCALAPPDATA, QV_BRIDGE_LOG, QV_SIDECAR_LOG,
XDG_STATE_HOME, BRIDGE_JWKS_URLS pointing at the stand-in); `start_bridge(env=...)` overrides or, with the value
None, removes single variables. `bridge.request` takes `json=` (sent with application/json),
`body=` bytes, `headers=` and `host=` (None sends no Host header) and returns a Reply with
.status, .headers (list of pairs), .header(name), .body, .text and .json().
"""
import http.client
import json as jsonlib
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

SOURCE_DIR = Path(os.environ.get("VANTREL_SOURCE_DIR", Path(__file__).resolve().parent.parent))
sys.path.insert(0, str(SOURCE_DIR / "tools"))

from hosted_standin import JwksServer, KeyPair, mint_token  # noqa: E402

BRIDGE_PORT = 47615
STANDIN_PORT = 8000
JWKS_URL = f"http://127.0.0.1:{STANDIN_PORT}/api/auth/bridge/jwks"
CORS_HEADERS = [
    "access-control-allow-origin",
    "vary",
    "access-control-allow-methods",
    "access-control-allow-headers",
    "access-control-allow-private-network",
    "access-control-max-age",
]


def _version_from_build_files() -> str:
    match = re.search(r"project\(vantrel VERSION ([0-9.]+)", (SOURCE_DIR / "CMakeLists.txt").read_text())
    return match.group(1)


# The program's version as the build gives it (ctest passes it; run by hand, the build files).
VERSION = os.environ.get("VANTREL_VERSION") or _version_from_build_files()


# The Wine loader that runs the Windows build; unset, the program is a native one.
WINE = os.environ.get("VANTREL_WINE") or None
ON_WINDOWS = WINE is not None

# Variables of the program's environment that hold paths: the Windows program gets them in its
# own form. The tests keep this machine's form, which they open and compare.
PATH_VARIABLES = ("LOCALAPPDATA", "QV_BRIDGE_LOG", "QV_SIDECAR_LOG")


def program_path(path) -> str:
    """A path of this machine as the program names it: under Wine, drive Z: with backslashes."""
    text = str(path)
    if not ON_WINDOWS:
        return text
    return "Z:" + text.replace("/", "\\")


def local_path(text: str) -> str:
    """A path the program reported (its long \\\\?\\ form included), as this machine names it."""
    if not ON_WINDOWS:
        return text
    if text.startswith("\\\\?\\"):
        text = text[4:]
    if text[:2].upper() == "Z:":
        text = text[2:]
    return text.replace("\\", "/")


def os_error(posix: str, windows: str) -> str:
    """An OS error as the program words it: `posix` from Linux, `windows` from the Windows build
    (its own code, and the text Wine has for it)."""
    return windows if ON_WINDOWS else posix


# The OS errors the file tests meet most, as each build words them.
NOT_FOUND = os_error("No such file or directory (os error 2)", "File not found. (os error 2)")
NOT_A_DIRECTORY = os_error("Not a directory (os error 20)", "Directory name invalid. (os error 267)")
# Windows says "access denied" of a folder opened as a file; the program reports it with the
# system's code for an operation a folder does not support, for which Wine has no text.
IS_A_DIRECTORY = os_error("Is a directory (os error 21)", "Unknown error (os error 336)")


def canonical(path) -> str:
    """A path as the program reports it once resolved: the real path, under Wine in the long
    \\\\?\\ form."""
    real = os.path.realpath(path)
    return "\\\\?\\" + program_path(real) if ON_WINDOWS else real


def program_argv(*args) -> list:
    """The command that runs the program with the given arguments."""
    return ([WINE] if WINE else []) + [vantrel_bin(), *args]


def program_env(env: dict) -> dict:
    """The environment as the program gets it: paths in its own form."""
    if not ON_WINDOWS:
        return env
    return {k: program_path(v) if k in PATH_VARIABLES and v else v for k, v in env.items()}


def vantrel_bin() -> str:
    path = os.environ.get("VANTREL_BIN") or str(SOURCE_DIR / "build" / "vantrel")
    if not os.path.exists(path):
        raise RuntimeError(f"vantrel binary not found at {path}; build first or set VANTREL_BIN")
    return path


# The modules that the program loads from its own folder when a run needs them (the window's,
# the session bus's).
PROGRAM_MODULES = ("vantrel-window.so", "vantrel-bus.so")


def install_program(folder) -> Path:
    """Copies the program into `folder` as `vantrel`, with the modules built beside it; the
    copy's path."""
    folder = Path(folder)
    shutil.copy2(vantrel_bin(), folder / "vantrel")
    for module in PROGRAM_MODULES:
        built = Path(vantrel_bin()).parent / module
        if built.exists():
            shutil.copy2(built, folder / module)
    return folder / "vantrel"


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    @property
    def text(self):
        return self.body.decode("utf-8", "replace")

    def json(self):
        return jsonlib.loads(self.body)

    def __repr__(self):
        return f"Reply({self.status}, {self.headers!r}, {self.body[:200]!r})"


def request(method, path, headers=None, body=None, json=None, host="127.0.0.1", port=BRIDGE_PORT, timeout=30):
    """One request on a fresh connection. `host` is the Host header (None: no Host header)."""
    headers = dict(headers or {})
    if json is not None:
        body = jsonlib.dumps(json).encode()
        headers.setdefault("Content-Type", "application/json")
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        if host is not None:
            conn.putheader("Host", host)
        for k, v in headers.items():
            conn.putheader(k, v)
        if body is not None and not any(k.lower() in ("content-length", "transfer-encoding") for k in headers):
            conn.putheader("Content-Length", str(len(body)))
        conn.endheaders(body)
        resp = conn.getresponse()
        data = resp.read()
        return Reply(resp.status, resp.getheaders(), data)
    finally:
        conn.close()


def raw_exchange(data: bytes, port=BRIDGE_PORT, timeout=5.0) -> bytes:
    """Sends raw bytes, then reads until the server closes the connection (or the timeout)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        chunks = []
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                chunks.append(chunk)
        except socket.timeout:
            pass
        return b"".join(chunks)


def small_window_get(target: str, token: str, window: int, timeout=None, close=False) -> socket.socket:
    """A connection with a fixed receive buffer of `window` bytes that has sent a GET of `target`
    with the token: what it takes in stays far below a large reply until the test reads."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, window)
    s.settimeout(timeout)
    s.connect(("127.0.0.1", BRIDGE_PORT))
    ending = "Connection: close\r\n\r\n" if close else "\r\n"
    s.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {token}\r\n{ending}".encode())
    return s


def rss_kib(pid, field) -> int:
    """A memory figure of a process from /proc (VmRSS, VmHWM…), in KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"{field} not found")


def port_open(port, host="127.0.0.1") -> bool:
    try:
        with socket.create_connection((host, port), timeout=0.2):
            return True
    except OSError:
        return False


class BridgeProcess:
    """A running (or finished) vantrel process with its standard error collected."""

    def __init__(self, env, log_path, argv=None):
        """`argv`: the command that runs the program (default: the built binary itself)."""
        self.env = env
        self.log_path = Path(log_path)
        self._lines = []
        self._cond = threading.Condition()
        self.proc = subprocess.Popen(argv or program_argv(), env=program_env(env), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self._reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._reader.start()
        self.url = f"http://127.0.0.1:{BRIDGE_PORT}"
        self.keys = []

    def _read_stderr(self):
        for raw in self.proc.stderr:
            with self._cond:
                self._lines.append(raw.decode("utf-8", "replace"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def stderr_text(self) -> str:
        with self._cond:
            return "".join(self._lines)

    def stderr_lines(self):
        return self.stderr_text().splitlines()

    def log_text(self) -> str:
        try:
            return self.log_path.read_text("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def log_messages(self):
        """The log's messages without their time stamps."""
        return [line.split(" ", 1)[1] if " " in line else line for line in self.log_text().splitlines()]

    def wait_for_stderr(self, needle, timeout=20.0) -> bool:
        deadline = time.monotonic() + timeout
        with self._cond:
            while needle not in "".join(self._lines):
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._reader.is_alive()):
                    return needle in "".join(self._lines)
                self._cond.wait(min(left, 0.1))
            return True

    def wait_listening(self, timeout=20.0):
        if not self.wait_for_stderr("listening on http://127.0.0.1:47615", timeout):
            raise AssertionError(f"bridge did not start listening; stderr:\n{self.stderr_text()}")
        # The log file gets each line just after its echo on standard error.
        deadline = time.monotonic() + 5
        while "listening on http://" not in self.log_text() and time.monotonic() < deadline:
            time.sleep(0.01)

    def wait_exit(self, timeout=20.0) -> int:
        code = self.proc.wait(timeout=timeout)
        self._reader.join(timeout=5)
        return code

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5)
        self._reader.join(timeout=5)

    def request(self, method, path, **kwargs) -> Reply:
        return request(method, path, **kwargs)

    def token(self, sub="dev-user", project="dev-project", org="dev-org", ttl=3600, key=None, **kwargs) -> str:
        key = key or (self.keys[0] if self.keys else None)
        if key is None:
            raise RuntimeError("this bridge was started without a stand-in key")
        return mint_token(key, sub=sub, project=project, org=org, ttl=ttl, **kwargs)

    def auth(self, **kwargs) -> dict:
        return {"Authorization": "Bearer " + self.token(**kwargs)}


def base_env(tmp_path: Path) -> dict:
    env = {k: v for k, v in os.environ.items()
           if not (k.startswith("QV_") or k.startswith("BRIDGE_JWKS") or k in ("LOCALAPPDATA", "DISPLAY",
                                                                              "WAYLAND_DISPLAY"))}
    env.update({
        "LOCALAPPDATA": str(tmp_path / "localappdata"),
        "QV_BRIDGE_LOG": str(tmp_path / "bridge.log"),
        "QV_SIDECAR_LOG": str(tmp_path / "sidecar.log"),
        "BRIDGE_JWKS_URLS": JWKS_URL,
        "QV_BRIDGE_ONLY": "1",
        # A development build also reads the stand-in's key set in the state folder: the test's
        # own, never the key set of a stand-in that the user runs.
        "XDG_STATE_HOME": str(tmp_path / "state"),
    })
    return env
