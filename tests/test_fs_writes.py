"""Writes that replace files, against what happens around them: files whose permissions matter.
Ordinary writes, mirrored writes and moves are checked beside each."""
import base64
import os
import shutil
import stat
import tempfile
import threading
from pathlib import Path

import pytest

from fs_harness import FsClient

BIG = 64 * 1024 * 1024


def temporary_names(folder):
    return [n for n in os.listdir(folder) if n.endswith(".qv-tmp")]


class InBackground:
    """A request sent on a thread of its own; its reply (or the error that ended it) kept."""

    def __init__(self, send):
        self.reply = None
        self.thread = threading.Thread(target=self._run, args=(send,))
        self.thread.start()

    def _run(self, send):
        try:
            self.reply = send()
        except OSError as error:
            self.reply = error

    def result(self):
        self.thread.join()
        return self.reply


def write_b64(fs, grant, path, data: bytes):
    return fs.request("POST", "/v1/fs/write-b64", {"grant": grant, "path": path, "b64": base64.b64encode(data).decode()})


# ---- permissions ----

@pytest.fixture
def usual_umask():
    before = os.umask(0o022)
    yield
    os.umask(before)


def test_replaced_files_keep_their_permissions_through_every_route(usual_umask, bridge, tmp_env, root):
    """A private file stays private and a script keeps its execute bits, whichever route replaces
    it; while the new content is written its temporary file is the user's alone (it takes the
    old file's permissions just before the rename). A new file is made as the creation mask
    allows, as before."""
    fs = FsClient(bridge, tmp_env)
    grant = fs.grant(root)
    routes = {
        "write": lambda path, data: fs.write(grant, path, data.decode()),
        "mirrored write": lambda path, data: fs.write(grant, path, data.decode(), mirror=True),
        "write-b64": lambda path, data: write_b64(fs, grant, path, data),
    }
    for route, send in routes.items():
        for mode in (0o600, 0o755):
            name = f"{route.replace(' ', '-')}-{mode:o}.txt"
            path = root / name
            assert send(name, b"first").status == 200, (route, mode)
            assert stat.S_IMODE(path.stat().st_mode) == 0o644, (route, mode)
            path.chmod(mode)

            seen = set()

            def look():
                for temporary in temporary_names(root):
                    try:
                        seen.add(stat.S_IMODE(os.lstat(root / temporary).st_mode))
                    except FileNotFoundError:
                        pass

            data = b"s" * BIG
            writing = InBackground(lambda: send(name, data))
            while writing.thread.is_alive():
                look()
            reply = writing.result()
            assert reply.status == 200, (route, mode, reply)
            assert path.read_bytes() == data, (route, mode)
            assert stat.S_IMODE(path.stat().st_mode) == mode, (route, mode)
            assert seen and seen <= {0o600, mode}, (route, mode, seen)
    assert temporary_names(root) == []

    # A moved file keeps them too, renamed or, between file systems, copied.
    (root / "secret.env").write_text("KEY=1")
    (root / "secret.env").chmod(0o600)
    assert fs.move(grant, "secret.env", grant, "moved/secret.env").json()["how"] == "renamed"
    assert stat.S_IMODE((root / "moved" / "secret.env").stat().st_mode) == 0o600
    other_fs = "/dev/shm"
    if os.path.isdir(other_fs) and os.stat(other_fs).st_dev != os.stat(root).st_dev:
        other = Path(tempfile.mkdtemp(prefix="qv-writes-", dir=other_fs))
        try:
            reply = fs.move(grant, "moved/secret.env", fs.grant(other), "secret.env")
            assert reply.json()["how"] == "copied"
            assert stat.S_IMODE((other / "secret.env").stat().st_mode) == 0o600
        finally:
            shutil.rmtree(other, ignore_errors=True)
