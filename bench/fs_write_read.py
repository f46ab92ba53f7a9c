"""Measures the bridge's 64 MiB write and read against curl and nginx on the same loopback."""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
os.environ.setdefault("VANTREL_SOURCE_DIR", os.path.join(HERE, ".."))
try:
    from bridge_fixture import BRIDGE_PORT, STANDIN_PORT, BridgeProcess, base_env  # noqa: E402
    from hosted_standin import JwksServer, KeyPair  # noqa: E402
except ImportError as e:  # the shared test fixtures are not in this tree
    print(f"fs_write_read: skipped ({e})")
    sys.exit(0)
from pathlib import Path  # noqa: E402

SIZE = 64 * 1024 * 1024
ROUNDS = 5
NGINX_PORT = 18080


def curl(*args):
    out = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{time_total}", *args],
                         check=True, capture_output=True, text=True).stdout.split()
    return int(out[0]), float(out[1])


def timed(label, fn):
    times = []
    for _ in range(ROUNDS):
        status, seconds = fn()
        assert status in (200, 204), f"{label}: HTTP {status}"
        times.append(seconds)
    return statistics.median(times)


def start_nginx(work, docroot):
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""
daemon off; worker_processes 1; pid {work}/nginx.pid; error_log {work}/nginx.err;
events {{ worker_connections 64; }}
http {{
  access_log off; sendfile on; client_body_temp_path {work}/body;
  server {{
    listen 127.0.0.1:{NGINX_PORT};
    client_max_body_size 256m;
    location /upload {{ client_body_buffer_size 256m; return 204; }}
    location / {{ root {docroot}; }}
  }}
}}
""")
    proc = subprocess.Popen(["nginx", "-c", conf, "-p", work], stderr=subprocess.DEVNULL)
    for _ in range(100):
        try:
            curl(f"http://127.0.0.1:{NGINX_PORT}/missing")
            return proc
        except subprocess.CalledProcessError:
            time.sleep(0.05)
    raise RuntimeError("nginx did not start")


def main():
    if not shutil.which("nginx") or not shutil.which("curl"):
        print("fs_write_read: nginx and curl are needed; skipped")
        return
    work = tempfile.mkdtemp(prefix="qv-bench-fs-")
    os.chmod(work, 0o755)  # nginx's workers may run as another user
    key = KeyPair(kid="bench-key")
    standin = JwksServer([key], port=STANDIN_PORT, quiet=True).start()
    env = base_env(Path(work))
    bridge = BridgeProcess(env, env["QV_BRIDGE_LOG"])
    nginx = None
    try:
        bridge.wait_listening()
        token = bridge.token(sub="bench", project="p1", org="o1", key=key)
        auth = ["-H", "Authorization: Bearer " + token]
        root = os.path.join(work, "granted")
        os.makedirs(root)
        reply = bridge.request("POST", "/v1/grants", json={"root": root, "scopes": ["read", "write"]},
                               headers={"Authorization": "Bearer " + token})
        assert reply.status == 200, reply
        grant = reply.json()["grant_id"]
        line = "the quick brown fox jumps over the lazy dog 0123456789 \"quoted\" tab\t end\n"
        text = (line * (SIZE // len(line) + 1))[:SIZE]
        body = os.path.join(work, "body.json")
        with open(body, "w") as f:
            json.dump({"grant": grant, "path": "big.txt", "content": text}, f)
        docroot = os.path.join(work, "www")
        os.makedirs(docroot)
        nginx = start_nginx(work, docroot)

        bridge_write = timed("bridge write", lambda: curl(
            *auth, "-H", "Content-Type: application/json", "--data-binary", "@" + body,
            f"http://127.0.0.1:{BRIDGE_PORT}/v1/fs/write"))
        with open(os.path.join(root, "big.txt")) as f:
            assert f.read() == text
        read_url = f"http://127.0.0.1:{BRIDGE_PORT}/v1/fs/read?grant={grant}&path=big.txt"
        bridge_read = timed("bridge read", lambda: curl(*auth, read_url))
        reply_size = len(subprocess.run(["curl", "-sS", *auth, read_url], capture_output=True, check=True).stdout)

        # The floor: curl moving the same bytes to and from nginx.
        nginx_up = timed("nginx upload", lambda: curl(
            "-H", "Content-Type: application/json", "--data-binary", "@" + body,
            f"http://127.0.0.1:{NGINX_PORT}/upload"))
        with open(os.path.join(docroot, "reply.json"), "wb") as f:
            f.write(b"x" * reply_size)
        os.chmod(os.path.join(docroot, "reply.json"), 0o644)
        nginx_down = timed("nginx download", lambda: curl(f"http://127.0.0.1:{NGINX_PORT}/reply.json"))

        print(f"fs_write_read: 64 MiB text, median of {ROUNDS}")
        print(f"  POST /v1/fs/write  {bridge_write * 1000:8.1f} ms   curl->nginx upload   {nginx_up * 1000:8.1f} ms"
              f"   ratio {bridge_write / nginx_up:5.2f}")
        print(f"  GET  /v1/fs/read   {bridge_read * 1000:8.1f} ms   curl<-nginx download {nginx_down * 1000:8.1f} ms"
              f"   ratio {bridge_read / nginx_down:5.2f}")
        print("  target: ratio <= 2.00")
    finally:
        if nginx:
            nginx.terminate()
            nginx.wait()
        bridge.stop()
        standin.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
