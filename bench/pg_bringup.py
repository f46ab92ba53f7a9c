"""Bring-up of the local database from an empty data folder to "pg: ready", next to PostgreSQL's
own commands doing the same work (initdb with the same options, pg_ctl start, createdb) in the
same run. The program runs in windowed mode (the headless shell); as root, both run as the
unprivileged test user, since PostgreSQL refuses root."""
import os
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
os.environ.setdefault("VANTREL_SOURCE_DIR", os.path.join(HERE, ".."))
from bench_common import median_range, table_row  # noqa: E402

try:
    from pg_fixture import PG_BIN, PgInstall, pg_installed, stop, wait_ready  # noqa: E402
except ImportError as e:  # the shared test fixtures are not in this tree
    print(f"pg_bringup: skipped ({e})")
    sys.exit(0)

ROUNDS = 5
GOAL = 1.2


def program_bringup(install, name):
    home = install.new_home(name)
    started = time.monotonic()
    p = install.start(home)
    wait_ready(p, timeout=300)
    seconds = time.monotonic() - started
    assert stop(p) == 0, p.stderr_text()
    return seconds


def raw_bringup(install, name):
    work = install.new_home(name)
    pgdata, pwfile, passfile = work / "pgdata", work / "pw", work / "pgpass"
    password = "bench-password"
    for path, text in ((pwfile, password + "\n"), (passfile, f"127.0.0.1:*:*:vantrel:{password}\n")):
        path.write_text(text)
        path.chmod(0o600)
        install.own(path)
    prefix = ["setpriv", f"--reuid={install.user}", f"--regid={install.user}", "--init-groups"] if install.user else []
    env = {k: v for k, v in os.environ.items() if not k.startswith("PG")}
    env["PGPASSFILE"] = str(passfile)
    port = free_port()

    def run(*argv):
        subprocess.run(prefix + [str(PG_BIN / argv[0]), *argv[1:]], env=env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    started = time.monotonic()
    run("initdb", "-D", str(pgdata), "-U", "vantrel", "--encoding=UTF8", "--locale-provider=icu",
        "--icu-locale=en-US", "--lc-collate=C", "--lc-ctype=C", "--auth-local=scram-sha-256",
        "--auth-host=scram-sha-256", f"--pwfile={pwfile}")
    run("pg_ctl", "-D", str(pgdata), "-l", str(work / "server.log"), "-w", "-o",
        f"-p {port} -c listen_addresses=127.0.0.1 -c unix_socket_directories=", "start")
    run("createdb", "-h", "127.0.0.1", "-p", str(port), "-U", "vantrel", "vantrel")
    seconds = time.monotonic() - started
    run("pg_ctl", "-D", str(pgdata), "-m", "fast", "-w", "stop")
    return seconds


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    if not pg_installed():
        print(f"pg_bringup: skipped (PostgreSQL 15 is not installed in {PG_BIN})")
        return 0
    install = PgInstall()
    program, raw = [], []
    try:
        for i in range(ROUNDS):  # interleaved, so that a change of load hits both
            raw.append(raw_bringup(install, f"raw-{i}"))
            program.append(program_bringup(install, f"program-{i}"))
    finally:
        install.remove()
    p, r = statistics.median(program), statistics.median(raw)
    print(f"bring-up to 'pg: ready' (median of {ROUNDS}): program {p:.2f} s, "
          f"initdb + pg_ctl start + createdb {r:.2f} s, ratio {p / r:.2f} (goal <= {GOAL})")
    table_row("first start -> \"pg: ready\" (s)", median_range(program, fmt="{:.2f}"),
              median_range(raw, fmt="{:.2f}") + " initdb + pg_ctl start + createdb", f"{p / r:.2f} (goal <= {GOAL})",
              met=p / r <= GOAL)
    return 0


if __name__ == "__main__":
    sys.exit(main())
