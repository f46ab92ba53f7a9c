"""The HTTP front under clients that never finish: time limits on every phase of a connection, a
connection cap below the descriptor limit so /health always answers, a bound on the memory that
request bodies in flight hold, and strict message framing. QV_HTTP_LIMITS shortens the limits."""
import os
import select
import socket
import time
from pathlib import Path

import pytest

from bridge_fixture import BRIDGE_PORT, BridgeProcess, program_argv, program_path, raw_exchange, request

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
    with socket.socket() as s:
        # A fixed receive buffer, so that what the two sockets hold stays well below the reply (the
        # machine's own may grow to most of it), and large enough that reading it is quick.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 256 << 10)
        s.settimeout(10)
        s.connect(("127.0.0.1", BRIDGE_PORT))
        s.sendall(f"GET /v1/fs/read-b64?grant={grant}&path=big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  f"Authorization: Bearer {token}\r\n\r\n".encode())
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
    """Two bodies of 6 MiB against a budget of 8 MiB, each sent but for its last byte: one is
    taken in, the other gets 503 when it reaches the budget. Once done, the budget is free."""
    start_bridge(env={"QV_HTTP_LIMITS": "body_ms=20000,body_budget=8388608"})
    size = 6 << 20
    head = (b"POST /v1/fs/write HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            b"Content-Length: %d\r\n\r\n" % size)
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
        assert held.recv(65536).startswith(b"HTTP/1.1 401")
    with connect() as again:
        again.sendall(head + body)
        assert again.recv(65536).startswith(b"HTTP/1.1 401")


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


def desync_corpus():
    """The requests that the HTTP desync corpus ranks severe, as raw heads."""
    corpora = os.environ.get("VANTREL_CORPORA_DIR")
    folder = Path(corpora or "", "http-desync-guardian", "tests")
    if not corpora or not folder.is_dir():
        # Under CI the corpora must be there: a run that skipped them would read as complete.
        if os.environ.get("CI") == "true":
            pytest.fail(f"the HTTP desync corpus is not at {folder}")
        pytest.skip("the HTTP desync corpus is not here")
    yaml = pytest.importorskip("yaml", reason="python3-yaml is not installed")

    def raw(value):  # the corpus writes raw bytes as \\xNN escapes, read as characters below 256
        return b"".join(c.encode("latin-1") if ord(c) < 256 else c.encode() for c in str(value))

    heads = {}
    for file in sorted(folder.glob("*.yaml")):
        for case in yaml.safe_load(file.read_text(encoding="utf-8")) or []:
            if case["expected"]["tier"] != "Severe":
                continue
            headers = case.get("headers") or []
            head = raw(f"{case['method']} {case['uri']} {case['version']}") + b"\r\n"
            if not any(str(h["name"]).lower() == "host" for h in headers):
                head += b"Host: 127.0.0.1\r\n"
            head += b"".join(raw(h["name"]) + b": " + raw(h["value"]) + b"\r\n" for h in headers)
            heads[f"{file.stem}: {case['name']}"] = head
    return heads


# Line folding, which the parser unfolds into a space as RFC 9112 \u00a7 5.2 allows.
UNFOLDED = {"severe: [white-space]Content-Length and Content-Length"}


def test_severe_desync_corpus_cases_are_refused(bridge):
    heads = desync_corpus()
    assert len(heads) > 50
    assert [name for name, head in heads.items() if name not in UNFOLDED and not refused_outright(head)] == []
