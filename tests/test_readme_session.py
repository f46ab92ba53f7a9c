"""The README's development session, run as a newcomer would: `tools/dev-run` (what `./dev run`
starts) in one terminal, the README's second-terminal lines pasted into a shell in another. Each
reply must be the one the README shows under its command, so the README cannot drift. The folder
that the session grants is one that no other user can make first."""
import json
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
DEV_USER = "vantrel-dev"  # who runs the program when dev-run is started as root
OTHER_USER = 65534  # another user of the machine, played through setpriv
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
    # A home of the test's own, where the session's folder is made: the program's user's when
    # started as root (see dev_run), else the user's.
    home = private_dir / "session-home"
    home.mkdir()
    env["HOME"] = str(home)
    # What dev-run decides itself (the mode, the key-set URL) is left to it.
    for name in ("QV_BRIDGE_ONLY", "BRIDGE_JWKS_URLS"):
        env.pop(name, None)
    env["QV_STANDIN_KEY"] = str(tmp_path / "standin-key.pem")
    env["VANTREL_BIN"] = os.environ.get("VANTREL_BIN", str(SOURCE_DIR / "build" / "vantrel"))
    # dev-run makes LOCALAPPDATA its program's own; the logs go inside it.
    data = private_dir / "data"
    env.update(LOCALAPPDATA=str(data), QV_BRIDGE_LOG=str(data / "bridge.log"), QV_SIDECAR_LOG=str(data / "sidecar.log"))
    return env


def in_a_home_of_its_own(home: Path) -> list:
    """A wrapper for dev-run: a mount namespace of its own, in which `home` stands in for the
    home of DEV_USER, which is created when missing as dev-run creates it. Runs side by side (of
    other checkouts too) then share nothing there: the program's copy, the stand-in's key set, the
    session's folder."""
    real_home = ensure_dev_user()
    os.makedirs(real_home, exist_ok=True)
    os.chown(home, *owner_ids(DEV_USER))
    return ["unshare", "--mount", "sh", "-c", 'mount --bind "$1" "$2" && shift 2 && exec "$@"', "sh", str(home),
            real_home]


def ensure_dev_user() -> str:
    """DEV_USER, created as dev-run creates it when it is missing; its home."""
    real_home = f"/var/lib/{DEV_USER}"
    subprocess.run(["flock", "/tmp/vantrel-dev-user.lock", "sh", "-c",
                    f"id -u {DEV_USER} >/dev/null 2>&1 || useradd --system --create-home --home-dir {real_home} "
                    f"--shell /usr/sbin/nologin {DEV_USER}"], check=True)
    return real_home


def owner_ids(name):
    user = pwd.getpwnam(name)
    return user.pw_uid, user.pw_gid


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
    # As root the program runs as DEV_USER, whose home is the test's own here.
    wrapper = in_a_home_of_its_own(Path(dev_env["HOME"])) if os.geteuid() == 0 else ()
    run = DevRun(dev_env, tmp_path / "first-terminal.txt", wrapper=wrapper)
    yield run
    run.stop()


def test_readme_session_gives_the_replies_it_shows(dev_run, dev_env):
    dev_run.wait_ready()
    steps = readme_session()
    # One shell for the whole session, as in a terminal: variables carry from line to line. A
    # marker after each command tells its output from the next one's.
    script = "".join(f"{cmd}echo '@@step {i}@@'\n" for i, (cmd, _) in enumerate(steps))
    shell = subprocess.run(["bash", "--norc", "--noprofile"], input=script, cwd=SOURCE_DIR, env=dev_env,
                           capture_output=True, text=True, timeout=120)
    outputs = re.split(r"^@@step \d+@@\n", shell.stdout, flags=re.M)
    assert len(outputs) == len(steps) + 1, f"the session did not run to its end:\n{shell.stdout}\n{shell.stderr}"
    for (cmd, expected), actual in zip(steps, outputs):
        actual = actual.splitlines()
        assert len(actual) == len(expected) and all(map(matches, expected, actual)), (
            f"command:\n{cmd}README shows:\n{expected}\ngot:\n{actual}\nstderr:\n{shell.stderr}")
    # In the home of the user who runs the program (DEV_USER's is the test's own here).
    assert (Path(dev_env["HOME"]) / "vantrel-demo" / "hello.txt").read_text() == "Hello"


def granted_folder(env, prelude=""):
    """The folder that the README's session grants when its lines run in `env` after `prelude`,
    the bridge aside: its commands up to the grant, with a curl that only notes the bodies it
    would send."""
    steps = readme_session()
    grant = next(i for i, (cmd, _) in enumerate(steps) if "/v1/grants" in cmd)
    script = (prelude + 'curl() { while [ $# -gt 0 ]; do [ "$1" != -d ] || printf "%s\\n" "$2" >>"$SENT"; shift; done; }\n'
              + "".join(cmd for cmd, _ in steps[:grant + 1]))
    sent = Path(env["SENT"])
    subprocess.run(["bash", "--norc", "--noprofile"], input=script, cwd=SOURCE_DIR, env=env, check=True,
                   capture_output=True, text=True, timeout=60)
    return Path(json.loads(sent.read_text().splitlines()[-1])["root"])


@pytest.mark.skipif(os.geteuid() != 0 or shutil.which("setpriv") is None,
                    reason="another user is played as root through setpriv")
def test_no_other_user_can_make_the_sessions_folder_first(tmp_path, tmp_env):
    # A folder that another user made first is granted as it stands: they could read and replace
    # what the session writes there. Where it is made, no one else may make anything.
    home = Path(tempfile.mkdtemp(prefix="vantrel-readme-home-"))
    home.chmod(0o755)  # open to others, as homes often are
    env = dict(tmp_env, HOME=str(home), SENT=str(tmp_path / "sent"), QV_STANDIN_KEY=str(tmp_path / "key.pem"))
    try:
        for who, prelude in (("root", ""),
                             ("an ordinary user", 'id() { if [ "$1" = -u ]; then echo 1000; else command id "$@"; fi; }\n')):
            folder = granted_folder(env, prelude)
            place = folder.parent
            while not place.exists():
                place = place.parent
            made_first = subprocess.run(["setpriv", f"--reuid={OTHER_USER}", f"--regid={OTHER_USER}", "--clear-groups",
                                         "test", "-w", str(place)])
            assert made_first.returncode != 0, f"as {who}, another user can make {folder} before the session does"
    finally:
        shutil.rmtree(home, ignore_errors=True)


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
