"""Helpers shared by the Python benchmarks: the programs to measure, a bridge with a granted
folder, nginx, resident memory, medians, and the rows of the summary table that bench/run prints.

Every figure is measured for the program in VANTREL_BIN ("ours") and, when VANTREL_BASELINE_BIN
names another build, for that one too ("before"), in alternating order from round to round so
that neither always runs on a warmer or a busier machine.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
os.environ.setdefault("VANTREL_SOURCE_DIR", os.path.join(HERE, ".."))

from bridge_fixture import BRIDGE_PORT, STANDIN_PORT, BridgeProcess, base_env  # noqa: E402,F401
from hosted_standin import JwksServer, KeyPair  # noqa: E402

MIB = 1024 * 1024


def programs():
    """[(label, path)]: ours first, then the baseline when one is given."""
    found = [("ours", os.path.realpath(os.environ["VANTREL_BIN"]))]
    base = os.environ.get("VANTREL_BASELINE_BIN")
    if base:
        found.append(("before", os.path.realpath(base)))
    return found


def rounds_order(round_index, items):
    """The items, reversed on every other round."""
    return list(items) if round_index % 2 == 0 else list(reversed(items))


def median_range(values, scale=1.0, fmt="{:.1f}"):
    """"median (low–high)" of the values times scale."""
    m = statistics.median(values) * scale
    return fmt.format(m) + " (" + fmt.format(min(values) * scale) + "–" + fmt.format(max(values) * scale) + ")"


def table_row(figure, ours, reference="—", ratio="—", before=None, met=None):
    """One row of the summary table, written where bench/run collects them; `met` says whether our
    figure meets the row's goal (None: the row has none)."""
    path = os.environ.get("VANTREL_BENCH_TABLE")
    if not path:
        return
    goal = "" if met is None else "met" if met else "missed"
    with open(path, "a", encoding="utf-8") as f:
        f.write("\t".join([figure, before if before is not None else "", ours, reference, ratio, goal]) + "\n")


def copy_modules(binary, folder):
    """Copies the program's shared modules (*.so beside it, which it may load from its own folder)
    into `folder`, where a private copy of the program runs."""
    here = os.path.dirname(os.path.realpath(binary))
    for name in os.listdir(here):
        if name.endswith(".so") and os.path.isfile(os.path.join(here, name)):
            shutil.copy2(os.path.join(here, name), os.path.join(folder, name))


def rss_kib(pid, field="VmRSS"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{field} not found for {pid}")


def reset_peak(pid):
    """Starts a new peak (VmHWM) from the current resident size."""
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def curl(*args):
    """(status, seconds) of one curl transfer whose reply body is dropped."""
    out = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{time_total}", *args],
                         check=True, capture_output=True, text=True).stdout.split()
    return int(out[0]), float(out[1])


class Bridge:
    """A started bridge program with a folder granted for reading and writing, and a token."""

    def __init__(self, binary, key, work, cpus=None):
        self.work = Path(tempfile.mkdtemp(prefix="bridge-", dir=work))
        env = base_env(self.work)
        argv = [binary] if not cpus else ["taskset", "-c", cpus, binary]
        self.proc = BridgeProcess(env, env["QV_BRIDGE_LOG"], argv=argv)
        self.proc.wait_listening()
        token = self.proc.token(sub="bench", project="p1", org="o1", key=key)
        self.auth = {"Authorization": "Bearer " + token}
        self.root = self.work / "granted"
        self.root.mkdir()
        reply = self.proc.request("POST", "/v1/grants", json={"root": str(self.root), "scopes": ["read", "write"]},
                                  headers=self.auth)
        assert reply.status == 200, reply
        self.grant = reply.json()["grant_id"]

    @property
    def pid(self):
        return self.proc.proc.pid

    def curl_auth(self):
        return ["-H", "Authorization: " + self.auth["Authorization"]]

    def stop(self):
        self.proc.stop()
        shutil.rmtree(self.work, ignore_errors=True)


class Standin:
    """The key-set stand-in the bridges load their key from."""

    def __enter__(self):
        self.key = KeyPair(kid="bench-key")
        self.server = JwksServer([self.key], port=STANDIN_PORT, quiet=True).start()
        return self

    def __exit__(self, *exc):
        self.server.stop()


def write_health_nginx_conf(work, port, body, workers=1, connections=64):
    """An nginx.conf in `work` that serves `body` as /health (application/json) on `port`; its path."""
    www = os.path.join(work, "www")
    os.makedirs(www, exist_ok=True)
    with open(os.path.join(www, "health"), "wb") as f:
        f.write(body)
    os.chmod(os.path.join(www, "health"), 0o644)
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""
daemon off; worker_processes {workers}; pid {work}/nginx.pid; error_log {work}/nginx.err;
events {{ worker_connections {connections}; }}
http {{
  access_log off; default_type application/json;
  server {{ listen 127.0.0.1:{port}; root {www}; }}
}}
""")
    return conf


def start_nginx(work, docroot, port, cpus=None):
    """nginx with `docroot` served at / and an /upload that takes a body of up to 256 MiB."""
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""
daemon off; worker_processes 1; pid {work}/nginx.pid; error_log {work}/nginx.err;
events {{ worker_connections 64; }}
http {{
  access_log off; sendfile on; client_body_temp_path {work}/body;
  server {{
    listen 127.0.0.1:{port};
    client_max_body_size 256m;
    location /upload {{ client_body_buffer_size 256m; return 204; }}
    location / {{ root {docroot}; }}
  }}
}}
""")
    argv = ["nginx", "-c", conf, "-p", work]
    if cpus:
        argv = ["taskset", "-c", cpus, *argv]
    proc = subprocess.Popen(argv, stderr=subprocess.DEVNULL)
    for _ in range(200):
        try:
            curl(f"http://127.0.0.1:{port}/missing")
            return proc
        except subprocess.CalledProcessError:
            time.sleep(0.05)
    raise RuntimeError("nginx did not start")


def needs(*programs_needed):
    missing = [p for p in programs_needed if not shutil.which(p)]
    if missing:
        print(f"{os.path.basename(sys.argv[0])}: {', '.join(missing)} needed; skipped")
        sys.exit(0)
