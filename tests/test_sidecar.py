"""The sidecar's supervision through the real program in windowed mode (the headless shell): a
private copy of the program with a configurable stand-in sidecar beside it (standin_sidecar.py;
no database is installed there, so the sidecar starts without an address) for launching,
restarting, giving up and stopping; and the real vantrel-backend beside the program and Debian's
PostgreSQL for the whole local tier."""
import http.client
import json
import os
import random
import shutil
import signal
import string
import time

import pytest

from bridge_fixture import BridgeProcess, base_env, install_program, request
from pg_fixture import PG_BIN, PgInstall, alive, pg_installed, psql, stop, wait_logged, wait_ready
from test_backend import backend_bin

HERE = os.path.dirname(os.path.abspath(__file__))
SIDECAR_PORT = 8752


@pytest.fixture(scope="module")
def standin_app(tmp_path_factory):
    """The program with the stand-in installed as its sidecar."""
    app = tmp_path_factory.mktemp("app")
    install_program(app)
    os.symlink(os.path.join(HERE, "standin_sidecar.py"), app / "vantrel-backend")
    return app


@pytest.fixture
def program(standin_app, tmp_path):
    """Factory: program(**env) -> BridgeProcess, started windowed; every one is stopped at the end."""
    started = []
    state = tmp_path / "standin"
    state.mkdir()

    def start(**env):
        full = base_env(tmp_path)
        full.pop("QV_BRIDGE_ONLY")
        full["STANDIN_STATE_DIR"] = str(state)
        full.update(env)
        p = BridgeProcess(full, full["QV_BRIDGE_LOG"], argv=[str(standin_app / "vantrel")])
        started.append(p)
        p.wait_listening()
        return p

    yield start
    for p in started:
        if p.proc.poll() is None:
            stop(p)


def sidecar_record():
    return request("GET", "/health").json()["sidecar"]


def wait_for(condition, timeout=30.0):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def standin_starts(tmp_path):
    path = tmp_path / "standin" / "starts"
    return path.read_text().splitlines() if path.exists() else []


def sidecar_lines(p):
    return [m for m in p.log_messages() if m.startswith(("sidecar: ", "exit: "))]


def test_the_sidecar_starts_after_the_database_and_stops_before_it(program, standin_app, tmp_path):
    p = program()
    assert wait_for(lambda: sidecar_record()["status"] == "ok"), p.stderr_text()
    [start] = standin_starts(tmp_path)
    pid, url = start.split()
    assert url == "-"  # no database beside this copy: the sidecar starts without an address

    record = sidecar_record()
    assert record == {"status": "ok", "port": SIDECAR_PORT, "pid": int(pid), "restarts": 0, "supervised": True,
                      "log": str(tmp_path / "sidecar.log")}
    messages = p.log_messages()
    no_pg = messages.index("pg: no bundled PostgreSQL found beside the executable — the installer should have placed "
                           "resources/pg. The local tier will report an unavailable DB.")
    launched = messages.index(f"sidecar: launched {standin_app / 'vantrel-backend'} on 127.0.0.1:8752 (pid {pid})")
    assert no_pg < launched
    assert f"sidecar: output -> {tmp_path / 'sidecar.log'}" in messages
    assert f"standin sidecar run 1 (pid {pid})" in (tmp_path / "sidecar.log").read_text()

    assert stop(p) == 0
    lines = sidecar_lines(p)
    after_stop = lines[lines.index(f"sidecar: stop requested (pid {pid})"):]
    assert [m for m in after_stop if m.startswith("exit: ")] == [f"exit: sidecar pid {pid} stopped",
                                                                 "exit: no database was running"]
    # The watch's own line about the exit may come late, or not at all when the process ends first.
    assert set(m for m in after_stop[1:] if not m.startswith("exit: ")) <= {"sidecar: exited after a requested stop"}
    assert not alive(int(pid))


def test_a_sidecar_that_dies_twice_is_restarted_and_then_stays(program, tmp_path):
    p = program(STANDIN_DIE_TIMES="2", QV_SIDECAR_BACKOFF_MS="0")
    assert wait_for(lambda: sidecar_record()["status"] == "ok"), p.stderr_text()
    starts = standin_starts(tmp_path)
    assert len(starts) == 3
    record = sidecar_record()
    assert record["restarts"] == 2 and record["supervised"] is True
    assert record["pid"] == int(starts[-1].split()[0])
    died = [m for m in sidecar_lines(p) if m.startswith("sidecar: DIED")]
    assert [m.split(" — ")[0] for m in died] == ["sidecar: DIED (exit code: 3) after 0s"] * 2
    assert died[1].endswith(f"Restart attempt 2/5. Its own output is in {tmp_path / 'sidecar.log'}")
    assert f"sidecar: restarted on 127.0.0.1:8752 (pid {record['pid']})" in p.log_messages()


def test_a_sidecar_that_keeps_exiting_is_given_up(program, tmp_path):
    # How many restarts come before the give-up is the supervisor's rule, tested with a fake child
    # in supervision/supervisor_test.cpp; here: the program's lines and record after it.
    p = program(STANDIN_EXIT_AFTER_MS="100", QV_SIDECAR_BACKOFF_MS="+0")
    assert wait_logged(p, "restarts are used — GIVING UP"), p.stderr_text()
    gave_up = [m for m in sidecar_lines(p) if "GIVING UP" in m]
    assert gave_up[0].startswith("sidecar: DIED (exit code: 4) after ")
    assert wait_for(lambda: sidecar_record()["status"] == "down")
    record = sidecar_record()
    assert record["pid"] is None and record["supervised"] is False and record["restarts"] == 5
    assert stop(p) == 0
    assert sidecar_lines(p)[-2:] == ["exit: no sidecar was running", "exit: no database was running"]


@pytest.mark.skipif(not pg_installed(), reason=f"PostgreSQL 15 is not installed in {PG_BIN}")
def test_the_real_backend_on_the_local_database(tmp_path):
    install = PgInstall()
    p = None
    try:
        shutil.copy2(backend_bin(), install.app / "vantrel-backend")
        home = install.new_home("tier")
        p = install.start(home)
        p.wait_listening()
        port = wait_ready(p)
        password = (install.data_dir(home) / "qv_pg_password").read_text()

        def health():
            r = request("GET", "/api/health", port=SIDECAR_PORT)
            return r.json() if r.status == 200 else None

        def live():
            try:
                h = health()
            except OSError:
                return False
            return bool(h and h["db_live"]["ok"])

        assert wait_for(live, 60), p.stderr_text()
        assert health() == {"db": "postgres", "db_url_set": True, "db_live": {"ok": True}, "version": "0.9.229"}
        record = sidecar_record()
        assert record["status"] == "ok" and record["supervised"] is True

        handed = request("POST", "/api/bridge/agents/supervise", port=SIDECAR_PORT,
                         json={"dispatch_id": {"n": 1}, "marker": "m", "project_id": 7, "run_id": "run-1"})
        assert handed.status == 200 and handed.json() == {"ok": True, "run_id": "run-1", "supervised": True}
        assert psql(port, password, "select run_id, project_id, dispatch_id, marker from supervised_agent_runs") == \
            (0, 'run-1|7|{"n": 1}|m')
        # A text with U+0000 would be kept cut short, as another run or marker: refused instead.
        for body in ({"marker": "m\0x", "run_id": "run-1"}, {"marker": "m", "run_id": "run-1\0x"},
                     {"dispatch_id": {"k\0": 1}, "marker": "m", "run_id": "run-2"}):
            refused = request("POST", "/api/bridge/agents/supervise", port=SIDECAR_PORT,
                              json={"dispatch_id": None, "project_id": 8, **body})
            assert refused.status == 400 and "holds U+0000" in refused.text, refused.text
        assert psql(port, password, "select run_id, project_id, dispatch_id, marker from supervised_agent_runs") == \
            (0, 'run-1|7|{"n": 1}|m')

        # Any program of this computer may hand over runs: what it can make the database keep is
        # bounded, each value by its size and the runs by their number and bytes, the oldest dropped.
        too_large = request("POST", "/api/bridge/agents/supervise", port=SIDECAR_PORT,
                            json={"dispatch_id": None, "marker": "m" * 60_000, "project_id": 8, "run_id": "run-big"})
        assert too_large.status == 413
        assert too_large.text == \
            "Value too large in the request body: `marker` is 60000 bytes, more than the 4096 kept"
        code, out = psql(port, password, """insert into supervised_agent_runs (run_id, project_id, dispatch_id, marker, handed_at)
            select 'old-' || i, 1, 'null', '', now() - make_interval(secs => 20000 - i) from generate_series(1, 10000) i""")
        assert code == 0, out
        handed = request("POST", "/api/bridge/agents/supervise", port=SIDECAR_PORT,
                         json={"dispatch_id": None, "marker": "m", "project_id": 7, "run_id": "run-2"})
        assert handed.status == 200, handed.text
        assert psql(port, password, "select count(*), count(*) filter (where run_id in ('old-1', 'old-2', 'run-big')), "
                    "count(*) filter (where run_id in ('old-3', 'run-1', 'run-2')) from supervised_agent_runs") == \
            (0, "10000|0|3")

        # And by their bytes: runs at the largest sizes, of letters that do not compress, fill the
        # bytes kept long before their number; the write-ahead log is kept small.
        letters = "".join(random.Random(7).choices(string.ascii_letters, k=16 * 1024 + 500))
        for i in range(500):
            run_id = f"big-{i:03d}-"
            handed = request("POST", "/api/bridge/agents/supervise", port=SIDECAR_PORT,
                             json={"dispatch_id": letters[i:i + 16 * 1024 - 2], "marker": letters[i:i + 4096],
                                   "project_id": 1, "run_id": run_id + letters[i:i + 2048 - len(run_id)]})
            assert handed.status == 200, handed.text
        code, out = psql(port, password, "select count(*), sum(pg_column_size(run_id) + pg_column_size(dispatch_id) "
                         "+ pg_column_size(marker)), bool_or(run_id like 'big-499-%') from supervised_agent_runs")
        assert code == 0, out
        count, kept, newest = out.split("|")
        assert 300 < int(count) < 400 and int(kept) <= 8 * 1024 * 1024 and newest == "t", out
        # The room of the runs dropped is made usable again as they go, not a minute later.
        code, vacuums = psql(port, password, "select vacuum_count from pg_stat_user_tables "
                             "where relname = 'supervised_agent_runs'")
        assert code == 0 and int(vacuums) > 0, vacuums
        assert "supervise: cannot" not in (install.root / "sidecar.log").read_text()
        assert psql(port, password, "show max_wal_size") == (0, "32MB")

        # The database's watch restarts a killed server; the same backend, not restarted, finds
        # it again by itself (its connection died with the old server).
        postmaster = int((install.data_dir(home) / "pgdata" / "postmaster.pid").read_text().split()[0])
        os.kill(postmaster, signal.SIGKILL)
        assert wait_logged(p, f"pg: postmaster restarted on 127.0.0.1:{port}", 60)
        assert wait_for(live, 60)
        assert sidecar_record()["pid"] == record["pid"] and sidecar_record()["restarts"] == 0
        sidecar_log = (install.root / "sidecar.log").read_text()
        assert f"database: connected to postgresql://vantrel@127.0.0.1:{port}/vantrel" in sidecar_log
        # The server's notices ("… already exists, skipping", at every hand-off) stay out of it.
        assert "NOTICE" not in sidecar_log

        assert stop(p) == 0
        lines = [m for m in p.log_messages() if m.startswith("exit: ")]
        assert lines[0] == f"exit: sidecar pid {record['pid']} stopped"
        assert lines[1].startswith("exit: postgres pid ")
        for text in (p.log_text(), p.stderr_text(), sidecar_log, json.dumps(record)):
            assert password not in text
    finally:
        if p and p.proc.poll() is None:
            stop(p)
        install.remove()


def start_with_the_real_backend(tmp_path):
    """The program, windowed, with the real backend installed beside it as its sidecar."""
    app = tmp_path / "app"
    app.mkdir()
    install_program(app)
    shutil.copy2(backend_bin(), app / "vantrel-backend")
    env = base_env(tmp_path)
    env.pop("QV_BRIDGE_ONLY")
    return BridgeProcess(env, env["QV_BRIDGE_LOG"], argv=[str(app / "vantrel")])


def test_the_real_backend_ends_with_a_program_that_was_killed(tmp_path):
    p = start_with_the_real_backend(tmp_path)
    p.wait_listening()
    assert wait_for(lambda: sidecar_record()["status"] == "ok"), p.stderr_text()
    pid = sidecar_record()["pid"]
    p.proc.kill()
    p.wait_exit()
    assert wait_for(lambda: not alive(pid), 15)
    assert "is gone — exiting" in (tmp_path / "sidecar.log").read_text()


def test_the_real_backend_logs_request_values_cut_and_keeps_its_log_bounded_while_running(tmp_path):
    """Every request with a foreign Host header is refused and logged: the header's value is cut
    to a short prefix, and under a flood of such requests the backend moves the sidecar log aside
    as it grows, so that the log and its one older generation stay near 1 MiB each."""
    p = start_with_the_real_backend(tmp_path)
    try:
        p.wait_listening()
        assert wait_for(lambda: sidecar_record()["status"] == "ok"), p.stderr_text()
        log, old = tmp_path / "sidecar.log", tmp_path / "sidecar.log.old"

        assert request("GET", "/api/health", host="h" * 60 * 1024, port=SIDECAR_PORT).status == 403
        cut_host = '"' + "h" * 200 + '…[cut]"'
        assert wait_for(lambda: f"refused a request for host {cut_host} — " in log.read_text())

        # About 330 bytes a line: 4,000 of them pass 1 MiB. One connection, kept alive.
        conn = http.client.HTTPConnection("127.0.0.1", SIDECAR_PORT, timeout=30)
        for i in range(4000):
            conn.putrequest("GET", "/api/health", skip_host=True, skip_accept_encoding=True)
            conn.putheader("Host", f"flood-{i:05d}-" + "f" * 2000)
            conn.endheaders()
            response = conn.getresponse()
            response.read()
            assert response.status == 403
        conn.close()
        assert wait_for(lambda: "flood-03999-" in log.read_text())
        assert old.exists() and "flood-00000-" in old.read_text(encoding="utf-8", errors="replace")
        for path in (log, old):
            assert path.stat().st_size < (1 << 20) + 4096, path
            assert max(len(line) for line in path.read_bytes().splitlines()) < 400, path
    finally:
        stop(p)
