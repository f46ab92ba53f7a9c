"""pytest fixtures shared by every end-to-end test file; see bridge_fixture.py for their use."""
import pytest

from bridge_fixture import (BridgeProcess, JwksServer, KeyPair, STANDIN_PORT, base_env, port_open)


@pytest.fixture
def tmp_env(tmp_path):
    """The per-test environment of the program (bridge-only, private folders and logs)."""
    return base_env(tmp_path)


@pytest.fixture
def jwks_key():
    return KeyPair(kid="test-key")


@pytest.fixture
def jwks_server(jwks_key):
    """The hosted-service stand-in on 127.0.0.1:8000 with a key of this test's own."""
    server = JwksServer([jwks_key], port=STANDIN_PORT, quiet=True).start()
    yield server
    server.stop()


@pytest.fixture
def start_bridge(tmp_env, jwks_key):
    """Factory: start_bridge(env=None, bridge_only=True, wait=True) -> BridgeProcess. Every
    process started is stopped at the end of the test."""
    started = []

    def start(env=None, bridge_only=True, wait=True):
        full = dict(tmp_env)
        if not bridge_only:
            full.pop("QV_BRIDGE_ONLY", None)
        for k, v in (env or {}).items():
            if v is None:
                full.pop(k, None)
            else:
                full[k] = v
        proc = BridgeProcess(full, full.get("QV_BRIDGE_LOG", tmp_env["QV_BRIDGE_LOG"]))
        proc.keys = [jwks_key]
        started.append(proc)
        if wait:
            proc.wait_listening()
        return proc

    yield start
    for proc in reversed(started):
        proc.stop()


@pytest.fixture
def bridge(jwks_server, start_bridge):
    """A bridge-only vantrel whose keys come from this test's stand-in."""
    return start_bridge()


@pytest.fixture(autouse=True)
def _ports_free():
    # A process left over from an earlier test would answer in place of this test's own.
    assert not port_open(47615), "the bridge port is already taken before the test starts"
    yield


@pytest.fixture
def root(tmp_path):
    """An empty folder for a test to grant."""
    folder = tmp_path / "granted"
    folder.mkdir()
    return folder
