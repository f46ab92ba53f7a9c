"""How much a flood of agent-run hand-offs (POST /api/bridge/agents/supervise on the local
backend, a route without authentication that any program of this computer may call) makes the
local database's data folder grow. The program runs in windowed mode (the headless shell) with
the real backend beside it and its own PostgreSQL cluster; as root both run as the unprivileged
test user, since PostgreSQL refuses root.

  flood                          what is sent, over one kept-alive connection
  oversized markers              FLOOD hand-offs, each a new run with a 60 KB marker
  largest kept                   LARGEST hand-offs, each a new run at the largest sizes kept
                                 (run id of 2 KiB, marker of 4 KiB, a dispatch id of 16 KiB of
                                 JSON)
  Every text is made of random letters, which PostgreSQL cannot compress much.

  figure                         how
  growth                         the data folder's size after the flood and a CHECKPOINT, less
                                 its size before (after a CHECKPOINT too), without pg_wal
  pg_wal                         the write-ahead log's own growth
  whole                          the whole data folder's growth, pg_wal included, after the
                                 flood, and at its largest while the flood ran (sampled about
                                 every half second)
  kept / refused                 the replies: 200, and 413 (too large)

VANTREL_BENCH_FLOOD sets FLOOD (1500), VANTREL_BENCH_LARGEST sets LARGEST (12000). The goals: the
oversized flood grows the folder, its write-ahead log aside, by less than 20 MB; the largest
grows the whole folder by less than 100 MB.
"""
import http.client
import json
import os
import random
import shutil
import string
import sys
import threading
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
LARGEST = int(os.environ.get("VANTREL_BENCH_LARGEST", "12000"))
GOAL_MB = 20
WHOLE_GOAL_MB = 100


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


FLOODS = [("oversized markers", oversized, FLOOD), ("largest kept", largest_kept, LARGEST)]


class PeakSize:
    """The largest size of a folder while it runs, looked at about every half second."""

    def __init__(self, folder):
        self.folder = folder
        self.peak = 0
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._watch)
        self.thread.start()

    def _watch(self):
        while True:
            self.peak = max(self.peak, folder_bytes(self.folder))
            if self.done.wait(0.5):
                return

    def stop(self):
        self.done.set()
        self.thread.join()
        return self.peak


def flood(make, count):
    """{status: count} of `count` hand-offs."""
    rng = random.Random(7)
    statuses = {}
    conn = http.client.HTTPConnection("127.0.0.1", SIDECAR_PORT, timeout=30)
    for i in range(count):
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
        for name, make, count in FLOODS:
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
                peak = PeakSize(pgdata)
                try:
                    statuses = flood(make, count)
                finally:
                    peak_bytes = peak.stop()
                seconds = time.monotonic() - started
                data_after, wal_after = sizes()
                code, rows = psql(port, password, "select count(*) from supervised_agent_runs")
            finally:
                stop(p)
            before = data_before + wal_before
            results.append((name, count, (data_after - data_before) / 1e6, (wal_after - wal_before) / 1e6,
                            (data_after + wal_after - before) / 1e6, (peak_bytes - before) / 1e6, statuses,
                            rows if code == 0 else "?", seconds))
    finally:
        install.remove()

    print("supervise_flood: data folder growth after a CHECKPOINT, without pg_wal and whole (at its end, and at "
          "its largest during the flood)")
    for name, count, growth, wal, whole, peak, statuses, rows, seconds in results:
        print(f"  {name:18} {count} hand-offs: growth {growth:7.1f} MB, pg_wal {wal:+7.1f} MB, whole {whole:7.1f} MB "
              f"(largest {peak:7.1f} MB), replies " + ", ".join(f"{s}: {n}" for s, n in sorted(statuses.items()))
              + f", runs kept {rows}, {seconds:.1f} s ({count / seconds:.0f}/s)")
    for name, count, growth, _, whole, peak, _, _, _ in results:
        if name == "oversized markers":
            table_row(f"data folder growth, {count} hand-offs with 60 KB markers (MB)", f"{growth:.1f}",
                      f"goal < {GOAL_MB}", f"{growth / GOAL_MB:.2f}", met=growth < GOAL_MB)
        else:
            table_row(f"data folder growth, {count} hand-offs at the largest sizes kept (MB)", f"{growth:.1f}")
            table_row(f"whole data folder growth with its write-ahead log, {count} hand-offs at the largest sizes "
                      "kept (MB)", f"{whole:.1f}", f"goal < {WHOLE_GOAL_MB}", f"{whole / WHOLE_GOAL_MB:.2f}",
                      met=whole < WHOLE_GOAL_MB)
            table_row(f"whole data folder at its largest during that flood, growth (MB)", f"{peak:.1f}",
                      f"goal < {WHOLE_GOAL_MB}", f"{peak / WHOLE_GOAL_MB:.2f}", met=peak < WHOLE_GOAL_MB)


if __name__ == "__main__":
    main()
