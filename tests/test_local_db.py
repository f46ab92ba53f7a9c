"""The local database through the real program and Debian's PostgreSQL 15: first run, adoption,
a dead server's lock file, the restart after a crash (also while a backend of the killed server
lingers), the orderly stop at exit, the cases in which no database is started, and a server that
never gets ready. The tests of the shared cluster run in file order and leave it stopped;
initialising it once keeps the file short."""
import os
import shutil
import signal
import stat
import subprocess
import time

import pytest

from bridge_fixture import JWKS_URL, request
from hosted_standin import mint_token
from pg_fixture import (PG_BIN, PgInstall, alive, pg_installed, postmaster_pid, psql, stop, wait_logged,
                        wait_ready)

pytestmark = pytest.mark.skipif(not pg_installed(), reason=f"PostgreSQL 15 is not installed in {PG_BIN}")


@pytest.fixture(scope="module")
def install():
    inst = PgInstall()
    yield inst
    inst.remove()


@pytest.fixture(scope="module")
def home(install):
    """The per-user data folder of the shared cluster."""
    return install.new_home("shared")


@pytest.fixture
def started(install):
    """Factory: start(home, ...) -> BridgeProcess; every process is stopped at the end."""
    procs = []

    def start(home, **kwargs):
        p = install.start(home, **kwargs)
        procs.append(p)
        return p

    yield start
    for p in procs:
        if p.proc.poll() is None:
            stop(p)


def paths(install, home):
    data = install.data_dir(home)
    return data, data / "pgdata"


def pg_messages(p):
    return [m for m in p.log_messages() if m.startswith(("pg: ", "exit: "))]


def test_first_run_initialises_with_a_password_serves_and_stops(install, home, started):
    data, pgdata = paths(install, home)
    p = started(home)
    port = wait_ready(p)
    pid = postmaster_pid(pgdata / "postmaster.pid")

    messages = pg_messages(p)
    assert messages[0] == f"pg: initialising cluster at {pgdata}"
    ready = f"pg: ready on 127.0.0.1:{port} — accepted a connection and answered a query ("
    assert [m for m in messages if m.startswith(ready)], messages
    assert not [m for m in messages if "createdb" in m or "failed" in m], messages
    assert (pgdata / "qv_port").read_text() == str(port)

    password_file = data / "qv_pg_password"
    password = password_file.read_text()
    assert len(password) == 64 and stat.S_IMODE(password_file.stat().st_mode) == 0o600
    assert password not in p.log_text() and password not in p.stderr_text()
    assert not [f for f in os.listdir(data) if f.startswith(".qv_")]  # no password file left behind
    hba = [line.split() for line in (pgdata / "pg_hba.conf").read_text().splitlines()
           if line.strip() and not line.startswith("#")]
    assert hba and {fields[-1] for fields in hba} == {"scram-sha-256"}

    assert psql(port, password) == (0, "vantrel")
    code, output = psql(port, "not-the-password")
    assert code != 0 and "password authentication failed" in output

    assert stop(p) == 0
    assert pg_messages(p)[-3:] == ["pg: postmaster exited after a requested stop",
                                   f"pg: stopped (pid {pid}, fast shutdown)",
                                   f"exit: postgres pid {pid} stopped (fast shutdown)"]
    assert not (pgdata / "postmaster.pid").exists()


def test_a_server_left_running_is_adopted_and_stopped_at_exit(install, home, started):
    _, pgdata = paths(install, home)
    first = started(home)
    port = wait_ready(first)
    pid = postmaster_pid(pgdata / "postmaster.pid")
    first.proc.kill()  # the program dies; its server, in a session of its own, runs on
    first.wait_exit()
    assert alive(pid)

    second = started(home)
    assert wait_logged(second, f"pg: already running on 127.0.0.1:{port} — adopting (accepting after ", 120)
    assert not any("initialising" in m or "ready on" in m for m in pg_messages(second))
    assert (pgdata / "qv_port").read_text() == str(port)

    assert stop(second) == 0
    manner = "fast shutdown of an adopted cluster"
    assert pg_messages(second)[-3:] == [
        f"pg: stopping a cluster this process ADOPTED (postmaster pid {pid}) — it holds the instance lock, "
        "so the cluster is its to stop",
        f"pg: stopped (pid {pid}, {manner})",
        f"exit: postgres pid {pid} stopped ({manner})"]
    assert not alive(pid)


def test_a_killed_server_is_restarted_after_the_first_backoff(install, home, started):
    data, pgdata = paths(install, home)
    p = started(home)
    port = wait_ready(p)
    pid = postmaster_pid(pgdata / "postmaster.pid")

    killed_at = time.monotonic()
    os.kill(pid, signal.SIGKILL)
    restarted = f"pg: postmaster restarted on 127.0.0.1:{port}"
    assert wait_logged(p, restarted, 60), p.stderr_text()
    assert time.monotonic() - killed_at >= 2.0
    crash = [m for m in pg_messages(p) if m.startswith("pg: postmaster exited unexpectedly")]
    assert crash[0].startswith("pg: postmaster exited unexpectedly (signal: 9 (SIGKILL)) after ")
    assert crash[0].endswith("s — restart attempt 1/5")

    password = (data / "qv_pg_password").read_text()
    deadline = time.monotonic() + 60
    while psql(port, password)[0] != 0 and time.monotonic() < deadline:
        time.sleep(0.2)
    assert psql(port, password) == (0, "vantrel")
    new_pid = postmaster_pid(pgdata / "postmaster.pid")
    assert new_pid != pid

    assert stop(p) == 0
    assert pg_messages(p)[-1] == f"exit: postgres pid {new_pid} stopped (fast shutdown)"


def test_a_restart_waits_until_the_killed_servers_backends_are_gone(install, home, started):
    data, pgdata = paths(install, home)
    log = pgdata / "qv_pg.log"
    p = started(home)
    port = wait_ready(p)
    pid = postmaster_pid(pgdata / "postmaster.pid")
    password = (data / "qv_pg_password").read_text()
    log_start = log.stat().st_size

    # A backend that is stopped cannot notice that its server is gone, so it keeps the server's
    # shared memory, and PostgreSQL refuses to start while it does.
    env = {k: v for k, v in os.environ.items() if not k.startswith("PG")}
    env["PGPASSWORD"] = password
    client = subprocess.Popen([str(PG_BIN / "psql"), "-h", "127.0.0.1", "-p", str(port), "-U", "vantrel", "-d",
                               "vantrel", "-w", "-Atc", "select pg_sleep(600)"], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    backend = None
    try:
        deadline = time.monotonic() + 30
        while backend is None and time.monotonic() < deadline:
            code, out = psql(port, password, "select pid from pg_stat_activity where query = 'select pg_sleep(600)'")
            backend = int(out) if code == 0 and out.isdigit() else None
            time.sleep(0.1)
        assert backend, "the sleeping backend did not show up"
        os.kill(backend, signal.SIGSTOP)
        os.kill(pid, signal.SIGKILL)

        waiting = "pg: the old server's processes (pid "
        assert wait_logged(p, waiting, 60), p.stderr_text()
        line = [m for m in pg_messages(p) if m.startswith(waiting)][0]
        assert str(backend) in line[len(waiting):].split(")")[0].split(", ") and " still run — waiting up to " in line
        # Without the wait, the restarts after 2 and 6 s would have been refused and counted by now.
        time.sleep(8)
        assert not [m for m in pg_messages(p) if "restarted on" in m or "restart attempt 2/" in m], pg_messages(p)
        os.kill(backend, signal.SIGCONT)

        assert wait_logged(p, f"pg: postmaster restarted on 127.0.0.1:{port}", 60), p.stderr_text()
        deadline = time.monotonic() + 60
        while psql(port, password)[0] != 0 and time.monotonic() < deadline:
            time.sleep(0.2)
        assert psql(port, password) == (0, "vantrel")
    finally:
        if backend:
            try:
                os.kill(backend, signal.SIGCONT)
            except ProcessLookupError:
                pass  # continued above, it saw its server gone and ended
        client.kill()
        client.wait()
    crash = [m for m in pg_messages(p) if "restart attempt" in m or "the old server's processes" in m]
    assert crash[0].startswith("pg: postmaster exited unexpectedly (signal: 9 (SIGKILL)) after ")
    assert crash[0].endswith("s — restart attempt 1/5") and len(crash) == 3, crash
    assert crash[2].startswith("pg: the old server's processes ended after "), crash
    with open(log, "rb") as f:
        f.seek(log_start)
        assert b"pre-existing shared memory block" not in f.read()
    assert stop(p) == 0


def test_the_lock_file_of_a_dead_server_is_cleared(install, home, started):
    _, pgdata = paths(install, home)
    old_port = int((pgdata / "qv_port").read_text())
    dead = subprocess.Popen(["true"])
    dead.wait()
    (pgdata / "postmaster.pid").write_text(f"{dead.pid}\n{pgdata}\n")

    p = started(home)
    port = wait_ready(p)
    messages = pg_messages(p)
    assert f"pg: cluster is down and postmaster.pid names dead pid {dead.pid} — clearing it and restarting" in messages
    assert not any("adopting" in m for m in messages)  # nothing listens on the remembered port
    assert port != old_port and (pgdata / "qv_port").read_text() == str(port)
    assert stop(p) == 0


def test_a_cluster_without_its_password_file_is_left_down(install, home, started):
    data, pgdata = paths(install, home)
    password_file = data / "qv_pg_password"
    kept = data / "kept-password"
    password_file.rename(kept)
    try:
        p = started(home)
        assert wait_logged(p, "has no usable password file", 60)
        assert stop(p) == 0
        assert pg_messages(p)[-3:] == [
            f"pg: the cluster at {pgdata} has no usable password file {password_file} (No such file or directory "
            "(os error 2)) — it is neither adopted nor started; move pgdata aside and start Vantrel again to have "
            "a new cluster made",
            "exit: no sidecar was running",
            "exit: no database was running"]
    finally:
        kept.rename(password_file)


def test_a_data_folder_with_other_files_is_refused_and_kept(install, started):
    home = install.new_home("cluttered")
    pgdata = install.data_dir(home) / "pgdata"
    pgdata.mkdir(parents=True)
    for name in ("b.txt", "a.txt"):
        (pgdata / name).write_text("mine")
    install.own(home)
    p = started(home)
    assert wait_logged(p, "pg: cannot initialise", 60)
    assert stop(p) == 0
    assert pg_messages(p) == [
        f"pg: cannot initialise {pgdata}: it holds no database but is not empty (a.txt, b.txt) — nothing was "
        "deleted; move those files out and start Vantrel again",
        "exit: no sidecar was running",
        "exit: no database was running"]
    assert sorted(os.listdir(pgdata)) == ["a.txt", "b.txt"]


# Stands in for PostgreSQL on a full disk: it runs on, listens, refuses every connection as a server
# in recovery does, and its log tells why its recovery never ends.
FULL_DISK_POSTGRES = r'''#!/usr/bin/python3
import os, signal, socket, struct, sys

args = sys.argv[1:]
data, port = args[args.index("-D") + 1], int(args[args.index("-p") + 1])
os.chdir(data)
with open("postmaster.pid", "w") as f:
    f.write(f"{os.getpid()}\n{data}\n")


def stop(*_):
    try:
        os.remove("postmaster.pid")
    except OSError:
        pass
    os._exit(0)


signal.signal(signal.SIGINT, stop)
signal.signal(signal.SIGTERM, stop)


def log(line):
    print(line, file=sys.stderr, flush=True)


server = socket.create_server(("127.0.0.1", port))
log("LOG:  database system was interrupted; last known up at 2026-09-23 10:00:00 UTC")
log(f'PANIC:  could not write to file "pg_wal/xlogtemp.{os.getpid()}": No space left on device')
log("LOG:  all server processes terminated; reinitializing")
refusal = b"SFATAL\0VFATAL\0C57P03\0Mthe database system is in recovery mode\0\0"
while True:
    conn, _ = server.accept()
    with conn:
        conn.settimeout(5)
        try:
            (length,) = struct.unpack("!I", conn.recv(4))
            conn.recv(length - 4)
            conn.sendall(b"E" + struct.pack("!I", len(refusal) + 4) + refusal)
        except (OSError, struct.error):
            pass
    log("FATAL:  the database system is in recovery mode")
'''


def test_a_server_that_never_gets_ready_reads_down_with_the_reason_from_its_log(jwks_server, jwks_key):
    install = PgInstall()
    p = None
    try:
        # The PostgreSQL programs, but for a server that never answers.
        bin_dir = install.app / "resources" / "pg" / "bin"
        bin_dir.unlink()
        bin_dir.mkdir()
        for name in ("pg_ctl", "initdb", "createdb"):
            (bin_dir / name).symlink_to(PG_BIN / name)
        (bin_dir / "postgres").write_text(FULL_DISK_POSTGRES)
        (bin_dir / "postgres").chmod(0o755)
        home = install.new_home("full-disk")
        data = install.data_dir(home)
        (data / "pgdata").mkdir(parents=True)
        (data / "pgdata" / "PG_VERSION").write_text("15\n")  # an initialised cluster, as far as it is looked at
        (data / "pgdata" / "postgresql.conf").write_text("")  # pg_ctl asks no server where the data is
        (data / "qv_pg_password").write_text("feedc0de" * 8)
        (data / "qv_pg_password").chmod(0o600)
        install.own(home)

        p = install.start(home, BRIDGE_JWKS_URLS=JWKS_URL)
        p.wait_listening()
        log = data / "pgdata" / "qv_pg.log"
        assert wait_logged(p, f"pg: server log at {log}", 60), p.stderr_text()
        first, deadline = None, time.monotonic() + 60
        while first is None and time.monotonic() < deadline:
            first = postmaster_pid(data / "pgdata" / "postmaster.pid")
            time.sleep(0.1)
        assert first, p.stderr_text()

        auth = {"Authorization": "Bearer " + mint_token(jwks_key)}
        status = request("GET", "/v1/local/status", headers=auth).json()
        assert status["localDb"] == "starting", status
        # The readiness bound is 120 s from the server's start.
        assert wait_logged(p, "pg: postmaster did not start (", 180), p.stderr_text()
        status = request("GET", "/v1/local/status", headers=auth).json()
        why = (f'not accepting connections after 120s: PANIC: could not write to file "pg_wal/xlogtemp.{first}": '
               "No space left on device")
        assert status["localDb"] == "down" and status["localDbFault"] == "database", status
        assert status["localDbMsg"] == "the local DATABASE is down: " + why, status
        assert status["db"]["lastExit"] == why and status["db"]["restarts"] == 1, status
        # The server that never answered was stopped before the next one started.
        assert not alive(first)
        attempt = [m for m in pg_messages(p) if m.startswith("pg: postmaster did not start (")]
        assert attempt == [f"pg: postmaster did not start ({why}) and was stopped after 120s — restart attempt 1/5"]
        assert stop(p) == 0
    finally:
        if p and p.proc.poll() is None:
            stop(p)
        install.remove()


@pytest.mark.skipif(os.geteuid() != 0, reason="only root is refused by initdb")
def test_initdb_refusing_root_is_reported(install, started):
    home = install.new_home("as-root")
    p = started(home, as_root=True)
    assert wait_logged(p, "pg: initdb failed: ", 60)
    initdb = install.app / "resources" / "pg" / "bin" / "initdb"
    # Standard error is read by a thread of the test's own, which may still be behind the log file.
    assert p.wait_for_stderr(f"pg: initdb failed: {initdb} exited 1: initdb: error: cannot be run as root"), \
        p.stderr_text()
    assert stop(p) == 0
    assert pg_messages(p)[-1] == "exit: no database was running"
