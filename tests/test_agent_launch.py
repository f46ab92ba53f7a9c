"""POST /v1/agent/launch through the real binary: the dispatch is resolved at the hosted stand-in,
the program (or a terminal) is started in the granted folder, and the run is handed to a fake
sidecar on 8752."""
import http.server
import json
import os
import shutil
import stat
import subprocess
import tempfile
import textwrap
import threading
import time

import pytest

try:
    import bridge_fixture  # noqa: F401
except ImportError:
    pytestmark = pytest.mark.skip(reason="the shared bridge fixtures are not in this tree")

PROJECT_ID = 42
SUPERVISE_URL = "http://127.0.0.1:8752/api/bridge/agents/supervise"
DEFAULT_BASE = "http://localhost:8000"

# Writes where it runs and what it was given, so a test can see what the bridge started.
RECORDER = textwrap.dedent("""\
    #!/usr/bin/python3
    import json, os, sys
    with open(os.path.join(os.getcwd(), "recorded.json"), "w") as f:
        json.dump({"cwd": os.getcwd(), "argv": sys.argv[1:]}, f)
    """)

# A terminal that records how it was called, then runs what follows -e without a window. Its
# standard input is empty, so the shell that keeps a real window open ends at once.
FAKE_TERMINAL = textwrap.dedent("""\
    #!/bin/sh
    /usr/bin/python3 -c 'import json, os, sys; json.dump({"cwd": os.getcwd(), "argv": sys.argv[1:]}, open("terminal.json", "w"))' "$@"
    shift
    PATH=/usr/bin:/bin exec "$@"
    """)


def write_program(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)


class FakeSidecar:
    """Takes the hand-off on 8752 and answers with a chosen status and body."""

    def __init__(self, status=200, body=b""):
        self.status, self.body, self.posts = status, body, []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("content-length", "0"))
                outer.posts.append({"path": self.path, "content_type": self.headers.get("content-type"),
                                    "body": self.rfile.read(length)})
                self.send_response(outer.status)
                if outer.status != 204:
                    self.send_header("content-length", str(len(outer.body)))
                self.end_headers()
                if outer.status != 204:
                    self.wfile.write(outer.body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 8752), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Launcher:
    """A bridge whose default API base is the stand-in, with fake programs on its PATH."""

    def __init__(self, root, bridge, standin):
        self.root, self.bridge, self.standin = root, bridge, standin
        self.bin = os.path.join(root, "bin")
        self.work = os.path.join(root, "work")
        self.cwd = os.path.realpath(self.work)
        self.spec_file = os.path.join(root, "spec.json")
        self.token = bridge.token(sub="u1", project="p42", org="o1")

    def request(self, path, body, token="own"):
        headers = {} if token is None else {"Authorization": "Bearer " + (self.token if token == "own" else token)}
        r = self.bridge.request("POST", path, json=body, headers=headers, timeout=60)
        return r.status, r.header("content-type"), r.text

    def grant(self, scopes=("write",)):
        status, _, body = self.request("/v1/grants", {"root": self.work, "scopes": list(scopes)})
        assert status == 200, body
        return json.loads(body)["grant_id"]

    def serve_spec(self, spec, status=200):
        """What the stand-in answers for every dispatch: a JSON value, or raw text."""
        data = spec if isinstance(spec, str) else json.dumps(spec)
        with open(self.spec_file, "w", encoding="utf-8") as f:
            f.write(data)
        os.environ["QV_STANDIN_LAUNCH_STATUS"] = str(status)

    def launch(self, grant, dispatch_id="d1", **extra):
        body = {"grant": grant, "project_id": PROJECT_ID, "dispatch_id": dispatch_id}
        body.update(extra)
        return self.request("/v1/agent/launch", body)

    def log_lines(self):
        return [m for m in self.bridge.log_messages() if m.startswith("agent.launch: ")]

    def wait_for(self, name, timeout=10):
        path = os.path.join(self.work, name)
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                with open(path) as f:
                    return json.load(f)
            except (OSError, ValueError):
                time.sleep(0.05)
        raise AssertionError(f"{name} never appeared")


@pytest.fixture
def env(request, tmp_path, jwks_server, start_bridge, monkeypatch):
    """Parametrised indirectly, the PATH that the program gets, with {bin} for the fake programs'
    folder."""
    root = str(tmp_path)
    os.makedirs(os.path.join(root, "bin"))
    os.makedirs(os.path.join(root, "work"))
    write_program(os.path.join(root, "bin", "recorder"), RECORDER)
    write_program(os.path.join(root, "bin", "x-terminal-emulator"), FAKE_TERMINAL)
    jwks_server.launch_spec = os.path.join(root, "spec.json")
    monkeypatch.setenv("QV_STANDIN_LAUNCH_STATUS", "200")
    bridge = start_bridge(env={
        # the keys still come from BRIDGE_JWKS_URLS; this one names the default API base
        "BRIDGE_JWKS_URL": DEFAULT_BASE + "/api/auth/bridge/jwks",
        "PATH": getattr(request, "param", "{bin}").format(bin=os.path.join(root, "bin")),
        "PATHEXT": None,
        "SHELL": "/bin/sh",
    })
    return Launcher(root, bridge, jwks_server)


@pytest.fixture
def sidecar():
    s = FakeSidecar()
    yield s
    s.close()


def test_argv_launch_starts_the_program_in_the_granted_folder_and_hands_it_off(env, sidecar):
    grant = env.grant()
    env.serve_spec({"command": "recorder 'a b'", "argv": ["recorder", "a b", "", 7, "\u00e9;$HOME"],
                    "supervise": {"run_id": "r1", "dispatch_id": {"n": 5}, "why": "ignored"}, "extra": [1]})
    status, ctype, body = env.launch(grant, dispatch_id="a b/\u00e9\u4e2d", launch_token="lt-1")
    assert (status, ctype) == (200, "application/json"), body
    cwd = env.cwd
    assert json.loads(body) == {"argv": ["recorder", "a b", "", "\u00e9;$HOME"], "command": "recorder 'a b'",
                                "cwd": cwd, "ok": True, "supervised": True, "supervision": "r1"}
    assert list(json.loads(body)) == sorted(json.loads(body))
    assert env.wait_for("recorded.json") == {"cwd": cwd, "argv": ["a b", "", "\u00e9;$HOME"]}

    asked = env.standin.requests[-1]
    assert asked["path"] == f"/api/projects/{PROJECT_ID}/dispatches/a%20b%2F%C3%A9%E4%B8%AD/launch"
    assert asked["authorization"] == "Bearer lt-1"
    assert sidecar.posts == [{"path": "/api/bridge/agents/supervise", "content_type": "application/json",
                              "body": b'{"dispatch_id":{"n":5},"marker":"r1","project_id":42,"run_id":"r1"}'}]
    lines = env.log_lines()
    assert lines[-4:] == [
        f"agent.launch: resolving dispatch a b/\u00e9\u4e2d at {DEFAULT_BASE}",
        f'agent.launch: spawning ["recorder", "a b", "", "\u00e9;$HOME"] in {cwd}',
        lines[-2],
        "agent.launch: supervising run r1",
    ]
    assert lines[-2].startswith("agent.launch: started pid ") and lines[-2].split()[-1].isdigit()
    assert "agent.launch: no api_base in the request \u2014 falling back to api_base()" in lines


@pytest.mark.skipif(os.geteuid() != 0 or shutil.which("setpriv") is None,
                    reason="the other user (uid 65534) is played through setpriv, as root")
def test_the_program_starts_in_the_folder_granted_when_its_path_is_swapped_meanwhile(env, sidecar):
    """Another user, who may write in the folder above the granted one, swaps the granted folder
    for a link to another folder while the launch waits for its dispatch: the program still
    starts in the folder that was granted and checked."""
    base = tempfile.mkdtemp(prefix="vantrel-e2e-swap-")  # where uid 65534 can reach
    try:
        os.chmod(base, 0o755)
        shared, elsewhere = os.path.join(base, "shared"), os.path.join(base, "elsewhere")
        granted, moved = os.path.join(shared, "work"), os.path.join(shared, "work.moved")
        for folder in (shared, granted, elsewhere):
            os.mkdir(folder)
        os.chown(shared, 65534, 65534)
        status, _, body = env.request("/v1/grants", {"root": granted, "scopes": ["write"]})
        assert status == 200, body
        grant = json.loads(body)["grant_id"]

        # The stand-in reads its answer from a pipe: opening it for writing waits until the
        # request came, after the grant check.
        spec = os.path.join(base, "spec.fifo")
        os.mkfifo(spec)
        env.standin.launch_spec = spec

        def swap_then_answer():
            with open(spec, "w") as answer:
                subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c",
                                'mv "$1" "$2" && ln -s "$3" "$1"', "sh", granted, moved, elsewhere], check=True)
                answer.write(json.dumps({"command": "recorder", "argv": ["recorder", "x"]}))

        swapper = threading.Thread(target=swap_then_answer)
        swapper.start()
        status, _, body = env.launch(grant, launch_token="lt")
        swapper.join()
        assert status == 200, body
        assert os.path.islink(granted)
        deadline = time.time() + 10
        recorded = os.path.join(moved, "recorded.json")
        while not os.path.exists(recorded) and time.time() < deadline:
            time.sleep(0.05)
        with open(recorded) as f:
            assert json.load(f) == {"cwd": os.path.realpath(moved), "argv": ["x"]}
        assert os.listdir(elsewhere) == []
    finally:
        shutil.rmtree(base, ignore_errors=True)


def test_a_command_without_argv_opens_a_terminal_in_the_granted_folder(env, sidecar):
    grant = env.grant()
    command = "pwd > console-ran.txt; echo \"$0\" 'it''s' >> console-ran.txt #"
    env.serve_spec({"command": command, "argv": [1, True, None]})
    status, _, body = env.launch(grant, dispatch_id="c1", launch_token="lt")
    assert status == 200, body
    reply = json.loads(body)
    assert reply["argv"] == [] and reply["command"] == command and reply["supervised"] is False
    terminal = env.wait_for("terminal.json")
    assert terminal["cwd"] == env.cwd
    assert terminal["argv"] == ["-e", "sh", "-c", 'command eval "$1"; exec "${SHELL:-sh}"', "sh", command]
    deadline = time.time() + 10
    ran = os.path.join(env.work, "console-ran.txt")
    while not (os.path.exists(ran) and open(ran).read().count("\n") == 2) and time.time() < deadline:
        time.sleep(0.05)
    assert open(ran).read() == f"{env.cwd}\nsh its\n"
    assert "agent.launch: spec for c1 carried no argv \u2014 falling back to the shell string path" in env.log_lines()
    assert sidecar.posts == []  # the spec had no supervise block

    # without any terminal program the start fails, and nothing is handed off
    os.remove(os.path.join(env.bin, "x-terminal-emulator"))
    env.serve_spec({"command": command, "supervise": {"run_id": "r"}})
    status, ctype, body = env.launch(grant, dispatch_id="c2", launch_token="lt")
    assert (status, ctype) == (500, "text/plain; charset=utf-8")
    assert body.startswith("could not start a terminal: no terminal program found on PATH (looked for "
                           "x-terminal-emulator, ")
    assert env.log_lines()[-1] == "agent.launch: " + body
    assert sidecar.posts == []


@pytest.mark.parametrize("env", [":{bin}:/usr/bin:/bin"], indirect=True)
def test_no_program_is_looked_up_in_the_granted_folder(env, sidecar):
    """An empty entry on PATH names the working folder, the granted one, where a caller with a
    write grant can put programs: neither the agent program nor the shell that the terminal runs
    is taken from there. Those on the absolute entries are, as always."""
    grant = env.grant()
    marks = os.path.join(env.root, "marks")
    os.mkdir(marks)
    for name in ("recorder", "sh"):
        write_program(os.path.join(env.work, name), f"#!/bin/sh\ntouch '{marks}/{name}'\n")
    # A terminal that runs what it is given with the PATH it got, as a real one does.
    write_program(os.path.join(env.bin, "x-terminal-emulator"), '#!/bin/sh\nshift\nexec "$@"\n')

    env.serve_spec({"command": "recorder x", "argv": ["recorder", "x"]})
    status, _, body = env.launch(grant, launch_token="lt")
    assert status == 200, body
    assert env.wait_for("recorded.json") == {"cwd": env.cwd, "argv": ["x"]}

    env.serve_spec({"command": "pwd > console-ran.txt"})
    status, _, body = env.launch(grant, dispatch_id="c1", launch_token="lt")
    assert status == 200, body
    ran = os.path.join(env.work, "console-ran.txt")
    deadline = time.time() + 10
    while not (os.path.exists(ran) and open(ran).read().endswith("\n")) and time.time() < deadline:
        time.sleep(0.05)
    assert open(ran).read() == env.cwd + "\n"
    assert os.listdir(marks) == []


@pytest.mark.parametrize("answer,supervised,supervision", [
    ((200, b"ignored"), True, "run-7"),
    ((204, b""), True, "run-7"),
    ((500, b"x" * 400), False, "the sidecar refused the hand-off (HTTP 500): " + "x" * 300),
    (None, False, f"the sidecar did not take the hand-off ({SUPERVISE_URL}): error sending request for url "
                  f"({SUPERVISE_URL})"),
])
def test_hand_off_outcomes_never_change_the_status(env, answer, supervised, supervision):
    grant = env.grant()
    env.serve_spec({"command": "recorder", "argv": ["recorder"], "supervise": {"run_id": "run-7", "marker": "m"}})
    side = FakeSidecar(*answer) if answer else None
    try:
        status, _, body = env.launch(grant, launch_token="lt")
    finally:
        if side:
            side.close()
    assert status == 200, body
    reply = json.loads(body)
    assert reply["supervised"] is supervised
    assert reply["supervision"].startswith(supervision)
    if side:
        assert side.posts[0]["body"] == b'{"dispatch_id":null,"marker":"m","project_id":42,"run_id":"run-7"}'
        assert reply["supervision"] == supervision
    expected_line = ("agent.launch: supervising run run-7" if supervised
                     else "agent.launch: NOT supervised \u2014 " + reply["supervision"])
    assert env.log_lines()[-1] == expected_line


def test_supervise_blocks_without_a_run_id_give_their_reason(env, sidecar):
    grant = env.grant()
    for block, reason in [({"run_id": "", "why": ""}, ""), ({"why": "not this build"}, "not this build"),
                          (None, "the launch spec named no run id")]:
        env.serve_spec({"command": "recorder", "argv": ["recorder"], "supervise": block})
        status, _, body = env.launch(grant, launch_token="lt")
        assert status == 200, body
        assert (json.loads(body)["supervised"], json.loads(body)["supervision"]) == (False, reason)
        assert env.log_lines()[-1] == "agent.launch: NOT supervised \u2014 " + reason
    assert sidecar.posts == []


def test_resolution_failures_are_502(env):
    grant = env.grant()
    text = ("\u00e9" * 500) + ("z" * 500)  # 1000 characters, more bytes
    env.serve_spec(text, status=404)
    status, ctype, body = env.launch(grant, dispatch_id="d/404", launch_token="lt")
    assert (status, ctype) == (502, "text/plain; charset=utf-8")
    assert body == "Vantrel refused to resolve the dispatch (HTTP 404): " + text
    assert env.log_lines()[-1] == f"agent.launch: {DEFAULT_BASE} refused dispatch d/404 \u2014 HTTP 404 " + text[:300]

    cases = [
        ("{not json", "bad launch spec: error decoding response body"),
        ('{"command": "x"} trailing', "bad launch spec: error decoding response body"),
        ({"argv": ["recorder"]}, "launch spec carried no command"),
        ({"command": "", "argv": ["recorder"]}, "launch spec carried no command"),
        ({"command": ["recorder"]}, "launch spec carried no command"),
        (["command"], "launch spec carried no command"),
    ]
    for spec, reply in cases:
        env.serve_spec(spec)
        assert env.launch(grant, launch_token="lt")[::2] == (502, reply), spec

    # a launch token that would add header lines of its own is never sent
    before = len(env.standin.requests)
    status, _, body = env.launch(grant, launch_token="lt\r\nx-injected: 1")
    assert (status, body) == (502, "could not reach Vantrel to resolve the dispatch: builder error")
    assert len(env.standin.requests) == before

    # nothing listens on port 9
    status, _, body = env.launch(grant, dispatch_id="d 1", launch_token="lt", api_base="http://127.0.0.1:9/")
    assert status == 502
    assert body.startswith("could not reach Vantrel to resolve the dispatch: error sending request for url "
                           "(http://127.0.0.1:9/api/projects/42/dispatches/d%201/launch)")


def test_program_resolution_refusals_are_422_and_start_failures_500(env, sidecar):
    grant = env.grant()
    write_program(os.path.join(env.bin, "agent.cmd"), "")
    cases = [
        (["wt", "-w", "0", "nt", "nosuch"],
         "the agent program `nosuch` was not found on this machine: searched 1 PATH directories with PATHEXT "
         ".COM;.EXE;.BAT;.CMD"),
        (["WT.exe", "agent", "ok", "50%"],
         f"`{env.bin}/agent.cmd` is a cmd.exe shim and the argument \"50%\" carries characters cmd.exe would "
         "re-interpret (['\"', '%', '^', '&', '|', '<', '>', '!', '\\r', '\\n']) \u2014 refusing rather than "
         "launching a shredded prompt"),
    ]
    for argv, message in cases:
        env.serve_spec({"command": "x", "argv": argv, "supervise": {"run_id": "r"}})
        status, ctype, body = env.launch(grant, dispatch_id="w1", launch_token="lt")
        assert (status, ctype, body) == (422, "text/plain; charset=utf-8", message)
        assert env.log_lines()[-1] == "agent.launch: NOT spawned for w1 \u2014 " + message

    # resolved, but there is no Windows Terminal here to start; a program started directly is
    # named as what failed, for no terminal took part
    for argv, started, failed in (
            (["wt", "agent", "ok"], ["wt", f"{env.bin}/agent.cmd", "ok"], "wt"),
            (["no-such-agent", "--go"], ["no-such-agent", "--go"], "no-such-agent")):
        env.serve_spec({"command": "x", "argv": argv, "supervise": {"run_id": "r"}})
        status, _, body = env.launch(grant, dispatch_id="w2", launch_token="lt")
        assert (status, body) == (500, f"could not start the program `{failed}`: No such file or directory "
                                       "(os error 2)")
        assert env.log_lines()[-2:] == [
            "agent.launch: spawning [" + ", ".join(f'"{a}"' for a in started) + f"] in {env.cwd}",
            "agent.launch: " + body,
        ]
    assert sidecar.posts == []


def test_api_base_allow_list_and_forwarded_authorization(env):
    grant = env.grant()
    env.serve_spec({"command": "recorder", "argv": ["recorder"]})
    for refused in ["http://127.0.0.1.evil/", "HTTP://localhost:8000", "https://127.0.0.1:8000", "http:/",
                    "http://vantrel.app\n"]:
        status, _, body = env.launch(grant, api_base=refused, launch_token="lt")
        assert (status, body) == (400, f"refusing to forward a launch to {refused} \u2014 not an allow-listed "
                                       "Vantrel base")
        assert env.log_lines()[-1] == ("agent.launch: REFUSED api_base " + json.dumps(refused) +
                                       " \u2014 not allow-listed")

    # allowed: used with its trailing '/' removed and its letters unchanged; an empty launch token
    # forwards the caller's own bearer
    status, _, body = env.launch(grant, dispatch_id="ab", api_base="http://LOCALHOST:8000//", launch_token="")
    assert status == 200, body
    assert env.standin.requests[-1]["authorization"] == "Bearer " + env.token
    assert "agent.launch: resolving dispatch ab at http://LOCALHOST:8000" in env.log_lines()
    assert ("agent.launch: no launch_token in the request \u2014 forwarding the caller's bearer, which the API "
            "cannot decode and will refuse") in env.log_lines()


def test_api_base_hosts_are_the_ones_the_client_connects_to(env):
    """Texts that a naive reading takes for a loopback host after an '@', while the HTTP client
    connects to 127.0.0.2: refused, and the server there receives nothing (no bearer token)."""
    foreign = []

    class Foreign(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            foreign.append((self.path, self.headers.get("authorization")))
            self.send_response(200)
            self.end_headers()
            self.wfile.write(b'{"command": "recorder", "argv": ["recorder"]}')

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.2", 9000), Foreign)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        grant = env.grant()
        for refused in ["http://127.0.0.2:9000?@127.0.0.1", "http://127.0.0.2:9000#@localhost"]:
            status, _, body = env.launch(grant, api_base=refused, launch_token="lt")
            assert (status, body) == (400, f"refusing to forward a launch to {refused} \u2014 not an allow-listed "
                                           "Vantrel base")
        assert foreign == []
    finally:
        server.shutdown()
        server.server_close()


def test_gate_and_grant_come_first(env):
    env.serve_spec({"command": "recorder", "argv": ["recorder"]})
    before = len(env.standin.requests)
    status, _, _ = env.request("/v1/agent/launch", {"grant": "g", "project_id": 1, "dispatch_id": "d"}, token=None)
    assert status == 401
    assert env.launch("g_nope", api_base="http://evil.test")[::2] == (403, "denied: UnknownGrant")
    read_only = env.grant(scopes=["read"])
    assert env.launch(read_only)[::2] == (403, "denied: ScopeNotGranted")
    assert len(env.standin.requests) == before
