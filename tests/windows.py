"""The Wine prefix of one end-to-end test file, for runs of the Windows build (VANTREL_WINE set).

Wine's server makes the sockets of every program of its prefix, in the network namespace it was
started in. tests/run_e2e gives each test file a namespace of its own, so each file gets a prefix
of its own too, with a server started from inside that namespace: the bridge then listens on the
loopback the file connects to. The prefix is a copy of the one the build prepared
(VANTREL_WINE_PREFIX), made in a moment: the files below its folders are hard links (Wine only
reads them), the registry files at its top, which Wine rewrites, copies of their own.
"""
import os
import shutil
import subprocess
import tempfile
from pathlib import Path


def _servers_of(prefix: str):
    """The process ids of the Wine servers that serve the prefix."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if Path(f"/proc/{entry}/comm").read_text().strip() not in ("wineserver", "wineserver64"):
                continue
            environ = Path(f"/proc/{entry}/environ").read_bytes().split(b"\0")
        except OSError:
            continue
        if b"WINEPREFIX=" + os.fsencode(prefix) in environ:
            found.append(int(entry))
    return found


class WinePrefix:
    def __init__(self, wine: str, template: str):
        self.wine = wine
        self.server = str(Path(wine).with_name("wineserver"))
        template_dir = Path(template)
        if not (template_dir / "system.reg").is_file():
            raise RuntimeError(f"no prepared Wine prefix at {template}; ./dev win makes it")
        self.path = tempfile.mkdtemp(prefix="e2e-", dir=template_dir.parent)
        for entry in template_dir.iterdir():
            if entry.is_dir() and not entry.is_symlink():
                subprocess.run(["cp", "-al", str(entry), self.path], check=True)
            else:
                shutil.copy2(entry, self.path, follow_symlinks=False)
        self.env = {"WINEPREFIX": self.path, "WINEDEBUG": "-all", "DISPLAY": "", "WAYLAND_DISPLAY": ""}

    def start(self):
        """Starts the prefix's server here, for the whole file (persistent: Wine would otherwise
        stop it between tests and boot the prefix again, which costs seconds each time)."""
        env = {**os.environ, **self.env}
        subprocess.run([self.server, "-p"], env=env, check=True)
        # Each boot of the prefix sets LOCALAPPDATA from the registry over the one the test gives;
        # without that value the program reads the test's own.
        subprocess.run([self.wine, "reg", "delete", "HKCU\\Volatile Environment", "/v", "LOCALAPPDATA", "/f"],
                       env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        own = os.readlink("/proc/self/ns/net")
        servers = _servers_of(self.path)
        assert servers and all(os.readlink(f"/proc/{pid}/ns/net") == own for pid in servers), \
            "the Wine server of this file's prefix runs outside the file's network namespace"

    def stop(self):
        """Ends every Wine process of the prefix and its server, waits for them, removes the copy."""
        env = {**os.environ, **self.env}
        subprocess.run([self.server, "-k"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run([self.server, "-w"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=60)
        shutil.rmtree(self.path, ignore_errors=True)
