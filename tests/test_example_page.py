"""The example page (tools/example/index.html), served on port 3000 as the README says, against the
real program: from http://localhost:3000 it makes a grant, writes and reads a file and shows each
reply; from any other origin its calls fail as a browser shows a refused origin.

It runs in Debian's chromium through playwright-core (tests/example_page) when those are installed;
otherwise the page's calls, preflights included, are replayed here. Exactly one of the two tests
runs, and the skipped one says why."""
import json
import re
import shutil
import subprocess
import sys
import time

import pytest

from bridge_fixture import SOURCE_DIR, port_open, request

DRIVER_DIR = SOURCE_DIR / "tests" / "example_page"
PAGE_DIR = SOURCE_DIR / "tools" / "example"
ALLOWED = "http://localhost:3000"
REFUSED = "http://localhost:3001"  # the same page, one port off: not an allowed origin


def browser_missing():
    """Why the page cannot run in chromium here, or None."""
    if not shutil.which("/usr/bin/chromium"):
        return "Debian's chromium is not installed"
    node = shutil.which("node")
    if not node:
        return "node is not installed"
    version = subprocess.run([node, "--version"], capture_output=True, text=True).stdout.strip()
    if int(re.match(r"v(\d+)", version).group(1)) < 20:
        return f"node {version} is older than playwright-core needs (20)"
    if not (DRIVER_DIR / "node_modules" / "playwright-core").is_dir():
        return "playwright-core is not installed in tests/example_page (./dev test installs it)"
    return None


BROWSER_MISSING = browser_missing()


@pytest.fixture
def page_servers():
    """The page served on ports 3000 and 3001 with the README's command."""
    servers = [subprocess.Popen([sys.executable, "-m", "http.server", str(port), "--bind", "127.0.0.1",
                                 "--directory", str(PAGE_DIR)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for port in (3000, 3001)]
    deadline = time.monotonic() + 20
    while not (port_open(3000) and port_open(3001)):
        assert time.monotonic() < deadline, "the page server did not start"
        time.sleep(0.05)
    yield
    for s in servers:
        s.terminate()
        s.wait(timeout=10)


def check_shown(allowed: str, refused: str, folder, bridge):
    lines = allowed.splitlines()
    assert len(lines) == 4, allowed
    assert re.fullmatch(r'POST /v1/grants → 200 \{"grant_id":"g_dev-project_[A-Za-z0-9_-]{22}"\}', lines[0])
    grant = json.loads(lines[0].split(" 200 ", 1)[1])["grant_id"]
    assert lines[1] == f'POST /v1/fs/write → 200 {{"ok":true,"path":"{folder}/hello.txt"}}'
    assert lines[2] == (f'GET /v1/fs/read?grant={grant}&path=hello.txt → 200 '
                        '{"content":"Hello from the page","mirror_guard":true}')
    assert lines[3] == "done"
    assert (folder / "hello.txt").read_text() == "Hello from the page"

    assert refused.startswith("failed: Failed to fetch (is ./dev run running"), refused
    assert f"bridge 403: disallowed origin {REFUSED}" in bridge.log_messages()


@pytest.mark.skipif(BROWSER_MISSING is not None, reason=f"{BROWSER_MISSING}: the page's calls were replayed instead")
def test_example_page_in_chromium(bridge, page_servers, tmp_path):
    folder = tmp_path / "page-demo"
    token = bridge.token()
    run = subprocess.run(["node", "drive.mjs", str(folder), f"{ALLOWED}/#token={token}", f"{REFUSED}/#token={token}"],
                         cwd=DRIVER_DIR, capture_output=True, text=True, timeout=240)
    assert run.returncode == 0, run.stderr
    allowed, refused = json.loads(run.stdout)
    check_shown(allowed, refused, folder, bridge)


class FailedFetch(Exception):
    """What fetch() throws when the browser's CORS checks fail: "Failed to fetch"."""


def replay_page(origin: str, token: str, folder) -> str:
    """The page's calls and its report, as chromium makes them: every call carries Authorization,
    so each is preceded by a preflight, and a reply without this origin's CORS header is a
    failed fetch."""
    shown = []

    def call(method, path, body=None):
        headers = {"Authorization": "Bearer " + token}
        if body is not None:
            headers["Content-Type"] = "application/json"
        pre = request("OPTIONS", path, headers={"Origin": origin, "Access-Control-Request-Method": method,
                                                "Access-Control-Request-Headers": ",".join(sorted(h.lower() for h in headers))})
        allowed_headers = (pre.header("access-control-allow-headers") or "").replace(" ", "").split(",")
        if (pre.status // 100 != 2 or pre.header("access-control-allow-origin") != origin
                or not all(h.lower() in allowed_headers for h in headers)):
            raise FailedFetch()
        reply = request(method, path, headers={**headers, "Origin": origin},
                        body=json.dumps(body, separators=(",", ":")).encode() if body is not None else None)
        if reply.header("access-control-allow-origin") != origin:
            raise FailedFetch()
        shown.append(f"{method} {path} → {reply.status} {reply.text}")
        if not 200 <= reply.status < 300:
            raise RuntimeError(f"{path} answered {reply.status}")
        return reply.json()

    try:
        grant = call("POST", "/v1/grants", {"root": str(folder), "scopes": ["read", "write"]})["grant_id"]
        call("POST", "/v1/fs/write", {"grant": grant, "path": "hello.txt", "content": "Hello from the page"})
        call("GET", f"/v1/fs/read?grant={grant}&path=hello.txt")
        shown.append("done")
    except FailedFetch:
        shown.append("failed: Failed to fetch (is ./dev run running, and is this page on http://localhost:3000?)")
    except RuntimeError as e:
        shown.append(f"failed: {e}")
    return "".join(line + "\n" for line in shown)


@pytest.mark.skipif(BROWSER_MISSING is None, reason="the page ran in chromium (test_example_page_in_chromium)")
def test_example_page_calls_replayed(bridge, page_servers, tmp_path):
    folder = tmp_path / "page-demo"
    token = bridge.token()
    page = request("GET", "/", port=3000, host="localhost:3000")
    assert page.status == 200 and 'const bridge = "http://127.0.0.1:47615"' in page.text
    check_shown(replay_page(ALLOWED, token, folder), replay_page(REFUSED, token, folder), folder, bridge)
