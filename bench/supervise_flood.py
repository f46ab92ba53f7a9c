"""How much a flood of agent-run hand-offs (POST /api/bridge/agents/supervise on the local
backend, a route without authentication that any program of this computer may call) makes the
local database's data folder grow. The program runs in windowed mode (the headless shell) with
the real backend beside it and its own PostgreSQL cluster; as root both run as the unprivileged
test user, since PostgreSQL refuses root.

  flood                          what is sent, over one kept-alive connection
  oversized markers              FLOOD hand-offs, each a new run with a 60 KB marker
  largest kept                   FLOOD hand-offs, each a new run at the largest sizes kept
                                 (run id of 2 KiB, marker of 4 KiB, a dispatch id of 16 KiB of
                                 JSON)
  Every text is made of random letters, which PostgreSQL cannot compress much.

  figure                         how
  growth                         the data folder's size after the flood and a CHECKPOINT, less
                                 its size before (after a CHECKPOINT too), without pg_wal: the
                                 write-ahead log is recycled in place up to its own bound
  pg_wal                         the write-ahead log's own growth, for the record
  kept / refused                 the replies: 200, and 413 (too large)

VANTREL_BENCH_FLOOD sets FLOOD (1500). The goal: the oversized flood grows the folder by less
than 20 MB.
"""
import http.client
import json
import os
import random
import shutil
import string
import sys
import time
from pathlib import Path

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
os.environ.setdefault("VANTREL_SOURCE_DIR", os.path.join(HERE, ".."))
from bench_common import table_row  # noqa: E402

try:
    from bridge_fixture import request  # noqa: E402
    from pg_fixture import PG_BIN, PgInstall, pg_installed, psql, stop, wait_ready  # noqa: E402
    from test_backend import backend_bin  # noqa: E402
except ImportError as e:  # the shared test fixtures are not in this tree
    print(f"supervise_flood: skipped ({e})")
    sys.exit(0)

SIDECAR_PORT = 8752
FLOOD = int(os.environ.get("VANTREL_BENCH_FLOOD", "1500"))
GOAL_MB = 20


def folder_bytes(folder, skip=()):
    """The space the folder's files take on disk (as du counts it), leaving out the named subfolders."""
    total = 0
    for parent, dirs, files in os.walk(folder):
        if parent == str(folder):
            dirs[:] = [d for d in dirs if d not in skip]
        for name in files:
            try:
                total += os.lstat(os.path.join(parent, name)).st_blocks * 512
            except FileNotFoundError:  # a file the server removed meanwhile
                pass
    return total


def random_text(size, rng):
    return "".join(rng.choices(string.ascii_letters, k=size))


def oversized(i, rng):
    return {"dispatch_id": {"n": i}, "marker": random_text(60_000, rng), "project_id": 1, "run_id": f"flood-{i:06d}"}


def largest_kept(i, rng):
    run_id = f"big-{i:06d}-"
    return {"dispatch_id": random_text(16 * 1024 - 2, rng), "marker": random_text(4096, rng), "project_id": 1,
            "run_id": run_id + random_text(2048 - len(run_id), rng)}


FLOODS = [("oversized markers", oversized), ("largest kept", largest_kept)]


def flood(make):
    """{status: count} of FLOOD hand-offs."""
    rng = random.Random(7)
    statuses = {}
    conn = http.client.HTTPConnection("127.0.0.1", SIDECAR_PORT, timeout=30)
    for i in range(FLOOD):
        body = json.dumps(make(i, rng)).encode()
        conn.request("POST", "/api/bridge/agents/supervise", body=body, headers={"Content-Type": "application/json"})
        response = conn.getresponse()
        response.read()
        statuses[response.status] = statuses.get(response.status, 0) + 1
        if response.getheader("connection", "").lower() == "close":
            conn.close()
            conn = http.client.HTTPConnection("127.0.0.1", SIDECAR_PORT, timeout=30)
    conn.close()
    return statuses


def main():
    if not pg_installed():
        print(f"supervise_flood: skipped (PostgreSQL 15 is not installed in {PG_BIN})")
        return 0
    install = PgInstall()
    shutil.copy2(backend_bin(), install.app / "vantrel-backend")
    results = []
    try:
        for name, make in FLOODS:
            home = install.new_home(name.replace(" ", "-"))
            p = install.start(home)
            try:
                port = wait_ready(p, timeout=300)
                password = (install.data_dir(home) / "qv_pg_password").read_text()
                deadline = time.monotonic() + 60
                while True:
                    try:
                        live = request("GET", "/api/health", port=SIDECAR_PORT).json()["db_live"]["ok"]
                    except (OSError, ValueError, KeyError):
                        live = False
                    if live:
                        break
                    assert time.monotonic() < deadline, "the backend did not reach its database"
                    time.sleep(0.1)
                pgdata = install.data_dir(home) / "pgdata"

                def sizes():
                    code, out = psql(port, password, "checkpoint")
                    assert code == 0, out
                    return folder_bytes(pgdata, skip=("pg_wal",)), folder_bytes(pgdata / "pg_wal")

                # The table exists before the first figure, as it does once the backend has kept a run.
                request("POST", "/api/bridge/agents/supervise", port=SIDECAR_PORT,
                        json={"dispatch_id": None, "marker": "", "project_id": 1, "run_id": "first"})
                data_before, wal_before = sizes()
                started = time.monotonic()
                statuses = flood(make)
                seconds = time.monotonic() - started
                data_after, wal_after = sizes()
                code, rows = psql(port, password, "select count(*) from supervised_agent_runs")
            finally:
                stop(p)
            results.append((name, (data_after - data_before) / 1e6, (wal_after - wal_before) / 1e6, statuses,
                            rows if code == 0 else "?", seconds))
    finally:
        install.remove()

    print(f"supervise_flood: {FLOOD} hand-offs each; data folder growth without pg_wal, after a CHECKPOINT")
    for name, growth, wal, statuses, rows, seconds in results:
        print(f"  {name:18} growth {growth:7.1f} MB, pg_wal {wal:+7.1f} MB, replies "
              + ", ".join(f"{s}: {n}" for s, n in sorted(statuses.items()))
              + f", runs kept {rows}, {seconds:.1f} s ({FLOOD / seconds:.0f}/s)")
    for name, growth, _, _, _, _ in results:
        if name == "oversized markers":
            table_row(f"data folder growth, {FLOOD} hand-offs with 60 KB markers (MB)", f"{growth:.1f}",
                      f"goal < {GOAL_MB}", f"{growth / GOAL_MB:.2f}", met=growth < GOAL_MB)
        else:
            table_row(f"data folder growth, {FLOOD} hand-offs at the largest sizes kept (MB)", f"{growth:.1f}")


if __name__ == "__main__":
    main()
