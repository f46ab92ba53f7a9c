"""GET /v1/fs/read and /v1/fs/read-b64 of files that change while they are read, as users change
them: a log that grows, a file an editor saves (a new file renamed over it), a file whose mode
changes, a file rewritten in place through a mapping; and replies that clients never read, which
must not make the bridge hold memory without bound."""
import base64
import http.client
import json
import mmap
import multiprocessing
import os
import select
import socket
import time
from contextlib import contextmanager

import pytest

from bridge_fixture import BRIDGE_PORT, request, rss_kib, small_window_get
from fs_harness import FsClient

MIB = 1 << 20
ROUTES = ["/v1/fs/read", "/v1/fs/read-b64"]


@pytest.fixture
def fs(bridge, tmp_env):
    return FsClient(bridge, tmp_env)


def read_time(fs, grant, name):
    """The shortest of three times that a reply of the unchanged file takes to arrive, on the
    slower route: what a quiet moment of the writer is measured against on this machine (a build
    with sanitizers reads several times slower)."""
    times = []
    for route in ROUTES:
        best = None
        for _ in range(3):
            began = time.monotonic()
            status, _, complete = fetch(fs, grant, name, route, decode=False)
            assert (status, complete) == (200, True)
            took = time.monotonic() - began
            best = took if best is None else min(best, took)
        times.append(best)
    return max(times)


def fetch(fs, grant, name, route, decode=True):
    """(status, the file's bytes in a 200 reply or the refusal's text, complete): complete is
    False for a reply cut short after its head."""
    conn = http.client.HTTPConnection("127.0.0.1", BRIDGE_PORT, timeout=120)
    try:
        conn.request("GET", f"{route}?grant={grant}&path={name}", headers={"Authorization": "Bearer " + fs.token})
        resp = conn.getresponse()
        try:
            body = resp.read()
        except http.client.IncompleteRead:
            return resp.status, None, False
        if resp.status != 200 or not decode:
            return resp.status, body, True
        value = json.loads(body)
        return 200, value["content"].encode() if route == ROUTES[0] else base64.b64decode(value["b64"]), True
    finally:
        conn.close()


@contextmanager
def changing(change, pause):
    """Runs change() over and over, `pause` seconds apart, in a child process while the block
    runs: as another program would, at a pace of its own whatever this process's threads do.
    Yields the count of changes made, final once the block has ended."""
    processes = multiprocessing.get_context("fork")
    stop = processes.Event()
    made = processes.Value("q", 0)

    def run():
        count = 0
        while not stop.is_set():
            change()
            count += 1
            time.sleep(pause)
        made.value = count

    child = processes.Process(target=run)
    child.start()
    try:
        yield made
    finally:
        stop.set()
        child.join()
        assert child.exitcode == 0


def text_of(size, mark):
    """Text of `size` bytes, its lines numbered and marked, so that versions differ everywhere."""
    line = f"{mark} the quick brown fox \"jumps\"\tover the lazy dog\n"
    text = "".join(f"{i:08d} {line}" for i in range(size // (len(line) + 9) + 1))
    return text[:size].encode()


@pytest.mark.parametrize("size,reads", [(4 * MIB, 40), (64 * MIB, 8)])
def test_a_file_that_grows_is_read_as_it_was_when_the_read_began(fs, root, size, reads):
    """A log appended to every 10 ms: every read answers 200 with a prefix of the file, at least
    as long as the file was before the appends began."""
    grant = fs.grant(root)
    path = root / "app.log"
    path.write_bytes(text_of(size, "start"))
    counter = iter(range(1 << 30))

    def append():
        with open(path, "ab") as f:
            f.write(f"appended line {next(counter)}\n".encode())

    replies = []
    with changing(append, 0.01) as made:
        for _ in range(reads):
            for route in ROUTES:
                replies.append((route, fetch(fs, grant, "app.log", route)))
    final = path.read_bytes()
    assert made.value > 1
    for route, (status, content, complete) in replies:
        assert (status, complete) == (200, True), (route, status, content if status != 200 else None)
        assert len(content) >= size and final.startswith(content), route


@pytest.mark.parametrize("how", ["renamed over", "mode changed"])
def test_a_file_saved_or_chmodded_meanwhile_is_read_whole(fs, root, how):
    """A 6 MiB file saved as editors save it (a new file written, then renamed over it), or only
    given another mode, every 20 ms: every read answers 200 with one whole version."""
    grant = fs.grant(root)
    path = root / "doc.md"
    versions = [text_of(6 * MIB, "first"), text_of(6 * MIB, "second")]
    path.write_bytes(versions[0])
    turn = iter(range(1 << 30))

    def save():
        saved = root / ".doc.md.new"
        saved.write_bytes(versions[next(turn) % 2])
        os.replace(saved, path)

    def chmod():
        os.chmod(path, 0o600 if next(turn) % 2 else 0o644)

    replies = []
    with changing(save if how == "renamed over" else chmod, 0.02) as made:
        for _ in range(20):
            for route in ROUTES:
                replies.append((route, fetch(fs, grant, "doc.md", route)))
    assert made.value > 1
    for route, (status, content, complete) in replies:
        assert (status, complete) == (200, True), (route, status, content if status != 200 else None)
        assert content in versions, route


@pytest.mark.parametrize("size,pause", [(100 * 1024, 0.0002), (1 * MIB, 0.002), (4 * MIB, 0.002)],
                         ids=["100 KiB every 0.2 ms", "1 MiB every 2 ms", "4 MiB every 2 ms"])
def test_a_file_rewritten_in_place_is_read_again(fs, root, size, pause):
    """A file rewritten through a mapping, one version over the other, by a program that writes
    it in one go and keeps still for a moment after (at least as long as the quickest read of it
    takes here, when nothing else runs): no reply of a file this small is cut short, most reads answer 200, and a 200 that
    holds parts of both versions is rare. A read that keeps finding the file changed answers 500
    with the reason."""
    grant = fs.grant(root)
    path = root / "state.json"
    versions = [text_of(size, "first"), text_of(size, "second")]
    path.write_bytes(versions[0])
    # A whole read's time, not half of it: the reads made while the writer runs beside them take
    # longer than the quickest read alone, and under the sanitizer with other tests running, a
    # quiet moment of half a read left most reads finding the file changed each time they tried.
    pause = max(pause, read_time(fs, grant, "state.json"))
    turn = iter(range(1 << 30))
    with open(path, "r+b") as f, mmap.mmap(f.fileno(), size) as mapped:
        def rewrite():
            mapped[:] = versions[next(turn) % 2]

        outcomes = []
        with changing(rewrite, pause) as made:
            for _ in range(60):
                for route in ROUTES:
                    outcomes.append((route, fetch(fs, grant, "state.json", route)))
    assert made.value > 1
    assert all(complete for _, (_, _, complete) in outcomes), "a reply was cut short"
    whole = [content for _, (status, content, _) in outcomes if status == 200]
    mixed = [content for content in whole if content not in versions]
    assert len(whole) > len(outcomes) // 2, [status for _, (status, _, _) in outcomes]
    assert len(mixed) <= len(whole) // 20, f"{len(mixed)} of {len(whole)} replies held both versions"
    label = {ROUTES[0]: b"read", ROUTES[1]: b"read-b64"}
    for route, (status, text, _) in outcomes:
        if status != 200:
            assert (status, text) == (500, label[route] + b": the file changed while it was read")


def test_a_text_that_escapes_longer_meanwhile_cuts_its_reply_short(fs, root):
    """A text file over 8 MiB (streamed, not held whole), its reply 17 of the server's 512 KiB
    pieces long, rewritten in place to the same size once the reply's head has come, so that its
    end escapes longer: the reply is cut short, never a complete 200 that is not the file, and the
    bridge logs why."""
    grant = fs.grant(root)
    path = root / "long.txt"
    frame = len(b'{"content":"",' + b'"mirror_guard":true}')
    size = 17 * 512 * 1024 - frame
    path.write_bytes(b"a" * size)
    # Small windows, so that the bridge stays far from the file's end until this client reads.
    with small_window_get(f"/v1/fs/read?grant={grant}&path=long.txt", fs.token, 64 << 10, timeout=60,
                          close=True) as s:
        received = b""
        while b"\r\n\r\n" not in received:
            received += s.recv(4096)
        head, _, body = received.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 200")
        assert b"\r\nContent-Length: 8912896" in head
        with open(path, "r+b") as f:
            f.seek(size - (1 << 20))
            f.write(b'"' * (1 << 20))
        try:
            while chunk := s.recv(1 << 20):
                body += chunk
        except ConnectionResetError:
            pass
    assert len(body) < 8912896, "a complete reply that is not the file"
    line = "reply cut short: the file changed while it was read"
    deadline = time.monotonic() + 10
    while line not in fs.log_lines() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert line in fs.log_lines()


def test_replies_nobody_reads_hold_a_bounded_memory(fs, root):
    """300 clients ask for a 64 MiB file in base64 and never read the reply: the bridge's memory
    rises by less than 256 MiB, and an ordinary read beside them still answers."""
    grant = fs.grant(root)
    (root / "big.bin").write_bytes(os.urandom(64 * MIB))
    note = text_of(20_000, "note")
    (root / "note.md").write_bytes(note)
    pid = fs.bridge.proc.pid
    assert fetch(fs, grant, "big.bin", ROUTES[1])[0] == 200  # the allocator warmed as a read leaves it
    baseline = rss_kib(pid, "VmRSS")
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")  # the peak starts again from here
    clients = []
    try:
        for _ in range(300):
            # A small window, so that what the sockets take in stays far below the replies.
            clients.append(small_window_get(f"/v1/fs/read-b64?grant={grant}&path=big.bin", fs.token, 64 << 10))
        # Every client has its answer: a 503, or a 200 whose body is flowing, so that the
        # bridge has made the pieces it holds for it.
        waiting, answers = set(clients), {}
        deadline = time.monotonic() + 120
        while waiting and time.monotonic() < deadline:
            readable, _, _ = select.select(list(waiting), [], [], 1)
            for s in readable:
                seen = s.recv(64 << 10, socket.MSG_PEEK)
                if seen.startswith(b"HTTP/1.1 200") and len(seen) < 32 << 10:
                    continue
                answers[s] = seen[:12]
                waiting.discard(s)
        assert not waiting, f"{len(waiting)} clients got no answer"
        assert set(answers.values()) <= {b"HTTP/1.1 200", b"HTTP/1.1 503"}
        assert b"HTTP/1.1 200" in answers.values()
        for _ in range(5):
            assert fetch(fs, grant, "note.md", ROUTES[0]) == (200, note, True)
        reply = request("GET", "/health", timeout=30)
        assert reply.status == 200
        rise = (rss_kib(pid, "VmHWM") - baseline) / 1024
        assert rise < 256, f"the bridge's memory rose by {rise:.0f} MiB"
    finally:
        for s in clients:
            s.close()
