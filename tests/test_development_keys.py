"""Development builds trust no key that another user can serve. Another local user who holds
127.0.0.1:8000 before the program starts, with a key set of their own there, must sign no caller:
the program takes the stand-in's key set only from the file beside the stand-in's key, and
`./dev run` uses only a stand-in of the user's own on that port. The everyday case still works:
the user's own stand-in, and tokens from `./dev token`.

The other user is `nobody` (uid 65534), played as root through setpriv; an ordinary user of
the machine is played by `vantrel-dev`."""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

from bridge_fixture import SOURCE_DIR, STANDIN_PORT, JwksServer, KeyPair, mint_token, port_open, request
from test_readme_session import DEV_USER, DevRun, ensure_dev_user, owner_ids

OTHER_USER = 65534

pytestmark = pytest.mark.skipif(os.geteuid() != 0 or shutil.which("setpriv") is None,
                                reason="other users are played as root through setpriv")


def as_user(uid, gid, argv):
    return ["setpriv", f"--reuid={uid}", f"--regid={gid}", "--clear-groups" if uid == OTHER_USER else "--init-groups",
            *argv]


@pytest.fixture
def other_users_standin():
    """A server of the other user on the stand-in's port, answering its health check and serving
    a key set of that user's own; yields the key."""
    key = KeyPair(kid="not-yours")
    site = Path(tempfile.mkdtemp(prefix="vantrel-e2e-other-"))
    try:
        (site / "api" / "auth" / "bridge").mkdir(parents=True)
        (site / "api" / "health").write_text('{"status":"ok"}')
        (site / "api" / "auth" / "bridge" / "jwks").write_text(json.dumps(key.jwks()))
        for folder, _, _ in os.walk(site):
            os.chmod(folder, 0o755)
        server = subprocess.Popen(as_user(OTHER_USER, OTHER_USER, [
            sys.executable, "-m", "http.server", str(STANDIN_PORT), "--bind", "127.0.0.1", "--directory", str(site)]),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 20
            while not port_open(STANDIN_PORT):
                assert server.poll() is None and time.monotonic() < deadline, "the other user's server did not start"
                time.sleep(0.05)
            yield key
        finally:
            server.terminate()
            server.wait(timeout=10)
    finally:
        shutil.rmtree(site, ignore_errors=True)


def git_status(token):
    """A gated call: 403 "denied: UnknownGrant" once the token has passed the gate."""
    reply = request("POST", "/v1/git", headers={"Authorization": "Bearer " + token},
                    json={"grant": "g", "op": "status"})
    return reply.status, reply.text


def test_a_key_set_that_another_user_serves_on_the_standins_port_is_never_trusted(other_users_standin,
                                                                                  start_bridge, tmp_env):
    # The user's own stand-in keeps its key set in the user's state folder, where the program
    # reads it. The hosted key set is left out: it would be fetched over the network.
    mine = KeyPair(kid="mine")
    key_set = Path(tmp_env["XDG_STATE_HOME"]) / "vantrel-dev" / "standin-key.jwks.json"
    key_set.parent.mkdir(parents=True, mode=0o700)
    key_set.write_text(json.dumps(mine.jwks()))
    b = start_bridge(env={"BRIDGE_JWKS_URLS": None, "BRIDGE_JWKS_URL": "http://127.0.0.1:9/none"})

    assert git_status(mint_token(other_users_standin)) == (401, "verify failed: InvalidSignature")
    assert git_status(mint_token(mine)) == (403, "denied: UnknownGrant")
    loaded = [line for line in b.stderr_lines() if line.startswith("[bridge] JWKS loaded from ")]
    assert loaded == [f"[bridge] JWKS loaded from {key_set} (1 key(s))"]


def dev_run_env(tmp_path, home):
    """What a user's terminal holds for `./dev run --bridge-only` and `./dev token`: a home of
    its own, its data and logs there."""
    env = {k: v for k, v in os.environ.items()
           if not (k.startswith(("QV_", "BRIDGE_JWKS", "XDG_")) or k in ("LOCALAPPDATA", "DISPLAY", "WAYLAND_DISPLAY"))}
    env.update(HOME=str(home), LOCALAPPDATA=str(home / "data"), QV_BRIDGE_LOG=str(home / "bridge.log"),
               QV_SIDECAR_LOG=str(home / "sidecar.log"),
               VANTREL_BIN=os.environ.get("VANTREL_BIN", str(SOURCE_DIR / "build" / "vantrel")))
    return env


def dev_token(env, user=None):
    argv = [str(SOURCE_DIR / "dev"), "token"]
    if user:
        argv = as_user(*owner_ids(user), argv)
    made = subprocess.run(argv, cwd=SOURCE_DIR, env=env, capture_output=True, text=True, timeout=60, check=True)
    return made.stdout.strip()


def test_dev_run_uses_no_standin_of_another_user(other_users_standin, tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    env = dev_run_env(tmp_path, home)
    run = DevRun(env, tmp_path / "taken.txt", args=["--bridge-only"])
    try:
        deadline = time.monotonic() + 60
        while run.proc.poll() is None and "listening on http://127.0.0.1:47615" not in run.output():
            assert time.monotonic() < deadline, run.output()
            time.sleep(0.05)
    finally:
        # Not run.stop(), which waits for the stand-in's port to close: the other user holds it.
        if run.proc.poll() is None:
            os.killpg(run.proc.pid, signal.SIGINT)
            run.proc.wait(timeout=60)
    assert run.proc.returncode == 1, run.output()
    assert ("dev: port 8000, where the hosted stand-in answers, is held by another user, nobody (uid 65534); ./dev "
            "run uses only a stand-in of your own. End that program (as root, ss -ltnp 'sport = :8000' names it), "
            "then run ./dev run again") in run.output().splitlines(), run.output()
    assert not port_open(47615)


def test_dev_run_reuses_the_users_own_standin_and_trusts_the_key_of_dev_token(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    env = dev_run_env(tmp_path, home)
    # A stand-in that the user started earlier, with a key other than the one ./dev token signs
    # with: the program trusts the key set beside the key of its own terminal, not what is served.
    earlier = JwksServer([KeyPair(kid="earlier")], port=STANDIN_PORT, quiet=True).start()
    run = DevRun(env, tmp_path / "reused.txt", args=["--bridge-only"])
    try:
        run.wait_ready()
        assert "dev: using your hosted stand-in that already answers on 127.0.0.1:8000" in run.output()
        assert git_status(dev_token(env)) == (403, "denied: UnknownGrant")
    finally:
        earlier.stop()  # first: stopping dev-run waits for the port to close
        run.stop()


def test_an_ordinary_users_dev_run_trusts_the_key_of_their_dev_token(tmp_path):
    # The everyday case of a user who is not root: ./dev run starts the user's own stand-in, and
    # the program, run as that user, trusts what ./dev token in another terminal signs.
    ensure_dev_user()
    program = os.environ.get("VANTREL_BIN", str(SOURCE_DIR / "build" / "vantrel"))
    if subprocess.run(as_user(*owner_ids(DEV_USER), ["test", "-x", program])).returncode != 0:
        pytest.skip(f"{DEV_USER} cannot reach {program}: the checkout lies in a folder other users cannot enter")
    base = Path(tempfile.mkdtemp(prefix="vantrel-e2e-user-"))
    try:
        base.chmod(0o711)
        home = base / "home"
        home.mkdir()
        os.chown(home, *owner_ids(DEV_USER))
        env = dev_run_env(tmp_path, home)
        run = DevRun(env, tmp_path / "ordinary.txt", args=["--bridge-only"], user=DEV_USER)
        try:
            run.wait_ready()
            key_set = home / ".local" / "state" / "vantrel-dev" / "standin-key.jwks.json"
            assert f"[bridge] JWKS loaded from {key_set} (1 key(s))" in run.output()
            assert git_status(dev_token(env, user=DEV_USER)) == (403, "denied: UnknownGrant")
        finally:
            run.stop()
    finally:
        shutil.rmtree(base, ignore_errors=True)
