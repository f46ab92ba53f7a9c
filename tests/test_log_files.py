"""Where the program's logs go when its temporary folder is shared with other users, through the
real program in bridge-only mode: another user who makes the log files first (or the user's own
folder for them) in a shared folder such as /tmp gets none of the program's lines, and cannot
feed lines into the sidecar log that the bridge hands out.

The other user is `nobody` (uid 65534), whose files only root can make here: the tests need root
and `setpriv`."""
import os
import shutil
import stat
import subprocess
import tempfile
from pathlib import Path

import pytest

from bridge_fixture import BridgeProcess, request

OTHER_USER = 65534

pytestmark = pytest.mark.skipif(os.geteuid() != 0 or shutil.which("setpriv") is None,
                                reason="files of another user are made as root through setpriv")


def as_other_user(*argv):
    subprocess.run(["setpriv", f"--reuid={OTHER_USER}", f"--regid={OTHER_USER}", "--clear-groups", *argv],
                   check=True)


def plant(path: Path, text="planted line\n"):
    """A file that the other user makes first, open to everyone to write."""
    as_other_user("sh", "-c", 'umask 0; printf "%s" "$1" > "$2"', "sh", text, str(path))
    assert path.stat().st_uid == OTHER_USER


@pytest.fixture
def shared_tmp():
    """A temporary folder shared like /tmp (sticky, everyone may write), made where the other
    user can reach it."""
    path = Path(tempfile.mkdtemp(prefix="vantrel-e2e-shared-"))
    path.chmod(0o1777)
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def run_bridge(tmp_env):
    """Factory: run_bridge(tmp, **env) -> BridgeProcess with TMPDIR=tmp, stopped at the end."""
    started = []

    def start(tmp, **env):
        full = {k: v for k, v in tmp_env.items() if k not in ("QV_BRIDGE_LOG", "QV_SIDECAR_LOG")}
        full.update(TMPDIR=str(tmp), BRIDGE_JWKS_URLS="", **env)
        p = BridgeProcess(full, private_folder(tmp) / "vantrel-bridge.log")
        started.append(p)
        p.wait_listening()
        return p

    yield start
    for p in started:
        p.stop()


def private_folder(tmp: Path) -> Path:
    return tmp / f"vantrel-{os.geteuid()}"


def test_planted_default_logs_get_no_line_and_feed_none_back(run_bridge, shared_tmp):
    for name in ("vantrel-bridge.log", "vantrel-sidecar.log"):
        plant(shared_tmp / name)
    p = run_bridge(shared_tmp)
    private = private_folder(shared_tmp)

    assert "listening on http://127.0.0.1:47615" in (private / "vantrel-bridge.log").read_text()
    mode = private.stat()
    assert stat.S_IMODE(mode.st_mode) == 0o700 and mode.st_uid == os.geteuid()
    for name in ("vantrel-bridge.log", "vantrel-sidecar.log"):
        assert (shared_tmp / name).read_text() == "planted line\n"

    sidecar_log = private / "vantrel-sidecar.log"
    assert request("GET", "/health").json()["sidecar"]["log"] == str(sidecar_log)
    sidecar_log.write_text("our own line\n")
    reply = request("GET", "/v1/sidecar/log").json()
    assert reply == {"lines": ["our own line"], "ok": True, "path": str(sidecar_log), "returned": 1, "total_lines": 1}
    assert "log: " not in p.stderr_text()


def test_a_named_log_of_another_user_is_refused_once_and_the_lines_go_to_the_private_place(run_bridge, shared_tmp):
    theirs = shared_tmp / "bridge.log"
    plant(theirs)
    p = run_bridge(shared_tmp, QV_BRIDGE_LOG=str(theirs))
    request("POST", "/v1/local/restart", json={"target": "all"})  # refused (no keys), and logged, after start-up
    assert p.wait_for_stderr("[bridge] auth 503: ")

    assert theirs.read_text() == "planted line\n"
    ours = private_folder(shared_tmp) / "vantrel-bridge.log"
    assert "auth 503: " in ours.read_text()
    said = f"log: not writing the bridge log to {theirs}: it belongs to another user — it goes to {ours} instead"
    assert p.stderr_lines().count(said) == 1, p.stderr_text()


def test_a_planted_private_folder_gets_no_line_and_the_loss_is_said_once(run_bridge, shared_tmp):
    private = private_folder(shared_tmp)
    as_other_user("mkdir", "-m", "0777", str(private))
    p = run_bridge(shared_tmp)
    request("POST", "/v1/local/restart", json={"target": "all"})
    assert p.wait_for_stderr("[bridge] auth 503: ")

    assert os.listdir(private) == []
    said = f"log: cannot write the bridge log in {private}: it belongs to another user — its lines are lost"
    assert p.stderr_lines().count(said) == 1, p.stderr_text()
