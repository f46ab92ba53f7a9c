"""The local database through the real program and Debian's PostgreSQL 15: first run, adoption,
a dead server's lock file, the restart after a crash, the orderly stop at exit, and the cases in
which no database is started. The tests of the shared cluster run in file order and leave it
stopped; initialising it once keeps the file short."""
import os
import signal
import stat
import subprocess
import time

import pytest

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
