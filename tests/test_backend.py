"""The local backend program `vantrel-backend` on its own, on 127.0.0.1:8752: what it answers
without a database or with one that is not there, whom it serves, and the AI-tools key status
with its check at the hosted stand-in. Its run on a real database, started by the program, is
in test_sidecar.py."""
import json
import os
import subprocess
import time
from pathlib import Path

import pytest

from bridge_fixture import JWKS_URL, JwksServer, KeyPair, STANDIN_PORT, port_open, request, vantrel_bin

BACKEND_PORT = 8752
SECRET = "pw-do-not-show-0123456789"


def backend_bin() -> str:
    path = os.environ.get("VANTREL_BACKEND_BIN") or str(Path(vantrel_bin()).parent / "vantrel-backend")
    if not os.path.exists(path):
        raise RuntimeError(f"vantrel-backend not found at {path}; build first or set VANTREL_BACKEND_BIN")
    return path


class Backend:
    def __init__(self, tmp_path, run, **env):
        self.home = tmp_path / "home"
        self.home.mkdir(exist_ok=True)
        self.log_path = tmp_path / f"backend-{run}.log"
        full = {k: v for k, v in os.environ.items()
                if not (k.startswith("QV_") or k.startswith("BRIDGE_JWKS") or k.startswith("XDG_"))}
        full.update({"HOME": str(self.home), "QV_BACKEND_PORT": str(BACKEND_PORT), "BRIDGE_JWKS_URL": JWKS_URL})
        full.update({k: v for k, v in env.items() if v is not None})
        with open(self.log_path, "ab") as log:
            self.proc = subprocess.Popen([backend_bin()], env=full, stdin=subprocess.DEVNULL, stdout=log,
                                         stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 20
        while "listening on http://127.0.0.1:8752" not in self.log():
            assert self.proc.poll() is None and time.monotonic() < deadline, self.log()
            time.sleep(0.02)

    def log(self):
        return self.log_path.read_text("utf-8", "replace") if self.log_path.exists() else ""

    def get(self, path, **kwargs):
        return request("GET", path, port=BACKEND_PORT, **kwargs)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


@pytest.fixture
def backend(tmp_path):
    started = []

    def start(**env):
        b = Backend(tmp_path, len(started), **env)
        started.append(b)
        return b

    yield start
    for b in started:
        if b.proc.poll() is None:
            b.stop()


def test_without_a_database_it_still_serves_and_says_why(backend):
    b = backend()
    r = b.get("/api/health")
    assert r.status == 200 and r.header("content-type") == "application/json"
    assert r.json() == {"db": "postgres", "db_url_set": False,
                        "db_live": {"ok": False, "error": "QV_LOCAL_DATABASE_URL is not set"},
                        "version": "0.9.229"}

    handed = request("POST", "/api/bridge/agents/supervise", port=BACKEND_PORT,
                     json={"dispatch_id": None, "marker": "m", "project_id": 1, "run_id": "r1"})
    assert handed.status == 503
    assert handed.json() == {"ok": False, "error": "cannot keep the run: QV_LOCAL_DATABASE_URL is not set"}
    assert 'supervise: run "r1" NOT kept — QV_LOCAL_DATABASE_URL is not set' in b.log()
    assert "database not configured (QV_LOCAL_DATABASE_URL is not set)" in b.log()


def test_it_serves_only_its_routes_and_only_this_computers_programs(backend):
    backend()
    assert request("GET", "/api/other", port=BACKEND_PORT).status == 404
    assert request("GET", "/health", port=BACKEND_PORT).status == 404
    assert request("DELETE", "/api/health", port=BACKEND_PORT).status == 405
    assert request("GET", "/api/health", port=BACKEND_PORT, host="attacker.example").status == 403
    # A web page's request always carries its origin, even a page served from this computer.
    assert request("GET", "/api/health", port=BACKEND_PORT,
                   headers={"Origin": "http://localhost:3000"}).status == 403
    form = request("POST", "/api/bridge/agents/supervise", port=BACKEND_PORT, body=b"run_id=r1",
                   headers={"Content-Type": "application/x-www-form-urlencoded"})
    assert form.status == 415
    assert request("GET", "/api/health", port=BACKEND_PORT, host="localhost:8752").status == 200


def test_a_database_that_is_not_there_is_reported_without_its_password(backend):
    b = backend(QV_LOCAL_DATABASE_URL=f"postgresql://vantrel:{SECRET}@127.0.0.1:1/vantrel")
    live = b.get("/api/health").json()
    assert live["db_url_set"] is True and live["db_live"]["ok"] is False
    assert "Connection refused" in live["db_live"]["error"]
    assert SECRET not in json.dumps(live)
    assert "database postgresql://vantrel@127.0.0.1:1/vantrel" in b.log()
    assert "database: cannot use postgresql://vantrel@127.0.0.1:1/vantrel — " in b.log()
    assert SECRET not in b.log()


def write_key(home, name, key, mtime):
    folder = home / ".config" / "vantrel" / "keys"
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / name
    path.write_text(key + "\n")
    path.chmod(0o600)
    os.utime(path, (mtime, mtime))


def test_the_key_status_and_its_check_with_the_hosted_service(backend, tmp_path):
    hosted = JwksServer([KeyPair()], port=STANDIN_PORT, quiet=True,
                        ai_keys={"key-new-0001": {"scope": "org", "github_allowed": False}}).start()
    try:
        home = tmp_path / "home"
        write_key(home, "old.key", "key-old-0001", time.time() - 7200)
        write_key(home, "new.key", "key-new-0001", time.time() - 60)
        b = backend()

        status = b.get("/api/local/mcp-status").json()
        assert status["ok"] is True and status["has_token"] is True
        assert status["source"] == "file" and status["key_file"] == "new.key"
        assert "last" not in status and "scope" not in status  # never checked yet
        assert [(f["name"], f["in_use"]) for f in status["token_files"]] == [("new.key", True), ("old.key", False)]
        assert status["environment"] == {"name": "QV_MCP_KEY", "set": False, "in_use": False,
                                         "where": "from your environment"}
        assert status["problems"] == []
        assert not hosted.requests

        checked = b.get("/api/local/mcp-status?probe=1").json()
        assert checked["last"]["verdict"] == "accepted"
        assert checked["scope"] == "org" and checked["github_allowed"] is False
        assert [r["authorization"] for r in hosted.requests] == ["Bearer key-new-0001"]
        # The verdict is kept: a later reading without a check shows it.
        assert b.get("/api/local/mcp-status").json()["last"] == checked["last"]

        b.stop()
        b = backend(QV_MCP_KEY="key-unknown-0001")
        rejected = b.get("/api/local/mcp-status?probe=1").json()
        assert rejected["source"] == "environment"
        assert rejected["last"]["verdict"] == "rejected" and rejected["last"]["detail"] == "unknown key"
        assert "scope" not in rejected
        assert [f["in_use"] for f in rejected["token_files"]] == [False, False]
    finally:
        hosted.stop()

    offline = b.get("/api/local/mcp-status?probe=1").json()
    assert offline["last"]["verdict"] == "unreachable"
    for key in ("key-new-0001", "key-old-0001", "key-unknown-0001"):
        assert key not in b.log()
    assert "mcp: the key from QV_MCP_KEY was checked with http://127.0.0.1:8000: rejected — unknown key" in b.log()
