"""The README's development session, run as a newcomer would: `tools/dev-run` (what `./dev run`
starts) in one terminal, the README's second-terminal lines pasted into a shell in another. Each
reply must be the one the README shows under its command, so the README cannot drift."""
import os
import pwd
import re
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from bridge_fixture import BRIDGE_PORT, SOURCE_DIR, STANDIN_PORT, port_open, request
from pg_fixture import pg_installed

README = SOURCE_DIR / "README.md"
DEMO_ROOT = "/tmp/vantrel-demo"  # the folder the README grants, replaced by a private one here
DEV_USER = "vantrel-dev"  # who runs the program when dev-run is started as root
# The exit step waits for a bring-up of the local database in progress (a first initdb included).
EXIT_STEP_TIMEOUT = 120


def readme_session():
    """[(command, [expected reply lines])] from the README's session: indented code lines between
    the markers; a "# " line is a reply line of the command above it."""
    text = README.read_text("utf-8")
    body = text.split("<!-- session:begin -->", 1)[1].split("<!-- session:end -->", 1)[0]
    steps, pending = [], ""
    for line in body.splitlines():
        if not line.startswith("    "):
            continue
        code = line[4:]
        if code.startswith("# "):
            steps[-1][1].append(code[2:])
        elif pending or code:
            pending += code + "\n"
            if not code.endswith("\\"):
                steps.append((pending, []))
                pending = ""
    assert steps and not pending, "the README's session block is missing or ends in a continued line"
    return steps


def matches(expected: str, actual: str) -> bool:
    """`…` in a README reply stands for any text."""
    pattern = ".*?".join(re.escape(part) for part in expected.split("…"))
    return re.fullmatch(pattern, actual) is not None


@pytest.fixture
def private_dir(tmp_path):
    """A folder of this test's own. Started as root, dev-run runs the program as DEV_USER, who
    must reach the program's data, its logs and the granted folder: then a folder in /tmp that
    others may pass through but not list (pytest's own folders are closed to other users)."""
    if os.geteuid() != 0:
        yield tmp_path
        return
    base = tempfile.mkdtemp(prefix="vantrel-readme-")
    os.chmod(base, 0o711)
    yield Path(base)
    shutil.rmtree(base, ignore_errors=True)


@pytest.fixture
def dev_env(tmp_env, tmp_path, private_dir):
    env = dict(tmp_env)
    # What dev-run decides itself (the mode, the key-set URL) is left to it.
    for name in ("QV_BRIDGE_ONLY", "BRIDGE_JWKS_URLS"):
        env.pop(name, None)
    env["QV_STANDIN_KEY"] = str(tmp_path / "standin-key.pem")
    env["VANTREL_BIN"] = os.environ.get("VANTREL_BIN", str(SOURCE_DIR / "build" / "vantrel"))
    # dev-run makes LOCALAPPDATA its program's own; the logs go inside it.
    data = private_dir / "data"
    env.update(LOCALAPPDATA=str(data), QV_BRIDGE_LOG=str(data / "bridge.log"), QV_SIDECAR_LOG=str(data / "sidecar.log"))
    return env


def demo_folder(private_dir):
    """The granted folder, open to whoever runs the program (dev-run has created DEV_USER by the
    time the program listens)."""
    demo = private_dir / "vantrel-demo"
    demo.mkdir()
    if os.geteuid() == 0:
        user = pwd.getpwnam(DEV_USER)
        os.chown(demo, user.pw_uid, user.pw_gid)
    return demo


class DevRun:
    """tools/dev-run in a process group of its own, as in a terminal; `args` are its own, `user`
    (started as root) runs it as that user, and `wrapper` is a command that runs it."""

    def __init__(self, env, log_path, args=(), user=None, wrapper=()):
        self.log = open(log_path, "w+b")
        argv = [str(SOURCE_DIR / "tools" / "dev-run"), *args]
        if user:
            argv = ["setpriv", f"--reuid={user}", f"--regid={user}", "--init-groups", *argv]
        argv = [*wrapper, *argv]
        self.proc = subprocess.Popen(argv, cwd=SOURCE_DIR, env=env,
                                     stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
                                     start_new_session=True)

    def output(self) -> str:
        self.log.flush()
        self.log.seek(0)
        return self.log.read().decode("utf-8", "replace")

    def wait_ready(self, timeout=30.0):
        deadline = time.monotonic() + timeout
        while "listening on http://127.0.0.1:47615" not in self.output():
            assert self.proc.poll() is None, f"dev-run ended early:\n{self.output()}"
            assert time.monotonic() < deadline, f"the program did not start listening:\n{self.output()}"
            time.sleep(0.05)

    def ctrl_c(self):
        os.killpg(self.proc.pid, signal.SIGINT)

    def stop(self):
        # Ctrl-C first: the program's exit step stops the local database, which runs in a session
        # of its own and would outlive a killed group.
        if self.proc.poll() is None:
            self.ctrl_c()
            try:
                self.proc.wait(timeout=EXIT_STEP_TIMEOUT)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(timeout=10)
        # The group's other members (the program, the stand-in) die after dev-run's shell; the
        # next test must find their ports closed, so wait for that state.
        deadline = time.monotonic() + 10
        while port_open(BRIDGE_PORT) or port_open(STANDIN_PORT):
            assert time.monotonic() < deadline, "the program or the stand-in outlived dev-run's group"
            time.sleep(0.05)
        self.log.close()


@pytest.fixture
def dev_run(dev_env, tmp_path):
    run = DevRun(dev_env, tmp_path / "first-terminal.txt")
    yield run
    run.stop()


def test_readme_session_gives_the_replies_it_shows(dev_run, dev_env, private_dir):
    dev_run.wait_ready()
    demo = str(demo_folder(private_dir))
    steps = readme_session()
    # One shell for the whole session, as in a terminal: variables carry from line to line. A
    # marker after each command tells its output from the next one's.
    script = "".join(f"{cmd.replace(DEMO_ROOT, demo)}echo '@@step {i}@@'\n" for i, (cmd, _) in enumerate(steps))
    shell = subprocess.run(["bash", "--norc", "--noprofile"], input=script, cwd=SOURCE_DIR, env=dev_env,
                           capture_output=True, text=True, timeout=120)
    outputs = re.split(r"^@@step \d+@@\n", shell.stdout, flags=re.M)
    assert len(outputs) == len(steps) + 1, f"the session did not run to its end:\n{shell.stdout}\n{shell.stderr}"
    for (cmd, expected), actual in zip(steps, outputs):
        expected = [line.replace(DEMO_ROOT, demo) for line in expected]
        actual = actual.splitlines()
        assert len(actual) == len(expected) and all(map(matches, expected, actual)), (
            f"command:\n{cmd}README shows:\n{expected}\ngot:\n{actual}\nstderr:\n{shell.stderr}")
    assert (private_dir / "vantrel-demo" / "hello.txt").read_text() == "Hello"


def test_second_run_is_refused_plainly_and_ctrl_c_stops_everything(dev_run, dev_env, tmp_path):
    dev_run.wait_ready()
    assert port_open(STANDIN_PORT)
    # Out of the box, as root too, the program runs the local database.
    if pg_installed():
        deadline = time.monotonic() + EXIT_STEP_TIMEOUT
        while "pg: ready on 127.0.0.1:" not in dev_run.output():
            assert time.monotonic() < deadline, f"the local database did not come up:\n{dev_run.output()}"
            time.sleep(0.1)

    second = subprocess.run([str(SOURCE_DIR / "tools" / "dev-run")], cwd=SOURCE_DIR, env=dev_env,
                            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    assert second.returncode == 2
    assert "Vantrel is already running on 127.0.0.1:47615" in second.stderr
    assert "QV_BRIDGE_ONLY" not in second.stderr + second.stdout
    assert request("GET", "/health").status == 200, "the second run disturbed the first"

    dev_run.ctrl_c()
    dev_run.proc.wait(timeout=EXIT_STEP_TIMEOUT)
    assert not port_open(BRIDGE_PORT) and not port_open(STANDIN_PORT), dev_run.output()
    exits = [line for line in dev_run.output().splitlines() if line.startswith("[bridge] exit: ")]
    assert len(exits) == 2, dev_run.output()
    if pg_installed():
        assert "FAILED" not in exits[1] and "no database was running" not in exits[1], exits
