#!/usr/bin/env python3
"""Development stand-in of the hosted Vantrel service, for `./dev run` and the tests.

  hosted_standin.py serve [--port 8000] [--key FILE] [--launch-spec FILE] [--verbose]
      Listens on 127.0.0.1:PORT and answers
        GET /api/auth/bridge/jwks                             its own P-256 key as a key set
        GET /api/health                                       200 {"status":"ok"}
        GET /api/projects/{p}/dispatches/{d}/launch           the launch spec (JSON), see below
        GET /api/mcp/whoami                                   what it knows of the AI-tools key sent
                                                              as bearer token, see below
  hosted_standin.py token [--sub S] [--project P] [--org O] [--ttl N] [--aud A] [--key FILE]
      Prints a bearer token (ES256 JWT) signed with the same key, and warns on standard error
      when no bridge of the user's runs on 127.0.0.1:47615 or the one there does not trust that
      key (it would refuse the token).
  hosted_standin.py jwks [--key FILE]
      Prints the key set.

The key is made at first use and kept outside the repository, mode 0600, in
$QV_STANDIN_KEY or ${XDG_STATE_HOME:-~/.local/state}/vantrel-dev/standin-key.pem. Each verb keeps
its key set (the public key alone) beside it, with ".jwks.json" in place of ".pem": development
builds read the stand-in's key set there, in a file of the user's own, and never from the port
that the stand-in serves, which another local user could have taken first.

The launch spec is the JSON file named by --launch-spec or $QV_STANDIN_LAUNCH_SPEC, read anew at
every request (so a test can change it between requests); without one a small spec that runs
`echo` is served. $QV_STANDIN_LAUNCH_STATUS sets the status of that reply (default 200). The
first request of each kind (method and path) and every failed one are written to standard error
with their status and the form of their Authorization header (its scheme and length, never the
credential itself, which may be a real key), so a caller can see what the bridge sent; with
--verbose every request is.

The AI-tools key check accepts every key ({"scope":"project","github_allowed":true}) unless the
server was given a table of keys (JwksServer(ai_keys={key: reply})); a key it does not know, or a
request without one, gets 401 {"error":"unknown key"}.

The module is also imported by the end-to-end tests (KeyPair, mint_token, JwksServer).
"""
import argparse
import base64
import http.client
import http.server
import json
import os
import pwd
import re
import socketserver
import sys
import threading
import time
from pathlib import Path

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature

AUDIENCE = "vantrel-bridge"
DEFAULT_LAUNCH_SPEC = {"command": "echo vantrel", "argv": ["echo", "vantrel"]}


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def shown_authorization(header):
    """What the terminal shows of an Authorization header: its scheme and the credential's length,
    never the credential (a real AI-tools key may be in it)."""
    if header is None:
        return "None"
    scheme, _, credential = header.partition(" ")
    return f"'{scheme} <{len(credential)} characters>'" if credential else f"'<{len(scheme)} characters>'"


class KeyPair:
    """One P-256 signing key with its public JWK."""

    def __init__(self, private_key=None, kid="dev"):
        self.private_key = private_key or ec.generate_private_key(ec.SECP256R1())
        self.kid = kid

    @classmethod
    def load_or_create(cls, path: Path) -> "KeyPair":
        if path.exists():
            key = serialization.load_pem_private_key(path.read_bytes(), password=None)
            return cls(key)
        pair = cls()
        path.parent.mkdir(parents=True, exist_ok=True, mode=0o700)
        pem = pair.private_key.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
        )
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "wb") as f:
            f.write(pem)
        return pair

    def jwk(self) -> dict:
        numbers = self.private_key.public_key().public_numbers()
        return {
            "kty": "EC",
            "crv": "P-256",
            "alg": "ES256",
            "use": "sig",
            "kid": self.kid,
            "x": b64url(numbers.x.to_bytes(32, "big")),
            "y": b64url(numbers.y.to_bytes(32, "big")),
        }

    def jwks(self) -> dict:
        return {"keys": [self.jwk()]}

    def sign(self, message: bytes) -> bytes:
        der = self.private_key.sign(message, ec.ECDSA(hashes.SHA256()))
        r, s = decode_dss_signature(der)
        return r.to_bytes(32, "big") + s.to_bytes(32, "big")


def mint_token(key: KeyPair, sub="dev-user", project="dev-project", org="dev-org", ttl=3600, aud=AUDIENCE,
               extra=None) -> str:
    """An ES256 JWT as the hosted service issues them; org None leaves org_id out."""
    header = {"alg": "ES256", "typ": "JWT", "kid": key.kid}
    now = int(time.time())
    payload = {"sub": sub, "project_id": project, "exp": now + ttl, "iat": now}
    if org is not None:
        payload["org_id"] = org
    if aud is not None:
        payload["aud"] = aud
    if extra:
        payload.update(extra)
    signing_input = (b64url(json.dumps(header, separators=(",", ":")).encode()) + "." +
                     b64url(json.dumps(payload, separators=(",", ":")).encode()))
    return signing_input + "." + b64url(key.sign(signing_input.encode("ascii")))


LAUNCH_PATH = re.compile(r"^/api/projects/([^/]+)/dispatches/([^/]+)/launch$")


class _Handler(http.server.BaseHTTPRequestHandler):
    server_version = "vantrel-standin"
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        if not self.server.quiet:
            sys.stderr.write("[standin] " + (fmt % args) + "\n")

    def log_request(self, code="-", size="-"):
        # The window checks the hosted service every few seconds with the same requests; a
        # terminal full of them would hide the bridge's own lines.
        server = self.server
        if server.quiet:
            return
        kind = (self.command, self.path.split("?", 1)[0])
        with server.log_lock:
            first = kind not in server.logged_kinds
            server.logged_kinds.add(kind)
        failed = isinstance(code, int) and code >= 400
        if server.verbose or first or failed:
            sys.stderr.write(f"[standin] {self.command} {self.path} {int(code) if isinstance(code, int) else code} "
                             f"authorization={shown_authorization(self.headers.get('Authorization'))}"
                             f"{'' if server.verbose or failed else ' (later ones like it are not shown)'}\n")

    def _send(self, status, body: bytes, content_type="application/json"):
        self.send_response(status)
        self.send_header("content-type", content_type)
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        self.server.requests.append({"method": "GET", "path": self.path,
                                     "authorization": self.headers.get("Authorization")})
        if path == "/api/auth/bridge/jwks":
            self._send(200, json.dumps(self.server.key_set()).encode())
        elif path == "/api/health":
            self._send(200, b'{"status":"ok"}')
        elif path == "/api/mcp/whoami":
            auth = self.headers.get("Authorization") or ""
            key = auth[len("Bearer "):] if auth.startswith("Bearer ") else None
            known = self.server.ai_keys
            if key and known is None:
                self._send(200, json.dumps({"scope": "project", "github_allowed": True}).encode())
            elif key and key in known:
                self._send(200, json.dumps(known[key]).encode())
            else:
                self._send(401, b'{"error":"unknown key"}')
        elif LAUNCH_PATH.match(path):
            spec_file = self.server.launch_spec or os.environ.get("QV_STANDIN_LAUNCH_SPEC")
            body = Path(spec_file).read_bytes() if spec_file else json.dumps(DEFAULT_LAUNCH_SPEC).encode()
            self._send(int(os.environ.get("QV_STANDIN_LAUNCH_STATUS", "200")), body)
        else:
            self._send(404, b'{"error":"not found"}')


class JwksServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    """The stand-in's HTTP server; `keys` is a list of KeyPair, `jwks_body` (bytes) overrides."""

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, keys, host="127.0.0.1", port=8000, launch_spec=None, quiet=False, ai_keys=None,
                 verbose=False):
        self.keys = list(keys)
        self.ai_keys = ai_keys
        self.jwks_body = None
        self.launch_spec = launch_spec
        self.quiet = quiet
        self.verbose = verbose
        self.logged_kinds = set()
        self.log_lock = threading.Lock()
        self.requests = []
        super().__init__((host, port), _Handler)

    def key_set(self):
        if self.jwks_body is not None:
            return json.loads(self.jwks_body)
        return {"keys": [k.jwk() for k in self.keys]}

    def start(self):
        threading.Thread(target=self.serve_forever, daemon=True).start()
        return self

    def stop(self):
        self.shutdown()
        self.server_close()


def default_key_path() -> Path:
    if os.environ.get("QV_STANDIN_KEY"):
        return Path(os.environ["QV_STANDIN_KEY"])
    # As the program finds the state folder: a relative XDG_STATE_HOME counts as unset.
    state = os.environ.get("XDG_STATE_HOME", "")
    if not os.path.isabs(state):
        state = os.path.join(os.path.expanduser("~"), ".local", "state")
    return Path(state) / "vantrel-dev" / "standin-key.pem"


def key_set_path(key_path: Path) -> Path:
    """Where the key's public key set is kept, and where development builds read it."""
    return key_path.with_suffix(".jwks.json")


def keep_key_set(key: KeyPair, key_path: Path):
    """Writes the key set beside the key unless it is there already, by rename, so that a reader
    finds the old one or the new one whole."""
    path = key_set_path(key_path)
    text = json.dumps(key.jwks()) + "\n"
    try:
        if path.read_text() == text:
            return
    except (OSError, ValueError):
        pass
    temporary = path.with_name(f".{path.name}.{os.getpid()}.tmp")
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    try:
        with os.fdopen(fd, "w") as f:
            f.write(text)
        os.replace(temporary, path)
    except BaseException:
        temporary.unlink(missing_ok=True)
        raise


# The bridge of ./dev run, and the user that ./dev run as root runs it as.
BRIDGE = ("127.0.0.1", 47615)
DEV_RUN_USER = "vantrel-dev"


def port_listeners(port):
    """The ids of the users whose sockets listen on a TCP port, from the kernel's tables, which
    every user may read; None where they cannot be read."""
    found, read = set(), False
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        read = True
        for row in rows:
            fields = row.split()
            if len(fields) > 7 and fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                found.add(int(fields[7]))
    return found if read else None


def own_users():
    """The users whose bridge is this user's own: the user, and as root also the user that
    ./dev run starts the program as."""
    users = {os.geteuid()}
    if os.geteuid() == 0:
        try:
            users.add(pwd.getpwnam(DEV_RUN_USER).pw_uid)
        except KeyError:
            pass
    return users


def user_text(uid):
    try:
        return f"{pwd.getpwuid(uid).pw_name} (uid {uid})"
    except KeyError:
        return f"uid {uid}"


def bridge_trust_warning(token, key_path: Path):
    """Why the running bridge of this user would refuse `token`, or None when it takes it. The
    bridge is asked with the token itself, which is made for it, on a gated route that changes
    nothing (a grant that does not exist): only when the port's listener is this user's own, as
    another user's would be handed the token. A bridge reads its key set at its start only, so
    whether a stand-in answers on port 8000 says nothing of it."""
    start_one = ("so no bridge of yours trusts this token until ./dev run (with the same HOME and XDG_STATE_HOME) "
                 "starts one")
    address = f"{BRIDGE[0]}:{BRIDGE[1]}"
    listeners = port_listeners(BRIDGE[1])
    if listeners is not None:
        if not listeners:
            return f"no bridge runs on {address}, {start_one}"
        others = sorted(listeners - own_users())
        if others:
            return f"{address} is held by another user, {user_text(others[0])}, not by a bridge of yours, {start_one}"
    connection = http.client.HTTPConnection(*BRIDGE, timeout=5)
    try:
        connection.request("GET", "/v1/fs/list?grant=-&path=.", headers={"Authorization": "Bearer " + token})
        reply = connection.getresponse()
        status, text = reply.status, reply.read().decode("utf-8", "replace")
    except OSError:
        return f"no bridge answers on {address}, {start_one}"
    finally:
        connection.close()
    if status == 503:
        return (f"the bridge on {address} loaded no key set at its start, so it answers every token with 503; "
                "start ./dev run again")
    if status == 401 and text == "verify failed: InvalidSignature":
        return (f"the bridge on {address} read another key set at its start than the one of {key_path}, so it "
                "answers this token with \"verify failed: InvalidSignature\". The key's place follows QV_STANDIN_KEY, "
                "XDG_STATE_HOME and HOME: make tokens with the same ones as the terminal of ./dev run")
    return None


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        description="Development stand-in of the hosted Vantrel service: it mints tokens signed with its key\n"
                    "and keeps the key set beside the key (its name with .jwks.json in place of .pem), where\n"
                    "development builds of the program read it; it also serves that key set, the health check,\n"
                    "launch specs and the AI-tools key check.",
        formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="cmd", required=True, metavar="VERB")
    serve = sub.add_parser(
        "serve", help="serve the key set, the health check and launch specs on 127.0.0.1",
        description="Listen on 127.0.0.1:PORT and answer GET /api/auth/bridge/jwks (the key set), "
                    "GET /api/health, GET /api/projects/{p}/dispatches/{d}/launch (a launch spec; "
                    "its status is $QV_STANDIN_LAUNCH_STATUS, default 200) and GET /api/mcp/whoami (accepts "
                    "any AI-tools key sent as bearer token). The first request of each kind (method and "
                    "path) and every failed one are written to standard error with their status and "
                    "Authorization header.")
    serve.add_argument("--port", type=int, default=8000,
                       help="port on 127.0.0.1 to listen on (default: %(default)s)")
    serve.add_argument("--verbose", action="store_true",
                       help="write every request to standard error, not only the first of each kind and "
                            "the failed ones (./dev run uses a stand-in that already answers on port 8000, "
                            "so one started with --verbose before it shows every request)")
    serve.add_argument("--launch-spec", metavar="FILE", default=None,
                       help="JSON file served as every launch spec, read anew at each request "
                            "(default: $QV_STANDIN_LAUNCH_SPEC, else a spec that runs `echo vantrel`)")
    token = sub.add_parser(
        "token", help="print a bearer token (ES256 JWT) signed with the key",
        description="Print a bearer token (ES256 JWT) as the hosted service issues them, signed with "
                    "the stand-in's key. A warning on standard error says when no bridge of yours runs on "
                    "127.0.0.1:47615, or the one there does not trust that key (it read another key set at "
                    "its start: ./dev run ran with another HOME, XDG_STATE_HOME or QV_STANDIN_KEY); the "
                    "bridge is asked with the token itself.")
    token.add_argument("--sub", default="dev-user", help="the caller's user id, claim sub (default: %(default)s)")
    token.add_argument("--project", default="dev-project",
                       help="the caller's project, claim project_id; grant ids start with g_PROJECT_ "
                            "(default: %(default)s)")
    token.add_argument("--org", default="dev-org",
                       help="the caller's organisation, claim org_id; an empty value leaves the claim out "
                            "(default: %(default)s)")
    token.add_argument("--ttl", type=int, default=3600,
                       help="seconds until the token expires, claim exp; the bridge allows 60 s more, and "
                            "a negative value makes an expired token (default: %(default)s)")
    token.add_argument("--aud", default=AUDIENCE,
                       help="audience, claim aud; an empty value leaves the claim out (default: %(default)s)")
    jwks = sub.add_parser("jwks", help="print the key set",
                          description="Print the key set (JWKS) that `serve` answers.")

    for p in (serve, token, jwks):
        p.add_argument("--key", metavar="FILE", type=Path, default=None,
                       help="PEM file of the signing key, made at first use with mode 0600 "
                            "(default: $QV_STANDIN_KEY, else "
                            "${XDG_STATE_HOME:-~/.local/state}/vantrel-dev/standin-key.pem)")
    # The top-level help shows every verb with its options, so that one --help tells everything.
    parser.epilog = "\n".join(
        f"{name}:\n  " + p.format_help().replace("\n", "\n  ").rstrip() + "\n"
        for name, p in sub.choices.items())
    return parser


def main(argv=None):
    parser = build_parser()
    args = parser.parse_args(argv)
    key_path = args.key or default_key_path()
    key = KeyPair.load_or_create(key_path)
    keep_key_set(key, key_path)

    if args.cmd == "token":
        token = mint_token(key, sub=args.sub, project=args.project, org=args.org or None, ttl=args.ttl,
                           aud=args.aud or None)
        print(token, flush=True)
        warning = bridge_trust_warning(token, key_path)
        if warning:
            sys.stderr.write(f"warning: {warning}\n")
    elif args.cmd == "jwks":
        print(json.dumps(key.jwks()))
    else:
        server = JwksServer([key], port=args.port, launch_spec=args.launch_spec, verbose=args.verbose)
        sys.stderr.write(f"[standin] hosted stand-in on http://127.0.0.1:{args.port}\n")
        try:
            server.serve_forever()
        except KeyboardInterrupt:
            pass


if __name__ == "__main__":
    main()
