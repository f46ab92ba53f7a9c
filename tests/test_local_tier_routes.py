"""The local tier's bridge routes and its lifecycle through the real program: the sidecar log,
the local status, the restart of local services and the incident reports, first bridge-only (the
routes alone, with report files written by the test), then windowed (the headless shell) with the
stand-in sidecar beside the program, where a give-up writes a report and asks its question on
standard error, and last with Debian's PostgreSQL for the restart of the database and the check
after the database's own restart."""
import json
import os
import shutil
import signal
import threading
import time

import pytest

from bridge_fixture import BridgeProcess, JWKS_URL, base_env, install_program, request
from hosted_standin import mint_token
from pg_fixture import PG_BIN, PgInstall, alive, pg_installed, postmaster_pid, stop, wait_logged, wait_ready

HERE = os.path.dirname(os.path.abspath(__file__))
REPORT_ID = "20260923T101500Z"
NOT_HERE = ("the local database and backend are not run by this copy of Vantrel (bridge-only mode, or another copy "
            "runs them)")


def compact(value) -> bytes:
    """The program's JSON form: compact, keys sorted at every level, UTF-8 unescaped."""
    return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False).encode()


def wait_for(condition, timeout=30.0):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def sidecar_up() -> bool:
    return request("GET", "/health").json()["sidecar"]["status"] == "ok"


def incidents_dir(env) -> str:
    return os.path.join(env["LOCALAPPDATA"], "Vantrel", "incidents")


# ---- bridge-only: the routes alone ----

def test_the_sidecar_log_route_answers_without_a_token_and_leaves_secrets_out(start_bridge, tmp_env):
    b = start_bridge(env={"BRIDGE_JWKS_URLS": ""})  # no keys: the gated routes would answer 503
    log = tmp_env["QV_SIDECAR_LOG"]
    lines = [f"line {i}" for i in range(1, 451)]
    lines[447] = "QV_LOCAL_DATABASE_URL=postgresql://vantrel:hunter2@127.0.0.1:5433/vantrel"
    with open(log, "w") as f:
        f.write("\r\n".join(lines) + "\n")

    def get(query=""):
        return request("GET", "/v1/sidecar/log" + query)

    r = get()
    assert r.status == 200 and r.header("content-type") == "application/json"
    kept = lines[410:447] + lines[448:]
    assert r.body == compact({"lines": kept, "ok": True, "path": log, "returned": 39, "total_lines": 450})
    assert b"hunter2" not in r.body
    assert get("?tail=0").json() == {"lines": [], "ok": True, "path": log, "returned": 0, "total_lines": 450}
    for query in ("?tail=5000", "?tail=4294967295", "?tail=%2B400"):
        body = get(query).json()
        assert body["returned"] == 399 and body["lines"][0] == "line 51", query
    assert get("?other=1").json()["returned"] == 39
    assert get("?tail=2").json()["lines"] == ["line 449", "line 450"]

    refusals = {
        "?tail=4294967296": "number too large to fit in target type",
        "?tail=-1": "invalid digit found in string",
        "?tail=": "cannot parse integer from empty string",
        "?tail=1&tail=2": "duplicate field `tail`",
    }
    for query, message in refusals.items():
        r = get(query)
        assert (r.status, r.text) == (400, "Failed to deserialize query string: " + message), query

    # Every item of a list given to a secret key, also at the key's own indentation; a list
    # given to another key stays.
    with open(log, "w") as f:
        f.write("config:\n  passwords:\n  - hunter2\n  - letmein\n  hosts:\n  - alpha\n")
    assert get().json()["lines"] == ["config:", "  hosts:", "  - alpha"]

    with open(log, "wb") as f:
        f.write(b"a\r\nb\xff\n")
    assert get().body == compact({"error": "stream did not contain valid UTF-8", "ok": False, "path": log})
    os.remove(log)
    assert get().body == compact({"error": "No such file or directory (os error 2)", "ok": False, "path": log})
    assert "sidecar/log" not in b.log_text()  # the route logs nothing


def test_the_sidecar_log_route_holds_little_whatever_the_log_holds(start_bridge, tmp_env):
    """A sparse log of 64 MiB of NUL bytes without a line feed is one line, cut; a log of long
    lines gives as many of them as the reply's cap holds, each cut; reads at once beyond their
    small cap wait for a place and are all served."""
    start_bridge(env={"BRIDGE_JWKS_URLS": ""})
    log = tmp_env["QV_SIDECAR_LOG"]
    with open(log, "wb") as f:
        f.truncate(64 << 20)
    cut = "\u2026[cut]"
    r = request("GET", "/v1/sidecar/log?tail=400")
    assert r.json() == {"lines": ["\0" * 4096 + cut], "ok": True, "path": log, "returned": 1, "total_lines": 1}
    assert len(r.body) < 64 << 10

    with open(log, "w") as f:
        f.write(("x" * 60_000 + "\n") * 400)
    replies = []

    def get():
        replies.append(request("GET", "/v1/sidecar/log?tail=400"))

    threads = [threading.Thread(target=get) for _ in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert [r.status for r in replies] == [200] * 16
    for r in replies:
        body = r.json()
        assert body["total_lines"] == 400 and body["returned"] == 63
        assert body["lines"] == ["x" * 4096 + cut] * 63


def test_the_gated_routes_decode_first_then_check_the_token(bridge):
    assert request("GET", "/v1/local/status").text == "missing bearer token"
    r = request("GET", "/v1/local/status", headers={"Authorization": "bearer " + bridge.token()})
    assert (r.status, r.text) == (401, "missing bearer token")
    r = request("POST", "/v1/local/restart", json={})
    assert (r.status, r.text) == (422, "Failed to deserialize the JSON body into the target type: missing field "
                                       "`target` at line 1 column 2")
    assert request("POST", "/v1/local/restart", json={"target": "all"}).status == 401
    r = request("GET", "/v1/local/incidents/%FF")
    assert (r.status, r.text) == (400, "Invalid URL: Invalid UTF-8 in `id`")
    r = request("POST", "/v1/local/incidents/x/sent", json={})
    assert (r.status, r.text) == (422, "Failed to deserialize the JSON body into the target type: missing field "
                                       "`remoteId` at line 1 column 2")


def test_without_keys_the_gated_routes_answer_503(start_bridge, jwks_key):
    start_bridge(env={"BRIDGE_JWKS_URLS": ""})
    r = request("GET", "/v1/local/status", headers={"Authorization": "Bearer " + mint_token(jwks_key)})
    assert (r.status, r.text) == (503, "bridge auth not ready (JWKS unreachable)")


def test_status_and_restart_in_a_process_without_the_local_tier(bridge):
    auth = bridge.auth()
    r = request("GET", "/v1/local/status", headers=auth)
    assert r.status == 200
    status = r.json()
    assert sorted(status) == ["db", "incidents", "localDb", "localDbFault", "localDbMsg", "sidecar"]
    assert status["incidents"] == [] and status["localDb"] == "down"

    r = request("POST", "/v1/local/restart", headers=auth, json={"target": "Sidecar"})
    assert r.body == compact({"error": 'unknown restart target "Sidecar" (expected sidecar, db or all)', "ok": False})
    # Bridge-only: nothing to restart, and nothing may be started that no exit step would stop.
    r = request("POST", "/v1/local/restart", headers=auth, json={"target": "all"})
    assert r.body == compact({"error": NOT_HERE, "ok": False})
    messages = bridge.log_messages()
    assert "bridge: POST /v1/local/restart target=Sidecar" in messages
    assert "bridge: POST /v1/local/restart target=all" in messages
    assert not any(m.startswith("local: restart requested") for m in messages)


def test_a_restart_target_is_logged_on_one_line(bridge):
    # A line break in the target would start a line that reads as an entry of its own, and the
    # incident reports copy the log's last lines.
    target = "all\n1797000000 PANIC: injected\r\n"
    shown = '"all\\n1797000000 PANIC: injected\\r\\n"'
    r = request("POST", "/v1/local/restart", headers=bridge.auth(), json={"target": target})
    assert r.body == compact({"error": f"unknown restart target {shown} (expected sidecar, db or all)", "ok": False})
    assert [m for m in bridge.log_messages() if "PANIC" in m] == [f"bridge: POST /v1/local/restart target={shown}"]


def test_incident_reports_are_read_and_marked_sent(bridge, tmp_env):
    auth = bridge.auth()
    folder = incidents_dir(tmp_env)
    os.makedirs(folder)
    report = {"schema": 1, "id": REPORT_ID, "component": "db", "reason": "postgres exited",
              "health": {"z": 1, "a": {"y": [], "b": "ü"}}, "restarts": 5, "lastExit": None}
    path = os.path.join(folder, REPORT_ID + ".json")
    with open(path, "w") as f:
        json.dump(report, f, indent=2, ensure_ascii=False)  # the file's own key order
    with open(os.path.join(folder, "20260101T000000Z.json"), "w") as f:
        f.write('{"id": ')

    r = request("GET", f"/v1/local/incidents/{REPORT_ID}", headers=auth)
    assert r.status == 200
    assert r.body == compact(dict(report, path=path, sent=False, sentInfo=None))

    def refused(method, target, body=None):
        r = request(method, target, headers=auth, json=body)
        return r.status, r.json()

    missing = os.path.join(folder, "20260102T000000Z.json")
    assert refused("GET", "/v1/local/incidents/" + "a" * 41) == (404, {"error": f'not an incident id: "{"a" * 41}"',
                                                                      "ok": False})
    assert refused("GET", "/v1/local/incidents/a.b") == (404, {"error": 'not an incident id: "a.b"', "ok": False})
    assert refused("GET", "/v1/local/incidents/20260102T000000Z") == (
        404, {"error": f"incident 20260102T000000Z: cannot read {missing}: No such file or directory (os error 2)",
              "ok": False})
    status, body = refused("GET", "/v1/local/incidents/20260101T000000Z")
    assert status == 404 and body["error"].startswith("incident 20260101T000000Z: bad JSON: ")

    for remote in ("", None, True):
        assert refused("POST", f"/v1/local/incidents/{REPORT_ID}/sent", {"remoteId": remote}) == (
            400, {"error": "remoteId must be a non-empty string or a number, got " + json.dumps(remote), "ok": False})
    assert refused("POST", "/v1/local/incidents/20260102T000000Z/sent", {"remoteId": "r-1"}) == (
        400, {"error": "incident 20260102T000000Z does not exist", "ok": False})
    assert not os.path.exists(os.path.join(folder, "20260102T000000Z.sent"))

    for remote, text in ((42, "42"), ("r-2", "r-2")):
        r = request("POST", f"/v1/local/incidents/{REPORT_ID}/sent", headers=auth, json={"remoteId": remote})
        assert r.status == 200
        body = r.json()
        assert body["ok"] is True and body["incident"]["sent"] is True
        assert body["incident"]["sentInfo"]["remoteId"] == text
        assert f"incident: {REPORT_ID} marked sent (remote id {text})" in bridge.log_messages()
    assert request("GET", f"/v1/local/incidents/{REPORT_ID}", headers=auth).json()["sentInfo"]["remoteId"] == "r-2"


# ---- windowed, with the stand-in sidecar ----

@pytest.fixture
def tier(jwks_server, tmp_path):
    """Factory: tier(**env) -> BridgeProcess, windowed, with the stand-in as its sidecar and no
    database beside it."""
    app = tmp_path / "app"
    app.mkdir()
    install_program(app)
    os.symlink(os.path.join(HERE, "standin_sidecar.py"), app / "vantrel-backend")
    state = tmp_path / "standin"
    state.mkdir()
    started = []

    def start(**extra):
        env = base_env(tmp_path)
        env.pop("QV_BRIDGE_ONLY")
        env.update({"STANDIN_STATE_DIR": str(state), **extra})
        p = BridgeProcess(env, env["QV_BRIDGE_LOG"], argv=[str(app / "vantrel")])
        p.keys = jwks_server.keys
        started.append(p)
        p.wait_listening()
        return p

    yield start
    for p in started:
        if p.proc.poll() is None:
            stop(p)


def test_a_give_up_saves_a_report_asks_and_the_routes_serve_it(tier, jwks_key, tmp_path):
    auth = {"Authorization": "Bearer " + mint_token(jwks_key)}
    sidecar_log = tmp_path / "sidecar.log"
    sidecar_log.write_text("an earlier run\nQV_DB_PASSWORD=hunter2\n")
    p = tier(STANDIN_DIE_TIMES="6", QV_SIDECAR_BACKOFF_MS="0")
    assert wait_logged(p, "local: the give-up dialog was dismissed", 60), p.stderr_text()

    reason = "the local backend exited 6 times in a row (exit code: 3) and was restarted 5 times"
    [report_file] = [n for n in os.listdir(incidents_dir(p.env)) if n.endswith(".json")]
    report_id = report_file[:-5]
    report_path = os.path.join(incidents_dir(p.env), report_file)
    assert p.wait_for_stderr(
        "[dialog] Vantrel needs you\nVantrel stopped restarting its local backend (sidecar).\n\n"
        f"Why: {reason}.\nLast exit: exit code: 3.\n\nAn error report was saved on this computer:\n{report_path}\n"
        "Nothing has been sent.\n\nRestart local services: stop and start the local database and backend again.\n"
        "Review report: open the Vantrel window to read the report and choose whether to send it.\n"), p.stderr_text()
    messages = p.log_messages()
    assert messages.index(f"incident: report written to {report_path}") < \
        messages.index("local: local backend (sidecar) supervision GAVE UP — asking a human") < \
        messages.index("local: the give-up dialog was dismissed")

    status = request("GET", "/v1/local/status", headers=auth).json()
    assert [(i["id"], i["component"], i["sent"]) for i in status["incidents"]] == [(report_id, "sidecar", False)]
    assert status["sidecar"]["gaveUp"] is True
    r = request("GET", f"/v1/local/incidents/{report_id}", headers=auth)
    report = r.json()
    assert (report["component"], report["reason"], report["lastExit"], report["restarts"]) == \
        ("sidecar", reason, "exit code: 3", 5)
    assert report["os"] == "linux x86_64" and report["versions"]["sidecar"] is None
    assert "an earlier run" in report["logs"]["sidecar"] and b"hunter2" not in r.body

    # The log route leaves the key's line out but counts it.
    tail = request("GET", "/v1/sidecar/log?tail=400").json()
    assert tail["returned"] == tail["total_lines"] - 1 and "an earlier run" in tail["lines"]

    # The seventh run of the stand-in stays up: a restart of the sidecar brings it back.
    r = request("POST", "/v1/local/restart", headers=auth, json={"target": "sidecar", "also": [1]})
    body = r.json()
    assert r.status == 200 and body["ok"] is True, body
    assert body["status"]["sidecar"]["status"] in ("ok", "starting") and body["status"]["sidecar"]["gaveUp"] is False
    messages = p.log_messages()
    assert messages.index("bridge: POST /v1/local/restart target=sidecar") < \
        messages.index("local: restart requested (sidecar)")


def test_a_full_restart_without_a_database_restarts_the_sidecar_and_says_so(tier, jwks_key, tmp_path):
    p = tier()
    assert wait_for(sidecar_up), p.stderr_text()
    r = request("POST", "/v1/local/restart", headers={"Authorization": "Bearer " + mint_token(jwks_key)},
                json={"target": "db"})
    assert r.body == compact({"error": "the local database did not come back — see the bridge log and qv_pg.log",
                              "ok": False})
    runs = tmp_path / "standin" / "starts"
    assert wait_for(lambda: len(runs.read_text().split()) == 4)
    starts = runs.read_text().split()
    assert starts[1::2] == ["-", "-"]  # two runs, neither with a database address
    messages = p.log_messages()
    assert f"local: stopped in order — sidecar pid {starts[0]} stopped; no database data directory" in messages or \
        f"local: stopped in order — sidecar pid {starts[0]} stopped; no database was running" in messages
    assert stop(p) == 0
    assert [m for m in p.log_messages() if m.startswith("exit: ")] == [f"exit: sidecar pid {starts[2]} stopped",
                                                                       "exit: no database was running"]


# ---- windowed, with the database ----

@pytest.mark.skipif(not pg_installed(), reason=f"PostgreSQL 15 is not installed in {PG_BIN}")
def test_the_database_restarts_on_request_and_is_checked_after_its_own_restart(jwks_server, jwks_key):
    install = PgInstall()
    p = None
    try:
        # A copy: the user the program runs as may not reach the source folder.
        shutil.copy2(os.path.join(HERE, "standin_sidecar.py"), install.app / "vantrel-backend")
        home = install.new_home("tier")
        state = home / "standin"
        state.mkdir()
        install.own(state)
        p = install.start(home, BRIDGE_JWKS_URLS=JWKS_URL, STANDIN_STATE_DIR=str(state))
        p.wait_listening()
        wait_ready(p)
        assert wait_for(sidecar_up, 60), p.stderr_text()
        pid_file = install.data_dir(home) / "pgdata" / "postmaster.pid"
        first = postmaster_pid(pid_file)

        auth = {"Authorization": "Bearer " + mint_token(jwks_key)}
        r = request("POST", "/v1/local/restart", headers=auth, json={"target": "db"}, timeout=180)
        body = r.json()
        assert r.status == 200 and body["ok"] is True, body
        assert body["status"]["db"]["status"] == "ok", body
        # The sidecar was started again just before the status: it reaches "ok" once it answers.
        assert wait_for(lambda: request("GET", "/v1/local/status", headers=auth).json()["localDb"] == "ok")
        assert not alive(first)
        second = postmaster_pid(pid_file)
        runs = (state / "starts").read_text().splitlines()
        assert len(runs) == 2 and all(run.split()[1].startswith("postgresql://vantrel:") for run in runs)
        messages = p.log_messages()
        stopped = [m for m in messages if m.startswith("local: stopped in order — ")]
        assert stopped == [f"local: stopped in order — sidecar pid {runs[0].split()[0]} stopped; "
                           f"postgres pid {first} stopped (fast shutdown)"]

        # The database's own watch starts a killed server again; the check then finds the
        # stand-in reporting its database as live, and leaves it running.
        port = int(runs[1].split("@127.0.0.1:")[1].split("/")[0])
        os.kill(second, signal.SIGKILL)
        assert wait_logged(p, "local: sidecar recovered on its own ", 90), p.stderr_text()
        messages = p.log_messages()
        assert messages.index(f"local: database restarted on :{port} — confirming it accepts queries") < \
            [i for i, m in enumerate(messages) if m.startswith(f"local: database on :{port} accepting queries after ")][0]
        assert len((state / "starts").read_text().splitlines()) == 2

        assert stop(p) == 0
        exits = [m for m in p.log_messages() if m.startswith("exit: ")]
        assert len(exits) == 2 and exits[1].startswith("exit: postgres pid ")
    finally:
        if p and p.proc.poll() is None:
            stop(p)
        install.remove()


@pytest.mark.skipif(not pg_installed(), reason=f"PostgreSQL 15 is not installed in {PG_BIN}")
def test_closing_during_the_bring_up_leaves_no_child_running():
    install = PgInstall()
    p = None
    try:
        # A copy: the user the program runs as may not reach the source folder.
        shutil.copy2(os.path.join(HERE, "standin_sidecar.py"), install.app / "vantrel-backend")
        home = install.new_home("closing")
        state = home / "standin"
        state.mkdir()
        install.own(state)
        p = install.start(home, STANDIN_STATE_DIR=str(state))
        assert wait_logged(p, "pg: initialising cluster at ", 60), p.stderr_text()
        assert stop(p, 180) == 0
        messages = p.log_messages()
        assert ("local: Vantrel is closing — waiting for the local tier's bring-up, restart or check in progress, "
                "which starts nothing more") in messages
        assert "local: Vantrel is closing — the local backend is not started" in messages
        assert not (state / "starts").exists()  # the sidecar was never started
        exits = [m for m in messages if m.startswith("exit: ")]
        assert exits[0] == "exit: no sidecar was running" and len(exits) == 2, messages
        pid = postmaster_pid(install.data_dir(home) / "pgdata" / "postmaster.pid")
        assert pid is None or not alive(pid), messages
        # The bring-up was told to stop rather than waited for (initdb, say, removes what it
        # made), and what it left lets the next start bring the database up.
        assert "pg: the bring-up of the database stops here: Vantrel is closing" in messages, messages
        p = install.start(home, STANDIN_STATE_DIR=str(state))
        wait_ready(p)
        assert stop(p, 60) == 0
    finally:
        if p and p.proc.poll() is None:
            stop(p)
        install.remove()
