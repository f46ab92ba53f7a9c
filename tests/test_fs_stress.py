"""Writes and moves under load, and a program killed in the middle of large writes."""
import json
import os
import random
import threading
import time

from fs_harness import FsClient, content_tag, mirror_key


def temporary_files(folder):
    found = []
    for dirpath, _, names in os.walk(folder):
        found += [os.path.join(dirpath, n) for n in names if n.endswith(".qv-tmp")]
    return found


def test_parallel_mirrored_writes_moves_and_plain_writes(bridge, tmp_env, tmp_path):
    bridge = FsClient(bridge, tmp_env)
    root = tmp_path / "granted"
    root.mkdir()
    grant = bridge.grant(root)
    names = ["f0.md", "f1.md", "f2.md"]
    plain_names = ["p0.txt", "p1.txt"]
    written = set()        # every content that a mirrored write reported as on disk
    plain_written = set()
    problems = []
    lock = threading.Lock()
    stop = threading.Event()

    def mirror_writer(seed):
        rnd = random.Random(seed)
        for i in range(40):
            content = f"{seed}:{i}:" + "m" * rnd.randrange(0, 50_000)
            reply = bridge.write(grant, rnd.choice(names), content, mirror=True)
            with lock:
                if reply.status == 200 and reply.json()["mirror"] in ("written", "unchanged"):
                    written.add(content)
                else:
                    # Every file here is written by the mirror only, so nothing may be refused.
                    problems.append(("mirror", reply))

    def mover(seed):
        rnd = random.Random(seed)
        for _ in range(40):
            a, b = rnd.sample(names, 2)
            reply = bridge.move(grant, a, grant, b)
            ok = (reply.status == 200 and reply.json()["how"] == "renamed") or reply.status in (404, 409)
            if not ok:
                with lock:
                    problems.append(("move", reply))

    def plain_writer(seed):
        rnd = random.Random(seed)
        for i in range(20):
            content = f"{seed}:{i}:" + "p" * rnd.randrange(100_000, 400_000)
            reply = bridge.write(grant, rnd.choice(plain_names), content)
            with lock:
                if reply.status == 200:
                    plain_written.add(content)
                else:
                    problems.append(("plain", reply))

    def ledger_reader():
        while not stop.is_set():
            try:
                raw = open(bridge.ledger_path, encoding="utf-8").read()
            except FileNotFoundError:
                continue
            try:
                ledger = json.loads(raw)
                assert isinstance(ledger, dict) and all(isinstance(v, str) for v in ledger.values())
            except Exception as e:  # noqa: BLE001 - any failure is the finding
                with lock:
                    problems.append(("ledger", raw[:200], repr(e)))

    workers = [threading.Thread(target=mirror_writer, args=(s,)) for s in range(6)]
    workers += [threading.Thread(target=mover, args=(100 + s,)) for s in range(3)]
    workers += [threading.Thread(target=plain_writer, args=(200 + s,)) for s in range(4)]
    reader = threading.Thread(target=ledger_reader)
    reader.start()
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    stop.set()
    reader.join()

    assert problems == []
    ledger = bridge.ledger()
    for name in names:
        path = root / name
        if path.exists():
            data = path.read_bytes()
            assert data.decode() in written
            # The ledger vouches for exactly what each file holds.
            assert ledger[mirror_key(os.path.realpath(path))] == content_tag(data)
    for name in plain_names:
        if (root / name).exists():
            assert (root / name).read_text() in plain_written
    assert temporary_files(root) == []
    assert temporary_files(bridge.app_data) == []


def test_kill_during_large_writes_leaves_old_or_new_content(jwks_server, start_bridge, tmp_env, tmp_path):
    """Each version fills the file with one repeated marker, so a mix of two shows at once."""
    root = tmp_path / "granted"
    root.mkdir()
    size = 8 * 1024 * 1024
    targets = ["big0.txt", "big1.txt"]

    def version_text(n):
        marker = f"<{n:08d}>"
        return marker * (size // len(marker))

    def check_whole(path):
        data = path.read_text()
        assert len(data) == len(version_text(0)), f"{path.name} holds {len(data)} characters"
        assert data == data[:10] * (len(data) // 10), f"{path.name} mixes versions"
        return int(data[1:9])

    # The kill points are random: their seed is printed (pytest shows it with a failure), and
    # VANTREL_STRESS_SEED gives it again.
    seed = int(os.environ.get("VANTREL_STRESS_SEED") or random.randrange(2**32))
    print(f"kill points: VANTREL_STRESS_SEED={seed}")
    kill_points = random.Random(seed)
    version = 0
    for _ in range(6):
        process = start_bridge()
        bridge = FsClient(process, tmp_env)
        grant = bridge.grant(root)
        acknowledged = {}
        stop = threading.Event()

        def writer(name):
            nonlocal version
            while not stop.is_set():
                version += 1
                n = version
                try:
                    reply = bridge.write(grant, name, version_text(n), mirror=(name == "big1.txt"))
                except OSError:
                    return
                if reply.status == 200:
                    acknowledged[name] = n
                elif reply.status == 409:
                    return

        threads = [threading.Thread(target=writer, args=(t,)) for t in targets]
        for t in threads:
            t.start()
        time.sleep(0.3 + kill_points.random() * 1.2)
        process.proc.kill()
        process.proc.wait()
        stop.set()
        for t in threads:
            t.join()
        for name in targets:
            path = root / name
            if path.exists():
                n = check_whole(path)
                # A write that was acknowledged is never lost again.
                assert n >= acknowledged.get(name, 0)
        if os.path.exists(bridge.ledger_path):
            json.loads(open(bridge.ledger_path, encoding="utf-8").read())
