"""The program with the local database: a private copy of the binary with Debian's PostgreSQL 15
programs "installed beside it" (resources/pg/bin), run in windowed mode (the headless shell) so
that its setup step brings the database up.

PostgreSQL refuses to run as root, so when the tests run as root the program runs as the system
user vantrel-pgtest (created when missing; the creation is serialised between test processes by
a lock file) through `setpriv`, in folders that user owns. Run by a normal user, it runs as that
user.

    install = PgInstall()                      # one per test file: the copy costs a moment
    home = install.new_home("first")           # a per-user data folder (LOCALAPPDATA)
    p = install.start(home)                    # a BridgeProcess
    port = wait_ready(p)
    ...
    stop(p)                                    # SIGTERM and the exit code
    install.remove()                           # also ends every server left running
"""
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

from bridge_fixture import BridgeProcess, install_program

PG_BIN = Path(os.environ.get("VANTREL_TEST_PG_BIN_DIR", "/usr/lib/postgresql/15/bin"))
PG_TEST_USER = "vantrel-pgtest"
READY = re.compile(r"pg: ready on 127\.0\.0\.1:(\d+) — ")


def pg_installed() -> bool:
    return (PG_BIN / "postgres").exists()


def ensure_pg_user():
    """The unprivileged user the server runs as, or None when we are not root."""
    if os.geteuid() != 0:
        return None
    subprocess.run(["flock", "/tmp/vantrel-pg-test-user.lock", "sh", "-c",
                    f"id -u {PG_TEST_USER} >/dev/null 2>&1 || useradd --system --no-create-home "
                    f"--shell /usr/sbin/nologin {PG_TEST_USER}"], check=True)
    return PG_TEST_USER


class PgInstall:
    def __init__(self):
        self.user = ensure_pg_user()
        self.root = Path(tempfile.mkdtemp(prefix="vantrel-e2e-pg-"))
        self.app = self.root / "app"
        (self.app / "resources" / "pg").mkdir(parents=True)
        (self.app / "resources" / "pg" / "bin").symlink_to(PG_BIN)
        install_program(self.app)
        self.runs = 0
        self._chown(self.root)

    def _chown(self, path):
        if self.user:
            shutil.chown(path, self.user, self.user)

    def own(self, path):
        """Gives what a test made below a home to the user the program runs as."""
        if not self.user:
            return
        self._chown(path)
        for folder, dirs, files in os.walk(path):
            self._chown(folder)
            for name in files:
                self._chown(os.path.join(folder, name))

    def new_home(self, name) -> Path:
        home = self.root / name
        home.mkdir()
        self._chown(home)
        return home

    def data_dir(self, home) -> Path:
        return Path(home) / "Vantrel"

    def env(self, home, **extra):
        env = {k: v for k, v in os.environ.items()
               if not (k.startswith("QV_") or k.startswith("BRIDGE_JWKS") or k.startswith("PG")
                       or k in ("LOCALAPPDATA", "DISPLAY", "WAYLAND_DISPLAY"))}
        self.runs += 1
        env.update({
            "LOCALAPPDATA": str(home),
            "QV_BRIDGE_LOG": str(self.root / f"bridge-{self.runs}.log"),
            "QV_SIDECAR_LOG": str(self.root / "sidecar.log"),
            "BRIDGE_JWKS_URLS": "",
            # Where a development build reads the stand-in's key set: none here.
            "XDG_STATE_HOME": str(Path(home) / "state"),
        })
        env.update(extra)
        return env

    def start(self, home, as_root=False, **extra) -> BridgeProcess:
        """The program in windowed mode, as the test user unless `as_root`."""
        env = self.env(home, **extra)
        argv = [str(self.app / "vantrel")]
        if self.user and not as_root:
            argv = ["setpriv", f"--reuid={self.user}", f"--regid={self.user}", "--init-groups"] + argv
        return BridgeProcess(env, env["QV_BRIDGE_LOG"], argv=argv)

    def remove(self):
        # A server that a test left running (the program killed on purpose, a failed test) would
        # outlive the folder.
        for pid_file in self.root.glob("*/Vantrel/pgdata/postmaster.pid"):
            pid = postmaster_pid(pid_file)
            if pid:
                try:
                    os.kill(pid, signal.SIGQUIT)
                except OSError:
                    pass
                wait_gone(pid)
        shutil.rmtree(self.root, ignore_errors=True)


def postmaster_pid(pid_file):
    try:
        return int(Path(pid_file).read_text().splitlines()[0])
    except (OSError, IndexError, ValueError):
        return None


def alive(pid) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except OSError:
        return False


def wait_gone(pid, timeout=10.0) -> bool:
    deadline = time.monotonic() + timeout
    while alive(pid):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def wait_logged(p, needle, timeout=60.0) -> bool:
    """Waits until the log file holds the text. A line reaches standard error before the file,
    and lines of other threads may reach the file in between, so a test that acts on a line and
    then reads the file waits for the file."""
    deadline = time.monotonic() + timeout
    while needle not in p.log_text():
        if time.monotonic() > deadline or (p.proc.poll() is not None and needle not in p.log_text()):
            return False
        time.sleep(0.02)
    return True


def wait_ready(p, timeout=120.0) -> int:
    """The port from the "pg: ready" line, once the bring-up has logged it."""
    if not wait_logged(p, "pg: ready on 127.0.0.1:", timeout):
        raise AssertionError(f"the database did not come up; stderr:\n{p.stderr_text()}")
    return int(READY.search(p.log_text()).group(1))


def stop(p, timeout=60.0) -> int:
    p.proc.send_signal(signal.SIGTERM)
    return p.wait_exit(timeout)


def psql(port, password, sql="select current_database()", database="vantrel"):
    """Runs one statement over TCP with the password; (exit code, output)."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("PG")}
    env["PGPASSWORD"] = password
    r = subprocess.run([str(PG_BIN / "psql"), "-h", "127.0.0.1", "-p", str(port), "-U", "vantrel", "-d", database,
                        "-w", "-Atc", sql], env=env, capture_output=True, text=True, timeout=60)
    return r.returncode, (r.stdout + r.stderr).strip()
