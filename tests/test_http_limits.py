"""The HTTP front under clients that never finish: time limits on every phase of a connection, a
connection cap below the descriptor limit so /health always answers, a bound on the memory that
request bodies in flight, unfinished heads and chunk framing hold, and strict message framing. QV_HTTP_LIMITS shortens the limits."""
import os
import select
import shutil
import socket
import subprocess
import sys
import threading
import time

import pytest

from bridge_fixture import (BRIDGE_PORT, ON_WINDOWS, BridgeProcess, program_argv, program_path, raw_exchange, request,
                            rss_kib, small_window_get)

# Short time limits for these tests, in milliseconds.
SHORT = "head_ms=400,body_ms=400,idle_ms=400,write_ms=400"


@pytest.fixture
def quick(jwks_server, start_bridge):
    return start_bridge(env={"QV_HTTP_LIMITS": SHORT})


def connect():
    return socket.create_connection(("127.0.0.1", BRIDGE_PORT), timeout=10)


def closed_by_server(s):
    """Waits until the server closes the connection (EOF or reset); False on our own timeout."""
    try:
        while True:
            if not s.recv(65536):
                return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


@pytest.mark.parametrize("sent", [
    b"",                                                         # idle before any request
    b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n",              # a head that never ends
    b"POST /v1/git HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
    b"Content-Length: 1000\r\n\r\n{\"grant\":",                  # a body that never ends
    b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",          # idle after a kept-alive reply
])
def test_connections_that_stall_are_closed(quick, sent):
    with connect() as s:
        s.sendall(sent)
        assert closed_by_server(s)


def server_holds(pid, client):
    """Whether the server process holds its end of our connection `client` open: the socket that
    /proc/net/tcp lists from its port to ours, among the process's descriptors."""
    ours = client.getsockname()[1]
    with open("/proc/net/tcp") as table:
        rows = [line.split() for line in table.readlines()[1:]]
    inodes = {row[9] for row in rows
              if int(row[1].split(":")[1], 16) == BRIDGE_PORT and int(row[2].split(":")[1], 16) == ours}
    inodes.discard("0")
    held = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            held.add(os.readlink(f"/proc/{pid}/fd/{fd}"))
        except OSError:
            pass
    return any(f"socket:[{inode}]" in held for inode in inodes)


def test_a_reply_nobody_reads_is_dropped(quick, tmp_path):
    root = tmp_path / "granted"
    root.mkdir()
    (root / "big.bin").write_bytes(os.urandom(32 << 20))
    token = quick.token(sub="u", project="p", org="o")
    grant = request("POST", "/v1/grants", json={"root": program_path(root), "scopes": ["read"]},
                    headers={"Authorization": "Bearer " + token}).json()["grant_id"]
    # A fixed receive buffer, so that what the two sockets hold stays well below the reply (the
    # machine's own may grow to most of it), and large enough that reading it is quick.
    with small_window_get(f"/v1/fs/read-b64?grant={grant}&path=big.bin", token, 256 << 10, timeout=10) as s:
        # The server takes the connection and gives up on it while we still hold it open without
        # reading. (Wine may keep a socket's descriptor elsewhere, so the waits have a bound.)
        def wait_for(done):
            deadline = time.monotonic() + 10
            while not done() and time.monotonic() < deadline:
                time.sleep(0.02)
        wait_for(lambda: server_holds(quick.proc.pid, s))
        wait_for(lambda: not server_holds(quick.proc.pid, s))
        # What was on its way before the drop (what the sockets' buffers held), then the end of
        # the connection: never the whole reply, whose base64 text alone is 4/3 of the file.
        received = 0
        try:
            while chunk := s.recv(1 << 20):
                received += len(chunk)
        except ConnectionResetError:
            pass
        assert received < 4 * (32 << 20) // 3


def test_health_answers_with_the_descriptors_taken(jwks_server, tmp_env, jwks_key):
    """With a hard limit of 1024 descriptors, 1,100 idle connections: /health still answers."""
    env = dict(tmp_env)
    process = BridgeProcess(env, env["QV_BRIDGE_LOG"], argv=["prlimit", "--nofile=1024:1024", *program_argv()])
    process.keys = [jwks_key]
    sockets = []
    try:
        process.wait_listening()
        for _ in range(1100):
            sockets.append(socket.create_connection(("127.0.0.1", BRIDGE_PORT), timeout=10))
        reply = request("GET", "/health", timeout=10)
        assert reply.status == 200
    finally:
        for s in sockets:
            s.close()
        process.stop()


def test_bodies_in_flight_share_one_budget(jwks_server, start_bridge):
    """Two bodies of 6 MiB of a verified caller against a budget of 8 MiB, each sent but for its
    last byte: one is taken in, the other gets 503 when it reaches the budget. Once done, the
    budget is free."""
    b = start_bridge(env={"QV_HTTP_LIMITS": "body_ms=20000,body_budget=8388608"})
    size = 6 << 20
    head = (b"POST /v1/fs/write HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            b"Authorization: Bearer %s\r\nContent-Length: %d\r\n\r\n" % (b.token().encode(), size))
    body = b'{"grant":"g","path":"p","content":"' + b"x" * (size - 37) + b'"}'
    assert len(body) == size
    with connect() as a, connect() as b:
        a.sendall(head + body[:-1])
        b.sendall(head + body[:-1])
        ready, _, _ = select.select([a, b], [], [], 10)
        assert len(ready) == 1, "exactly one request is refused"
        refused = ready[0]
        held = b if refused is a else a
        assert refused.recv(65536).startswith(b"HTTP/1.1 503")
        held.sendall(body[-1:])
        assert held.recv(65536).startswith(b"HTTP/1.1 403")  # the grant "g" is unknown
    with connect() as again:
        again.sendall(head + body)
        assert again.recv(65536).startswith(b"HTTP/1.1 403")


MIB = 1 << 20


def memory_from_here(pid):
    """The bridge's resident memory now, in KiB, with its peak started again from here (None
    under Wine, where the process is the loader's)."""
    if ON_WINDOWS:
        return None
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")
    return rss_kib(pid, "VmRSS")


def assert_memory_rose_less_than(pid, baseline, mib):
    """The bridge's peak since memory_from_here gave `baseline` is less than `mib` MiB above it."""
    if ON_WINDOWS:  # (under Wine the process is the loader's)
        return
    if "ASAN_OPTIONS" in os.environ:  # a sanitizer build keeps freed blocks aside, resident, for a while
        return
    rise = (rss_kib(pid, "VmHWM") - baseline) / 1024
    assert rise < mib, f"the bridge's memory rose by {rise:.0f} MiB"


def test_callers_without_a_token_cannot_hold_the_body_budget(bridge, tmp_path):
    """Four connections declare 128 MiB bodies for POST /v1/fs/write, two without a token and two
    with one that does not verify, and send all of them but the last 12 bytes, as a client that
    then sends a byte now and then would: each gets its 401 at once and its body is never held,
    so the user's own POSTs beside them are all answered and the bridge's memory stays far below
    the bodies' size."""
    root = tmp_path / "granted"
    root.mkdir()
    token = bridge.token(sub="u", project="p", org="o")
    auth = {"Authorization": "Bearer " + token}
    grant = request("POST", "/v1/grants", json={"root": program_path(root), "scopes": ["read", "write"]},
                    headers=auth).json()["grant_id"]
    pid = bridge.proc.pid
    baseline = memory_from_here(pid)
    size = 128 * MIB
    credentials = [b"", b"", b"Authorization: Bearer not.a.token\r\n",
                   b"Authorization: Bearer %s\r\n" % bridge.token(ttl=-3600).encode()]
    heads = [b"POST /v1/fs/write HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + credential +
             b"Content-Length: %d\r\n\r\n" % size for credential in credentials]
    answers = [b""] * len(heads)
    sockets = [connect() for _ in heads]

    def send(i):
        chunk = b"x" * MIB
        try:
            sockets[i].sendall(heads[i])
            for sent in range(0, size - 12, MIB):
                sockets[i].sendall(chunk[:min(MIB, size - 12 - sent)])
        except OSError:
            pass  # refused and closed by the bridge

    def read(i):
        try:
            answers[i] = sockets[i].recv(65536)
        except OSError:
            pass

    readers = [threading.Thread(target=read, args=(i,)) for i in range(len(heads))]
    senders = [threading.Thread(target=send, args=(i,)) for i in range(len(heads))]
    try:
        for t in readers + senders:
            t.start()
        for t in senders:
            t.join(120)
        # Sent, or refused: the user's own requests beside them.
        posts = [("/v1/grants", {"root": program_path(root), "scopes": ["read"]}, 200),
                 ("/v1/fs/write", {"grant": grant, "path": "small.txt", "content": "x" * 40}, 200),
                 ("/v1/fs/write", {"grant": grant, "path": "large.txt", "content": "y" * MIB}, 200),
                 ("/v1/git", {"grant": grant, "op": "status"}, None)]
        outcomes = [(path, request("POST", path, json=body, headers=auth).status, want)
                    for _ in range(3) for path, body, want in posts]
        assert [o for o in outcomes if o[1] == 503 or (o[2] is not None and o[1] != o[2])] == []
        for t in readers:
            t.join(10)
        assert [a[:12] for a in answers] == [b"HTTP/1.1 401"] * len(heads)
        assert answers[0].endswith(b"\r\n\r\nmissing bearer token")
        assert b"\r\n\r\nverify failed: Base64 error: " in answers[2]
        assert answers[3].endswith(b"\r\n\r\nverify failed: ExpiredSignature")
        assert_memory_rose_less_than(pid, baseline, 64)
    finally:
        for s in sockets:
            s.close()


# Another local user's client: for `seconds`, `per_form` connections for each framing that adds no
# body bytes to a chunked POST without a token send it as fast as the bridge takes it, each
# connecting again once the bridge closes it.
FRAMING_ATTACKER = r"""
import socket, sys, threading, time
per_form, seconds = int(sys.argv[1]), float(sys.argv[2])
head = (b"POST /v1/fs/write HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        b"Transfer-Encoding: chunked\r\n\r\n")
forms = [(b"1;", b"a"), (b"1\r\nx\r\n0\r\nX-Trailer: ", b"a"), (b"", b"0")]
end = time.monotonic() + seconds
def attack(start, filler):
    block = filler * 65536
    while time.monotonic() < end:
        try:
            with socket.create_connection(("127.0.0.1", %d), timeout=2) as s:
                s.sendall(head + start)
                while time.monotonic() < end:
                    s.sendall(block)
        except OSError:
            time.sleep(0.01)
threads = [threading.Thread(target=attack, args=form) for form in forms for _ in range(per_form)]
for t in threads:
    t.start()
for t in threads:
    t.join()
""" % BRIDGE_PORT


def other_user_prefix():
    """What runs a command as another local user (nobody), where this test may."""
    if os.geteuid() == 0 and shutil.which("setpriv"):
        return ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
    return []


def the_users_posts_while_another_user_runs(bridge, tmp_path, script, *args):
    """The user's own POSTs, a few a second, while another local user runs `script` with `args`
    (which must end well): each reply's status with the seconds it took."""
    root = tmp_path / "granted"
    root.mkdir()
    auth = bridge.auth()
    other = subprocess.Popen(other_user_prefix() + [sys.executable, "-c", script, *args])
    try:
        statuses = []
        while other.poll() is None:
            began = time.monotonic()
            reply = request("POST", "/v1/grants", json={"root": program_path(root), "scopes": ["read"]},
                            headers=auth, timeout=10)
            statuses.append((reply.status, round(time.monotonic() - began, 2)))
            time.sleep(0.2)
        assert other.wait() == 0
    finally:
        other.kill()
        other.wait()
    return statuses


def test_chunk_framing_without_a_token_holds_no_memory(bridge, tmp_path):
    """Another user, with no token, sends chunked POSTs whose framing never ends and adds no body
    bytes: one endless chunk extension, one endless trailer line, one endless run of leading
    zeros, four connections of each, as fast as the bridge reads them and again on a new
    connection once one is closed. The bridge's memory stays within 64 MiB of where it was and
    the user's own POSTs beside them are answered."""
    pid = bridge.proc.pid
    baseline = memory_from_here(pid)
    statuses = the_users_posts_while_another_user_runs(bridge, tmp_path, FRAMING_ATTACKER, "4", "8")
    assert len(statuses) >= 10 and [s for s in statuses if s[0] != 200] == []
    assert_memory_rose_less_than(pid, baseline, 64)


def unread_by_the_bridge(client):
    """What the bridge's end of our connection `client` has received and not read yet, in bytes."""
    ours = client.getsockname()[1]
    with open("/proc/net/tcp") as table:
        for row in (line.split() for line in table.readlines()[1:]):
            if int(row[1].split(":")[1], 16) == BRIDGE_PORT and int(row[2].split(":")[1], 16) == ours:
                return int(row[4].split(":")[1], 16)
    return 0


def test_bodies_skipped_after_the_reply_hold_no_memory(bridge):
    """300 connections without a token each ask for /health with a body of 1 MiB, which the bridge
    skips after its reply to keep the connection, and send all of it but a byte: once the bridge
    has read what they sent, its memory stays within 64 MiB of where it was."""
    pid = bridge.proc.pid
    baseline = memory_from_here(pid)
    size = MIB
    clients = []
    try:
        for _ in range(300):
            s = connect()
            s.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n" % size)
            assert s.recv(65536).startswith(b"HTTP/1.1 200")
            s.sendall(b"a" * (size - 1))
            clients.append(s)
        deadline = time.monotonic() + 30
        while any(unread_by_the_bridge(s) for s in clients) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not any(unread_by_the_bridge(s) for s in clients)
        assert_memory_rose_less_than(pid, baseline, 64)
    finally:
        for s in clients:
            s.close()


# Another local user's client: `count` connections, each with a request head of 63 KiB that never
# ends, held for `seconds` with a byte more on each now and then.
HEAD_HOLDER = r"""
import resource, socket, sys, time
count, seconds = int(sys.argv[1]), float(sys.argv[2])
resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
head = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + b"a" * (63 * 1024)
held = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", %d), timeout=10)
    s.setblocking(False)
    try:
        s.send(head)
    except OSError:
        pass
    held.append(s)
end = time.monotonic() + seconds
while time.monotonic() < end:
    time.sleep(1)
    for s in held:
        try:
            s.send(b"a")
        except OSError:
            pass
""" % BRIDGE_PORT


def test_unfinished_heads_hold_little_memory(bridge, tmp_path):
    """Another user opens 1,500 connections, each with a request head of 63 KiB that never ends:
    each holds a small allowance, past it they share a small budget (a long head past that gets
    503), so the bridge's memory stays within 64 MiB of where it was, and the user's own POSTs
    beside them are answered."""
    pid = bridge.proc.pid
    baseline = memory_from_here(pid)
    statuses = the_users_posts_while_another_user_runs(bridge, tmp_path, HEAD_HOLDER, "1500", "6")
    assert len(statuses) >= 10 and {status for status, _ in statuses} == {200}
    assert_memory_rose_less_than(pid, baseline, 64)


def test_bodies_read_before_the_gate_share_a_small_budget(jwks_server, start_bridge, tmp_path):
    """Bodies read before their token is checked (1 KiB at most each here) share 2 KiB: two
    callers without a token that hold theirs unfinished fill it. A further small body is then read
    only once its token has passed: without one, even a malformed body gets 401 rather than its
    400, and the user's own requests are still served."""
    b = start_bridge(env={"QV_HTTP_LIMITS": "unverified_body=1024,unverified_budget=2048"})
    head = (b"POST /v1/git HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            b"Expect: 100-continue\r\nContent-Length: %d\r\n\r\n")
    malformed = b.request("POST", "/v1/git", headers={"Content-Type": "application/json"}, body=b"{")
    assert malformed.status == 400  # room left: decoded before the gate
    holders = [connect(), connect()]
    try:
        for s in holders:
            s.sendall(head % 1024)
            assert s.recv(65536).startswith(b"HTTP/1.1 100")  # its place taken
            s.sendall(b'{"grant":')
        malformed = b.request("POST", "/v1/git", headers={"Content-Type": "application/json"}, body=b"{")
        assert (malformed.status, malformed.text) == (401, "missing bearer token")
        root = tmp_path / "granted"
        root.mkdir()
        granted = b.request("POST", "/v1/grants", json={"root": program_path(root), "scopes": ["read"]},
                            headers=b.auth())
        assert granted.status == 200
    finally:
        for s in holders:
            s.close()


def test_a_body_slower_than_the_least_rate_is_dropped(jwks_server, start_bridge):
    """A verified caller's body that comes a byte every 200 ms, well within the limit of a step
    (20 s here), is dropped within a window or two (1 s here, for 4 KiB) and the drop logged; one
    that keeps the pace, slow as it is, is taken whole."""
    b = start_bridge(env={"QV_HTTP_LIMITS": "body_ms=20000,body_window_ms=1000,body_window_bytes=4096"})
    body = b'{"grant":"g","op":"status","pad":"' + b" " * (32 << 10) + b'"}'
    head = (b"POST /v1/git HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            b"Authorization: Bearer %s\r\nContent-Length: %d\r\n\r\n" % (b.token().encode(), len(body)))
    with connect() as paced:
        paced.sendall(head)
        for at in range(0, len(body), 8 << 10):  # 32 KiB/s, eight times the least rate
            time.sleep(0.25)
            paced.sendall(body[at:at + (8 << 10)])
        assert paced.recv(65536).startswith(b"HTTP/1.1 403")  # read whole: the grant "g" is unknown
    with connect() as slow:
        slow.sendall(head)
        stop = threading.Event()

        def trickle():
            for byte in body:
                if stop.wait(0.2):
                    return
                try:
                    slow.sendall(bytes([byte]))
                except OSError:
                    return

        sender = threading.Thread(target=trickle)
        sender.start()
        began = time.monotonic()
        try:
            assert closed_by_server(slow)
            assert time.monotonic() - began < 10
        finally:
            stop.set()
            sender.join()
    deadline = time.monotonic() + 10
    line = "request body cut short: fewer than 4096 bytes within 1000 ms"
    while line not in b.log_messages() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert line in b.log_messages()


FRAMING_REFUSED = [
    b"Transfer-Encoding: gzip\r\n",
    b"Transfer-Encoding: xchunked\r\n",
    b"Transfer-Encoding: identity\r\n",
    b"Transfer-Encoding: chunked\x85\r\n",
    b"Transfer-Encoding: gzip, chunked\r\n",
    b"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
    b"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n",
    b"Content-Length: 5\r\nTransfer-Encoding: identity\r\n",
    b"Transfer-Encoding: gzip\r\nContent-Length: 5\r\n",
    b"Content-Length: 5, 5\r\n",
]

HOSTS = [
    (b"GET /health HTTP/1.1\r\n\r\n", b"400"),
    (b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n\r\n", b"400"),
    (b"GET http://evil.example/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", b"403"),
    (b"GET http://127.0.0.1@evil.example/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", b"403"),
    (b"GET http://127.0.0.1:47615/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", b"200"),
    (b"GET /health HTTP/1.0\r\n\r\n", b"200"),
]

# A request that a body framed the wrong way would smuggle in after the refused one.
SMUGGLED = b"GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def refused_outright(head):
    """Sends a head, a chunked body's end and a second request; the reply must be one 400,
    after which the server closes (so the second request is never read)."""
    reply = raw_exchange(head + b"\r\n0\r\n\r\n" + SMUGGLED)
    return reply.startswith(b"HTTP/1.1 400") and reply.count(b"HTTP/1.1 ") == 1


def test_framing_and_hosts(bridge):
    post = b"POST /v1/git HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
    assert [f for f in FRAMING_REFUSED if not refused_outright(post + f)] == []
    for head, status in HOSTS:
        with connect() as s:
            s.sendall(head)
            assert s.recv(65536).startswith(b"HTTP/1.1 " + status), head
