"""Where the program's logs go when its temporary folder is shared with other users, through the
real program (in bridge-only mode, and windowed with a stand-in sidecar that gives up): another
user who makes the log files first (or the user's own folder for them) in a shared folder such as
/tmp gets none of the program's lines, cannot feed lines into the sidecar log that the bridge
hands out, and cannot have another of the user's files handed out as that log; the logs then go
to the user's runtime folder, and every place that names them says so.

The other user is `nobody` (uid 65534), whose files only root can make here: the tests need root
and `setpriv`."""
import json
import os
import shutil
import stat
import subprocess
import tempfile
from pathlib import Path

import pytest

from bridge_fixture import BridgeProcess, base_env, install_program, request
from pg_fixture import stop, wait_logged

HERE = os.path.dirname(os.path.abspath(__file__))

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
def runtime_dir(tmp_path):
    """The user's runtime folder ($XDG_RUNTIME_DIR), the user's alone."""
    path = tmp_path / "runtime"
    path.mkdir(mode=0o700)
    return path


def own_env(tmp_path, runtime_dir):
    """The user's own folders: the runtime folder, and a state folder not yet made."""
    return {"XDG_RUNTIME_DIR": str(runtime_dir), "XDG_STATE_HOME": str(tmp_path / "state")}


@pytest.fixture
def run_bridge(tmp_env, tmp_path, runtime_dir):
    """Factory: run_bridge(tmp, log=None, **env) -> BridgeProcess with TMPDIR=tmp, its bridge log
    at `log` (default: in the user's folder of tmp), stopped at the end."""
    started = []

    def start(tmp, log=None, **env):
        full = {k: v for k, v in tmp_env.items() if k not in ("QV_BRIDGE_LOG", "QV_SIDECAR_LOG")}
        full.update(TMPDIR=str(tmp), BRIDGE_JWKS_URLS="", **own_env(tmp_path, runtime_dir), **env)
        p = BridgeProcess(full, log or private_folder(tmp) / "vantrel-bridge.log")
        started.append(p)
        p.wait_listening()
        return p

    yield start
    for p in started:
        p.stop()


def private_folder(tmp: Path) -> Path:
    return tmp / f"vantrel-{os.geteuid()}"


@pytest.fixture
def taken_private_folder(shared_tmp, tmp_path):
    """The user's folder of the shared temporary folder, made first by the other user, with the
    sidecar log in it a link to a private file of the user's; that file's path."""
    private_file = tmp_path / "diary.txt"
    private_file.write_text("met Ann at noon\ndentist on Friday\n")
    private_file.chmod(0o600)
    private = private_folder(shared_tmp)
    as_other_user("mkdir", "-m", "0755", str(private))
    as_other_user("ln", "-s", str(private_file), str(private / "vantrel-sidecar.log"))
    return private_file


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


def test_a_taken_private_folder_gets_no_line_and_the_logs_go_to_the_runtime_folder(run_bridge, shared_tmp,
                                                                                   runtime_dir):
    private = private_folder(shared_tmp)
    as_other_user("mkdir", "-m", "0777", str(private))
    ours = runtime_dir / "vantrel"
    p = run_bridge(shared_tmp, log=ours / "vantrel-bridge.log")
    request("POST", "/v1/local/restart", json={"target": "all"})
    assert p.wait_for_stderr("[bridge] auth 503: ")

    assert os.listdir(private) == []
    assert "auth 503: " in (ours / "vantrel-bridge.log").read_text()
    mode = ours.stat()
    assert stat.S_IMODE(mode.st_mode) == 0o700 and mode.st_uid == os.geteuid()
    said = (f"log: not writing the bridge log in {private}: it belongs to another user — it goes to "
            f"{ours / 'vantrel-bridge.log'} instead")
    assert p.stderr_lines().count(said) == 1, p.stderr_text()


def test_a_taken_private_folder_hands_out_none_of_the_users_files(run_bridge, shared_tmp, runtime_dir,
                                                                  taken_private_folder):
    ours = runtime_dir / "vantrel"
    p = run_bridge(shared_tmp, log=ours / "vantrel-bridge.log")

    # The route answers from the user's own place: none of the linked file's lines, before or after
    # the log has lines of its own.
    assert request("GET", "/v1/sidecar/log").json() == {
        "error": "No such file or directory (os error 2)", "ok": False, "path": str(ours / "vantrel-sidecar.log")}
    (ours / "vantrel-sidecar.log").write_text("our own line\n")
    reply = request("GET", "/v1/sidecar/log?tail=400")
    assert reply.json() == {"lines": ["our own line"], "ok": True, "path": str(ours / "vantrel-sidecar.log"),
                            "returned": 1, "total_lines": 1}
    assert b"met Ann" not in reply.body
    # Every place that names the logs names the user's own place.
    assert request("GET", "/health").json()["sidecar"]["log"] == str(ours / "vantrel-sidecar.log")
    assert p.log_messages()[0].endswith(f" — log at {ours / 'vantrel-bridge.log'}")
    assert taken_private_folder.read_text() == "met Ann at noon\ndentist on Friday\n"


def test_the_ordinary_private_folder_is_unchanged(run_bridge, shared_tmp, runtime_dir):
    p = run_bridge(shared_tmp)
    private = private_folder(shared_tmp)
    assert p.log_messages()[0].endswith(f" — log at {private / 'vantrel-bridge.log'}")
    assert request("GET", "/health").json()["sidecar"]["log"] == str(private / "vantrel-sidecar.log")
    assert os.listdir(runtime_dir) == []
    assert "log: " not in p.stderr_text()


def test_with_the_private_folder_taken_the_sidecar_and_its_incident_report_use_the_users_own_place(
        jwks_server, shared_tmp, tmp_path, runtime_dir, taken_private_folder):
    """Windowed, with the stand-in as the sidecar, which gives up: the sidecar is told of the log in
    the user's own place and writes there, and the incident report names it and carries its lines,
    none of the linked file's."""
    app = tmp_path / "app"
    app.mkdir()
    install_program(app)
    os.symlink(os.path.join(HERE, "standin_sidecar.py"), app / "vantrel-backend")
    (tmp_path / "standin").mkdir()
    env = {k: v for k, v in base_env(tmp_path).items() if k not in ("QV_BRIDGE_ONLY", "QV_BRIDGE_LOG",
                                                                      "QV_SIDECAR_LOG")}
    env.update(TMPDIR=str(shared_tmp), STANDIN_STATE_DIR=str(tmp_path / "standin"), STANDIN_DIE_TIMES="6",
               QV_SIDECAR_BACKOFF_MS="0", **own_env(tmp_path, runtime_dir))
    ours = runtime_dir / "vantrel"
    p = BridgeProcess(env, ours / "vantrel-bridge.log", argv=[str(app / "vantrel")])
    try:
        p.wait_listening()
        assert wait_logged(p, "local: the give-up dialog was dismissed", 60), p.stderr_text()
        sidecar_log = ours / "vantrel-sidecar.log"
        assert f"standin sidecar log {sidecar_log}\n" in sidecar_log.read_text()

        incidents = Path(env["LOCALAPPDATA"]) / "Vantrel" / "incidents"
        [report_file] = [f for f in incidents.iterdir() if f.suffix == ".json"]
        text = report_file.read_text()
        report = json.loads(text)
        assert report["health"]["sidecar"]["log"] == str(sidecar_log)
        assert f"standin sidecar log {sidecar_log}" in report["logs"]["sidecar"]
        assert any(line.endswith(f" — log at {ours / 'vantrel-bridge.log'}") for line in report["logs"]["bridge"])
        assert "met Ann" not in text
    finally:
        if p.proc.poll() is None:
            stop(p)
