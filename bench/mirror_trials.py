"""The mirror's guard under a user's saves and under kills, and what a mirrored write costs.

  figure                           how
  mirrored write latency           sequential mirrored writes of a 2 KiB document, each replacing
                                   the one before (a plain write of it beside, for reference);
                                   the median of each round, a fresh program each
  lost edits in N random saves     an editor saves the document at a random moment within the
                                   time a mirrored write of it takes, while one is under way, in
                                   turn written beside it and renamed over it, or in place (opened
                                   for update, cut, written, closed), each kind counted apart; a
                                   save is lost when the write answered 200, the save had ended
                                   before the reply, and the file then holds the mirror's content
                                   (the save, which came after the write began, was replaced
                                   unseen). A save in place that ended after the reply and is not
                                   in the file went into the replaced file after it was removed,
                                   through the handle that the editor opened before: beyond any
                                   replacement by rename, it is counted apart ("late")
  false 409s after kills           the document, written by the mirror, is moved by the bridge,
                                   or written by a mirrored write, in turn, and the bridge killed
                                   (kill -9) at a random moment within the time a move (a write)
                                   takes; restarted, a mirrored write of the file where it now is
                                   must be written: a 409 is false, for nobody changed it

VANTREL_MIRROR_SAVES (1000) and VANTREL_MIRROR_KILLS (100) set the number of trials, which run in
the first round only; VANTREL_MIRROR_WRITES (200) the number of timed writes of each kind a round,
VANTREL_MIRROR_DOCUMENT (2048) the document's size in bytes.
"""
import os
import random
import shutil
import statistics
import tempfile
import threading
import time
from pathlib import Path

from bench_common import BridgeProcess, Standin, base_env, median_range, programs, rounds_order, table_row

SAVES = int(os.environ.get("VANTREL_MIRROR_SAVES", "1000"))
KILLS = int(os.environ.get("VANTREL_MIRROR_KILLS", "100"))
ROUNDS = int(os.environ.get("VANTREL_BENCH_ROUNDS", "3"))
LATENCY_WRITES = int(os.environ.get("VANTREL_MIRROR_WRITES", "200"))
DOCUMENT = int(os.environ.get("VANTREL_MIRROR_DOCUMENT", "2048"))


def document(tag):
    line = f"{tag}: the quick brown fox jumps over the lazy dog\n"
    return (line * (DOCUMENT // len(line) + 1))[:DOCUMENT]


class Run:
    """One program with its data folder and a granted folder, started again after a kill."""

    def __init__(self, binary, key, work):
        self.binary, self.key = binary, key
        self.env = base_env(Path(work))
        self.root = Path(work) / "granted"
        self.root.mkdir(exist_ok=True)
        self.proc = None

    def start(self):
        self.proc = BridgeProcess(self.env, self.env["QV_BRIDGE_LOG"], argv=[self.binary])
        self.proc.wait_listening()
        self.auth = {"Authorization": "Bearer " + self.proc.token(sub="bench", project="p1", org="o1", key=self.key)}
        reply = self.proc.request("POST", "/v1/grants", json={"root": str(self.root), "scopes": ["read", "write"]},
                                  headers=self.auth)
        assert reply.status == 200, reply
        self.grant = reply.json()["grant_id"]

    def write(self, path, content, mirror=True):
        return self.proc.request("POST", "/v1/fs/write", headers=self.auth, timeout=60,
                                 json={"grant": self.grant, "path": path, "content": content, "mirror": mirror})

    def move(self, from_path, to_path):
        return self.proc.request("POST", "/v1/fs/move", headers=self.auth, timeout=60,
                                 json={"from_grant": self.grant, "from_path": from_path, "to_grant": self.grant,
                                       "to_path": to_path})

    def kill(self):
        self.proc.proc.kill()
        self.proc.wait_exit()

    def stop(self):
        self.proc.stop()


def timed(send):
    start = time.perf_counter()
    reply = send()
    return reply, time.perf_counter() - start


def latencies(run):
    """Median seconds of a mirrored and of a plain write of the document."""
    mirrored, plain = [], []
    for i in range(LATENCY_WRITES):
        reply, seconds = timed(lambda: run.write("latency.md", document(i)))
        assert reply.status == 200 and reply.json()["mirror"] == "written", reply
        mirrored.append(seconds)
        reply, seconds = timed(lambda: run.write("plain.md", document(i), mirror=False))
        assert reply.status == 200, reply
        plain.append(seconds)
    return statistics.median(mirrored), statistics.median(plain)


def save_as_an_editor(path, content):
    beside = path.parent / f".{path.name}.swp"
    beside.write_text(content)
    os.rename(beside, path)


def save_in_place(path, content):
    with open(path, "r+") as f:
        f.truncate()
        f.write(content)


SAVE_KINDS = {"renamed": save_as_an_editor, "in place": save_in_place}


def random_saves(run, window):
    """{kind: [lost, refused, saves that stood over a write, late, trials]}, the kinds in turn."""
    doc = run.root / "saved.md"
    assert run.write("saved.md", document("start")).status == 200
    found = {kind: [0, 0, 0, 0, 0] for kind in SAVE_KINDS}
    rng = random.Random(7)
    for i in range(SAVES):
        kind = list(SAVE_KINDS)[i % len(SAVE_KINDS)]
        mine, mirrored = document(f"user {i}"), document(f"mirror {i}")
        delay = rng.uniform(0, window)
        ended = []

        def save():
            time.sleep(delay)
            SAVE_KINDS[kind](doc, mine)
            ended.append(time.monotonic())

        editor = threading.Thread(target=save)
        editor.start()
        reply = run.write("saved.md", mirrored)
        replied = time.monotonic()
        editor.join()
        now = doc.read_text()
        counts = found[kind]
        counts[4] += 1
        if reply.status == 409:
            counts[1] += 1
        elif now == mirrored:
            counts[0 if ended[0] <= replied else 3] += 1
        else:
            counts[2] += 1
        # The user's content comes back from the database: the mirror owns the file again.
        assert run.write("saved.md", now).status == 200
    return found


def quietly(send):
    """A request whose program may be killed under it."""
    try:
        send()
    except OSError:
        pass


def kills(run, move_window, write_window):
    """{kind: (false 409s, kills)} for kills in moves and in mirrored writes, in turn."""
    rng = random.Random(11)
    names = ["a.md", "b.md"]
    assert run.write(names[0], document("version 0")).status == 200
    found = {"moves": [0, 0], "writes": [0, 0]}
    for i in range(KILLS):
        here = next(n for n in names if (run.root / n).exists())
        there = names[1 - names.index(here)]
        kind = "moves" if i % 2 == 0 else "writes"
        if kind == "moves":
            request = threading.Thread(target=lambda: quietly(lambda: run.move(here, there)))
            delay = rng.uniform(0, move_window)
        else:
            request = threading.Thread(target=lambda: quietly(lambda: run.write(here, document(f"killed {i}"))))
            delay = rng.uniform(0, write_window)
        request.start()
        time.sleep(delay)
        run.kill()
        request.join()
        run.start()
        now = next(n for n in names if (run.root / n).exists())
        reply = run.write(now, document(f"version {i + 1}"))
        found[kind][1] += 1
        if reply.status == 409:
            found[kind][0] += 1
            # Taken over again, as a user would after looking, so that the next trial starts clean.
            assert run.write(now, (run.root / now).read_text()).status == 200
    return found


def measure(binary, key, base, trials):
    work = tempfile.mkdtemp(prefix="mirror-", dir=base)
    run = Run(binary, key, work)
    run.start()
    try:
        mirrored, plain = latencies(run)
        moved = []
        for i in range(20):
            run.write("m.md", document(i))
            _, seconds = timed(lambda: run.move("m.md", "n.md"))
            moved.append(seconds)
            (run.root / "n.md").unlink()
        found = {"mirrored": mirrored, "plain": plain, "move": statistics.median(moved)}
        if trials:
            found["saves"] = random_saves(run, 1.2 * mirrored)
            found["kills"] = kills(run, 1.5 * found["move"], 1.5 * mirrored)
    finally:
        run.stop()
        shutil.rmtree(work, ignore_errors=True)
    return found


def main():
    base = tempfile.mkdtemp(prefix="bench-mirror-")
    found = {label: [] for label, _ in programs()}
    with Standin() as standin:
        for r in range(ROUNDS):
            for label, binary in rounds_order(r, programs()):
                found[label].append(measure(binary, standin.key, base, trials=(r == 0)))
    os.rmdir(base)

    print(f"mirror_trials: {ROUNDS} rounds; a {DOCUMENT}-byte document; {SAVES} saves and {KILLS} kills a round")
    for label, rounds in found.items():
        print(f"  {label:6} mirrored write {median_range([m['mirrored'] for m in rounds], 1000)} ms, "
              f"plain write {median_range([m['plain'] for m in rounds], 1000)} ms, "
              f"move {median_range([m['move'] for m in rounds], 1000)} ms")
        for kind, (lost, refused, stood, late, saves) in rounds[0]["saves"].items():
            print(f"         saves {kind}: {lost} lost of {saves} ({refused} refused with 409, {stood} stood over "
                  f"the write, {late} late)")
        killed = rounds[0]["kills"]
        print(f"         false 409s after kills: {killed['moves'][0]} of {killed['moves'][1]} in moves, "
              f"{killed['writes'][0]} of {killed['writes'][1]} in mirrored writes")

    def col(label, figure):
        return median_range([m[figure] for m in found[label]], 1000) if label in found else None

    def count(label, figure, kind):
        return str(found[label][0][figure][kind][0]) if label in found else None

    ours = found["ours"][0]
    table_row(f"mirrored write of {DOCUMENT} bytes (ms)", col("ours", "mirrored"), before=col("before", "mirrored"))
    table_row(f"plain write of {DOCUMENT} bytes (ms)", col("ours", "plain"), before=col("before", "plain"))
    for kind in SAVE_KINDS:
        table_row(f"lost edits in {ours['saves'][kind][4]} random saves {kind}", count("ours", "saves", kind),
                  "goal 0", before=count("before", "saves", kind), met=ours["saves"][kind][0] == 0)
    for kind in ("moves", "writes"):
        table_row(f"false 409s after {ours['kills'][kind][1]} kills in {kind}", count("ours", "kills", kind), "goal 0",
                  before=count("before", "kills", kind), met=ours["kills"][kind][0] == 0)


if __name__ == "__main__":
    main()
