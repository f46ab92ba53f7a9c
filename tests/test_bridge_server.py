"""The bridge server in bridge-only mode: /health, the router's own answers, the origin and host
checks, the body limit, the order of decoding and the bearer gate, the key-set load."""
import json
import socket
import threading
import http.server

import pytest

from bridge_fixture import (CORS_HEADERS, JWKS_URL, VERSION, JwksServer, KeyPair, program_path, raw_exchange,
                            request)

HOSTED = "https://vantrel.app"
CAPABILITIES = ["fs.read", "fs.write", "fs.move", "fs.read-b64", "fs.write-b64", "fs.list", "fs.reveal",
                "fs.pick", "grants", "git", "agent.launch", "sidecar.log"]


def assert_cors(reply, origin):
    assert [reply.header(h) for h in CORS_HEADERS] == [
        origin, "Origin", "GET, POST, OPTIONS", "content-type, authorization, x-qv-bridge-token", "true", "600"]


def assert_no_cors(reply):
    assert all(reply.header(h) is None for h in CORS_HEADERS), reply.headers


def test_health_is_compact_sorted_json_without_supervision_details(bridge, tmp_env):
    r = bridge.request("GET", "/health?x=1", headers={"Authorization": "Bearer not-a-token"}, body=b"ignored")
    assert r.status == 200
    assert r.header("content-type") == "application/json"
    expected = {
        "app": "Vantrel", "bridge": "p1", "capabilities": CAPABILITIES,
        "sidecar": {"log": program_path(tmp_env["QV_SIDECAR_LOG"]), "pid": None, "port": 8752, "restarts": 0,
                    "status": "down", "supervised": False},
        "status": "ok", "version": VERSION,
    }
    assert r.body == json.dumps(expected, separators=(",", ":"), sort_keys=True).encode()
    assert b'"app":"Vantrel"' in r.body
    assert_cors(r, HOSTED)

    head = bridge.request("HEAD", "/health")
    assert head.status == 200 and head.body == b""
    assert head.header("content-length") == r.header("content-length")


def test_health_reports_a_listening_sidecar_port(bridge):
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 8752))
        listener.listen(8)
        sidecar = bridge.request("GET", "/health").json()["sidecar"]
    assert sidecar["status"] == "ok" and sidecar["pid"] is None and not sidecar["supervised"]


@pytest.mark.parametrize("origin, admitted, echoed", [
    (None, True, HOSTED),
    ("https://www.vantrel.app", True, "https://www.vantrel.app"),
    ("https://vantrel.app", True, HOSTED),
    ("http://localhost:3000", True, "http://localhost:3000"),
    ("http://127.0.0.1:3000", True, "http://127.0.0.1:3000"),
    ("https://Vantrel.app", False, None),
    ("https://vantrel.app/", False, None),
    ("https://vantrel.app:443", False, None),
    ("http://localhost:3001", False, None),
    ("", False, None),
    ("https://evil.example\x80", True, HOSTED),  # a byte outside visible ASCII: treated as absent
])
def test_origin_rules(bridge, origin, admitted, echoed):
    headers = {} if origin is None else {"Origin": origin.encode("latin-1").decode("latin-1")}
    r = bridge.request("GET", "/health", headers=headers)
    if admitted:
        assert r.status == 200
        assert_cors(r, echoed)
    else:
        assert (r.status, r.text, r.header("content-type")) == (403, "origin not allowed", "text/plain; charset=utf-8")
        assert_no_cors(r)
        assert f"bridge 403: disallowed origin {origin}" in bridge.log_messages()


def test_disallowed_origin_never_reaches_a_handler(bridge):
    r = bridge.request("POST", "/v1/fs/write", headers={"Origin": "https://evil.example"}, json={"bad": 1})
    assert r.status == 403
    assert not any(m.startswith("auth ") for m in bridge.log_messages())


def test_options_preflight(bridge):
    for path, allow in [("/health", "GET,HEAD"), ("/v1/git", "POST"), ("/v1/local/incidents/x", "GET,HEAD"),
                        ("/nowhere", None)]:
        r = bridge.request("OPTIONS", path, headers={"Origin": "http://localhost:3000",
                                                     "Access-Control-Request-Method": "DELETE"})
        assert (r.status, r.body, r.header("allow"), r.header("content-type")) == (204, b"", allow, None), path
        assert_cors(r, "http://localhost:3000")
    refused = bridge.request("OPTIONS", "/health", headers={"Origin": "https://evil.example"})
    assert (refused.status, refused.text) == (403, "origin not allowed")
    assert_no_cors(refused)


@pytest.mark.parametrize("method, path, status, allow", [
    ("GET", "/health/", 404, None),
    ("GET", "/Health", 404, None),
    ("GET", "/v1/local/incidents/", 404, None),
    ("GET", "/v1/local/incidents/a/b", 404, None),
    ("GET", "/v1/git", 405, "POST"),
    ("HEAD", "/v1/git", 405, "POST"),
    ("POST", "/health", 405, "GET,HEAD"),
    ("DELETE", "/v1/fs/read", 405, "GET,HEAD"),
])
def test_router_answers(bridge, method, path, status, allow):
    r = bridge.request(method, path)
    assert (r.status, r.header("allow")) == (status, allow)
    if method != "HEAD":
        assert r.body == b""
    assert_cors(r, HOSTED)


@pytest.mark.parametrize("host, allowed", [
    ("127.0.0.1", True), ("127.0.0.1:47615", True), ("localhost:47615", True), ("LOCALHOST", True),
    ("[::1]:47615", True),
    ("evil.example", False), ("evil.example:47615", False), ("127.0.0.1.evil.example", False),
    ("localhost:", False), ("127.0.0.2", False),
])
def test_host_check_refuses_rebound_names(bridge, host, allowed):
    r = bridge.request("GET", "/health", host=host)
    if allowed:
        assert r.status == 200
    else:
        assert (r.status, r.text) == (403, "host not allowed")
        assert_no_cors(r)
        assert f"bridge 403: disallowed host {host}" in bridge.log_messages()


def test_header_text_with_a_control_character_is_quoted_in_log_lines(bridge):
    # A tab is the one control character that a header value may carry; it shows as an escape.
    assert bridge.request("GET", "/health", headers={"Origin": "https://vantrel.app\tx"}).status == 403
    assert bridge.request("GET", "/health", host="evil.example\tx").status == 403
    messages = bridge.log_messages()
    assert 'bridge 403: disallowed origin "https://vantrel.app\\tx"' in messages
    assert 'bridge 403: disallowed host "evil.example\\tx"' in messages


def test_head_replies_never_carry_a_body(bridge):
    # Three HEAD requests on one connection: each reply must end at its head, refusals included.
    with socket.create_connection(("127.0.0.1", 47615), timeout=5) as s:
        f = s.makefile("rb")
        for extra, status in [(b"Origin: https://evil.example\r\n", b"403"), (b"", b"200"),
                              (b"", b"400")]:
            path = b"/v1/fs/read" if status == b"400" else b"/health"
            s.sendall(b"HEAD " + path + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + b"\r\n")
            assert f.readline().split()[1] == status
            while f.readline() not in (b"\r\n", b""):
                pass


def test_http10_closes_and_http11_keeps_alive(bridge):
    reply = raw_exchange(b"GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")  # ends because the server closes
    assert reply.startswith(b"HTTP/1.1 200") and reply.endswith(b'"version":"' + VERSION.encode() + b'"}')

    with socket.create_connection(("127.0.0.1", 47615), timeout=5) as s:
        f = s.makefile("rb")
        for request_line in [b"GET /nowhere HTTP/1.1\r\n", b"GET /nowhere HTTP/1.0\r\nConnection: keep-alive\r\n",
                             b"GET /nowhere HTTP/1.1\r\n"]:
            s.sendall(request_line + b"Host: 127.0.0.1\r\n\r\n")
            assert f.readline().startswith(b"HTTP/1.1 404")
            while f.readline() not in (b"\r\n", b""):
                pass


LIMIT = 134_217_728


def test_body_limit_is_applied_before_the_gate(bridge):
    # Exactly the limit, of a caller whose token passes: read and decoded.
    auth = bridge.auth()
    body = b'{"grant":"g","op":"status"}'
    body += b" " * (LIMIT - len(body))
    r = bridge.request("POST", "/v1/git", headers={"Content-Type": "application/json", **auth}, body=body)
    assert (r.status, r.text) == (403, "denied: UnknownGrant")
    auth_lines = [m for m in bridge.log_messages() if m.startswith("auth ")]

    # One byte more: refused from the declared length, without reading and without a 401.
    head = (b"POST /v1/local/restart HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            b"Content-Length: %d\r\n\r\n{" % (LIMIT + 1))
    reply = raw_exchange(head)
    assert reply.startswith(b"HTTP/1.1 413")
    assert reply.endswith(b"\r\n\r\nFailed to buffer the request body: length limit exceeded")

    # Chunked past the limit: refused while reading.
    with socket.create_connection(("127.0.0.1", 47615), timeout=30) as s:
        s.sendall(b"POST /v1/git HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                  b"Authorization: %s\r\nTransfer-Encoding: chunked\r\n\r\n" % auth["Authorization"].encode())
        chunk = b"%x\r\n" % (1 << 20) + b" " * (1 << 20) + b"\r\n"

        # Pushed while the reply is read: the server reads on for a second after its refusal, and a
        # slow push could then meet the reset of its close before this side read the refusal.
        def push():
            try:
                for _ in range(129):
                    s.sendall(chunk)
            except OSError:
                pass
        pusher = threading.Thread(target=push)
        pusher.start()
        try:
            # The refusal comes once the bridge has read past the limit, which may take longer
            # than the socket's time limit in a slow build: waited for while the push goes on.
            while True:
                try:
                    got = s.recv(4096)
                    break
                except socket.timeout:
                    if not pusher.is_alive():
                        raise
        finally:
            try:
                s.shutdown(socket.SHUT_RDWR)  # ends a push still under way
            except OSError:
                pass
            pusher.join()
    assert got.startswith(b"HTTP/1.1 413")
    assert b"Failed to buffer the request body: length limit exceeded" in got
    assert [m for m in bridge.log_messages() if m.startswith("auth ")] == auth_lines


def test_a_large_body_waits_for_the_gate(bridge):
    """A body of up to 64 KiB is decoded before the gate; a larger one is read only once the token
    in the head has passed, so without one the refusal comes before the client is asked for the
    body (and is never held), and with one its decoding refusals come as for any body."""
    small = b"{" + b" " * (60 << 10)
    large = b"{" + b" " * (2 << 20)
    cases = [  # body, headers, whether the body is asked for, the reply
        (small, {}, True, 400, "Failed to parse the request body as JSON: "),
        (large, {}, False, 401, "missing bearer token"),
        (large, {"Authorization": "Bearer a.b.c"}, False, 401, "verify failed: "),
        (large, bridge.auth(), True, 400, "Failed to parse the request body as JSON: "),
    ]
    for body, headers, wanted, status, text in cases:
        head = b"".join(b"%s: %s\r\n" % (k.encode(), v.encode()) for k, v in headers.items())
        with socket.create_connection(("127.0.0.1", 47615), timeout=30) as s:
            s.sendall(b"POST /v1/local/restart HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                      b"Expect: 100-continue\r\nContent-Length: %d\r\n%s\r\n" % (len(body), head))
            f = s.makefile("rb")
            line = f.readline()
            asked = line.startswith(b"HTTP/1.1 100")
            if asked:
                f.readline()  # the interim reply's end
                s.sendall(body)
                line = f.readline()
            assert (asked, line[:12]) == (wanted, b"HTTP/1.1 %d" % status), (len(body), headers)
            length = 0
            while (header := f.readline()) not in (b"\r\n", b""):
                if header.lower().startswith(b"content-length:"):
                    length = int(header.split(b":")[1])
            assert f.read(length).decode().startswith(text)


def test_inputs_are_decoded_before_the_gate(jwks_server, start_bridge):
    # Without keys every gated route would answer 503: decoding refusals still come first.
    b = start_bridge(env={"BRIDGE_JWKS_URLS": ""})
    cases = [
        ("POST", "/v1/git", {"Content-Type": "text/json"}, b"{}", 415,
         "Expected request with `Content-Type: application/json`"),
        ("POST", "/v1/git", {}, b"{}", 415, "Expected request with `Content-Type: application/json`"),
        ("GET", "/v1/fs/read", {}, None, 400, "Failed to deserialize query string: missing field `grant`"),
        ("GET", "/v1/local/incidents/%FF", {}, None, 400, "Invalid URL: Invalid UTF-8 in `id`"),
        ("POST", "/v1/local/incidents/%C3%28/sent", {"Content-Type": "application/json"}, b"nope", 400,
         "Invalid URL: Invalid UTF-8 in `id`"),
    ]
    for method, path, headers, body, status, text in cases:
        r = b.request(method, path, headers=headers, body=body)
        assert (r.status, r.text) == (status, text), path
        assert r.header("content-type") == "text/plain; charset=utf-8"
    malformed = b.request("POST", "/v1/local/restart", headers={"Content-Type": "application/json"}, body=b"{")
    assert malformed.status == 400 and malformed.text.startswith("Failed to parse the request body as JSON: ")
    # A path parameter that decodes to UTF-8 passes on to the gate.
    assert b.request("GET", "/v1/local/incidents/r%C3%A9sum%C3%A9").status == 503
    assert not any(m.startswith("auth 401") for m in b.log_messages())


def test_gate_order_and_placeholder_routes(bridge):
    no_token = bridge.request("GET", "/v1/local/status")
    assert (no_token.status, no_token.text) == (401, "missing bearer token")
    bad = bridge.request("GET", "/v1/local/status", headers={"Authorization": "Bearer a.b.c"})
    assert bad.status == 401 and bad.text.startswith("verify failed: ")
    ok = bridge.request("POST", "/v1/git", headers=bridge.auth(), json={"grant": "g", "op": "status"})
    assert (ok.status, ok.text) == (403, "denied: UnknownGrant")  # past the gate, at the grant check
    assert_cors(ok, HOSTED)
    # The routes without the gate answer without a token.
    assert bridge.request("GET", "/v1/sidecar/log").status != 401


def test_without_any_key_gated_routes_answer_503(start_bridge):
    b = start_bridge(env={"BRIDGE_JWKS_URLS": "http://127.0.0.1:9/a, ,http://127.0.0.1:8000/none"})
    err = b.stderr_lines()
    skips = [line for line in err if line.startswith("[bridge] JWKS skip http")]
    assert [s.split(":", 3)[0:3] for s in skips] == [["[bridge] JWKS skip http", "//127.0.0.1", "9/a"],
                                                     ["[bridge] JWKS skip http", "//127.0.0.1", "8000/none"]]
    assert b.log_messages().count(
        "no JWKS reachable (no JWKS reachable); FS endpoints 503 until a backend is up") == 1
    r = b.request("POST", "/v1/git", headers={"Authorization": "Bearer x"}, json={"grant": "g", "op": "log"})
    assert (r.status, r.text) == (503, "bridge auth not ready (JWKS unreachable)")
    assert b.request("GET", "/health").status == 200


def test_keys_from_every_url_are_kept(start_bridge, jwks_server):
    second_key = KeyPair(kid="second")
    empty = JwksServer([], port=8001, quiet=True).start()
    second = JwksServer([second_key], port=8002, quiet=True).start()
    try:
        urls = [JWKS_URL, "http://127.0.0.1:8001/api/auth/bridge/jwks", "http://127.0.0.1:8002/api/auth/bridge/jwks"]
        b = start_bridge(env={"BRIDGE_JWKS_URLS": ",".join(urls)})
        loaded = [line for line in b.stderr_lines() if "JWKS loaded" in line]
        assert loaded == [f"[bridge] JWKS loaded from {urls[0]} (1 key(s))",
                          f"[bridge] JWKS loaded from {urls[1]} (0 key(s))",
                          f"[bridge] JWKS loaded from {urls[2]} (1 key(s))"]
        # JWKS lines go to standard error only.
        assert "JWKS" not in b.log_text()
        for key in (jwks_server.keys[0], second_key):
            r = b.request("POST", "/v1/git", headers=b.auth(key=key), json={"grant": "g", "op": "log"})
            assert r.status == 403  # past the gate, at the grant check
    finally:
        empty.stop()
        second.stop()


def test_requests_wait_while_keys_load(start_bridge, jwks_key):
    release = threading.Event()

    class Slow(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            release.wait(10)
            body = json.dumps(jwks_key.jwks()).encode()
            self.send_response(200)
            self.send_header("content-length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *a):
            pass

    slow = http.server.ThreadingHTTPServer(("127.0.0.1", 8000), Slow)
    threading.Thread(target=slow.serve_forever, daemon=True).start()
    try:
        b = start_bridge(wait=False)
        result = {}
        conn_ready = threading.Event()

        def ask():
            for _ in range(100):
                try:
                    with socket.create_connection(("127.0.0.1", 47615), timeout=0.1):
                        break
                except OSError:
                    threading.Event().wait(0.05)
            conn_ready.set()
            result["r"] = request("GET", "/health", timeout=20)

        t = threading.Thread(target=ask)
        t.start()
        assert conn_ready.wait(10)
        t.join(0.5)
        assert "r" not in result  # accepted by the kernel but not answered yet
        release.set()
        t.join(20)
        assert result["r"].status == 200
        b.wait_listening()
    finally:
        release.set()
        slow.shutdown()
        slow.server_close()
