"""Writes that replace files, against what happens around them: the program asked to end in the
middle of a large write or of a move between file systems, killed between a mirrored write or a
move and its ledger update, the user saving the file while a mirrored write of it is under way,
files whose permissions matter, and a folder shared with another user (uid 65534) who plants
links and takes the temporary file's name. Ordinary writes, mirrored writes and moves are checked
beside each."""
import base64
import os
import pwd
import shutil
import signal
import stat
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest

from bridge_fixture import BridgeProcess, canonical, vantrel_bin
from fs_harness import FsClient, content_tag, mirror_key
from pg_fixture import ensure_pg_user

OTHER_USER = 65534
BIG = 64 * 1024 * 1024


def temporary_names(folder):
    return [n for n in os.listdir(folder) if n.endswith(".qv-tmp")]


def wait_until(condition, timeout=60.0):
    """Looks again and again, without pausing: the states waited for here last milliseconds."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("the awaited state never came")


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


def link_refusal(link):
    """The refusal of a path through another user's link beneath the granted folder."""
    return (f'denied: Path(Io("ancestor: {os.path.join(canonical(Path(link).parent), Path(link).name)} is a link of another user, which is not followed '
            'beneath a granted folder: put a link of your own or the file itself in its place, or grant the folder '
            'it leads to"))')


def write_b64(fs, grant, path, data: bytes):
    return fs.request("POST", "/v1/fs/write-b64", {"grant": grant, "path": path, "b64": base64.b64encode(data).decode()})


def save_as_an_editor(path: Path, content: str):
    """A save as editors make it: the new content written beside the file, then renamed over it."""
    beside = path.parent / f".{path.name}.swp"
    beside.write_text(content)
    os.rename(beside, path)


@pytest.fixture
def other_fs():
    """A folder on another file system than the granted ones (/dev/shm), for moves that copy."""
    if not os.path.isdir("/dev/shm") or os.stat("/dev/shm").st_dev == os.stat(tempfile.gettempdir()).st_dev:
        pytest.skip("no second file system to move across")
    folder = Path(tempfile.mkdtemp(prefix="qv-writes-", dir="/dev/shm"))
    os.chmod(folder, 0o755)
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


# ---- the end of the program during a write ----

@pytest.mark.parametrize("mode", ["bridge-only", "windowed"])
def test_a_termination_request_during_a_large_write_leaves_no_temporary_file(start_bridge, jwks_server, tmp_env,
                                                                               root, mode):
    """The exit step lets the write under way finish (or removes what it made): no temporary file
    stays in the user's folder, the file holds the old content or the new one whole, and the
    program still ends at once."""
    process = start_bridge(bridge_only=(mode == "bridge-only"))
    fs = FsClient(process, tmp_env)
    grant = fs.grant(root)
    (root / "big.txt").write_text("old")
    content = "n" * BIG
    writing = InBackground(lambda: fs.write(grant, "big.txt", content))
    wait_until(lambda: temporary_names(root))
    process.proc.send_signal(signal.SIGTERM)
    process.wait_exit(timeout=15)
    writing.result()
    assert temporary_names(root) == []
    assert (root / "big.txt").read_text() in ("old", content)


@pytest.mark.parametrize("moment", ["while copying", "once copied"])
def test_a_termination_request_during_a_move_between_file_systems_finishes_or_undoes_it(start_bridge, jwks_server,
                                                                                        tmp_env, root, other_fs,
                                                                                        moment):
    """A move between file systems copies the file and then removes the source. The exit step
    lets it end once the copy stands at the destination, or removes the copy when it is cut off
    before: the file is at one place, whole, never at both, and no temporary file stays."""
    process = start_bridge()
    fs = FsClient(process, tmp_env)
    grant, far = fs.grant(root), fs.grant(other_fs)
    content = "c" * BIG
    (root / "big.txt").write_text(content)
    moving = InBackground(lambda: fs.move(grant, "big.txt", far, "big.txt"))
    if moment == "while copying":
        wait_until(lambda: temporary_names(other_fs))
    else:
        wait_until(lambda: (other_fs / "big.txt").exists())
    process.proc.send_signal(signal.SIGTERM)
    process.wait_exit(timeout=15)
    moving.result()
    places = [p for p in (root / "big.txt", other_fs / "big.txt") if p.exists()]
    assert len(places) == 1, places
    assert places[0].read_text() == content
    assert temporary_names(root) == temporary_names(other_fs) == []


# ---- the user's saves ----

def test_a_save_during_a_mirrored_write_is_never_replaced(bridge, tmp_env, root):
    """The user saves the file (as editors do: written beside it, renamed over it) while a
    mirrored write of it is under way, as soon as the write's temporary file appears. The save
    is never replaced: the write is refused (409) or, had the save come after the write's last
    step, the save stands over it. The mirror's ordinary writes of the file go on beside."""
    fs = FsClient(bridge, tmp_env)
    grant = fs.grant(root)
    doc = root / "doc.md"
    assert fs.write(grant, "doc.md", "A", mirror=True).json()["mirror"] == "written"
    big = "B" * (16 * 1024 * 1024)
    for round_number in range(3):
        mine = f"the user's save {round_number}"
        writing = InBackground(lambda: fs.write(grant, "doc.md", big, mirror=True))
        wait_until(lambda: ".doc.md.qv-tmp" in temporary_names(root))
        save_as_an_editor(doc, mine)
        reply = writing.result()
        assert doc.read_text() == mine, reply
        assert reply.status == 409 or reply.json()["mirror"] == "written", reply
        if reply.status == 409:
            assert "changed on disk" in reply.json()["reason"]
        assert temporary_names(root) == []
        # Once the database holds the user's content too, the mirror writes the file again.
        assert fs.write(grant, "doc.md", mine, mirror=True).json()["mirror"] == "unchanged"
        assert fs.write(grant, "doc.md", "A", mirror=True).json()["mirror"] == "written"
    assert fs.ledger() == {mirror_key(canonical(doc)): content_tag(b"A")}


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


# ---- the bridge as an ordinary user ----

class UserBridge:
    """The program run as an ordinary user (not root, for whom no permission holds), with its
    home, data folder and granted folder in a folder of its own."""

    def __init__(self, user, jwks_key, tmp_env):
        self.user = user
        self.jwks_key = jwks_key
        self.base = Path(tempfile.mkdtemp(prefix="vantrel-e2e-writes-"))
        os.chmod(self.base, 0o755)
        shutil.copy2(vantrel_bin(), self.base / "vantrel")
        self.home = self.base / "home"
        self.home.mkdir()
        shutil.chown(self.home, user, user)
        self.env = dict(tmp_env, LOCALAPPDATA=str(self.home / "appdata"), QV_BRIDGE_LOG=str(self.home / "bridge.log"),
                        QV_SIDECAR_LOG=str(self.home / "sidecar.log"))
        self.data = self.home / "appdata" / "Vantrel"
        self.proc = None

    def start(self):
        self.proc = BridgeProcess(self.env, self.env["QV_BRIDGE_LOG"],
                                  argv=["setpriv", f"--reuid={self.user}", f"--regid={self.user}", "--init-groups",
                                        str(self.base / "vantrel")])
        self.proc.keys = [self.jwks_key]
        self.proc.wait_listening()
        return FsClient(self.proc, self.env)

    def kill(self):
        self.proc.proc.kill()
        self.proc.wait_exit()

    def folder(self, name, mode=0o755, owner=None):
        folder = self.base / name
        folder.mkdir()
        shutil.chown(folder, owner if owner is not None else self.user)
        folder.chmod(mode)
        return folder

    def close(self):
        if self.proc:
            self.proc.stop()
        shutil.rmtree(self.base, ignore_errors=True)


@pytest.fixture
def user_bridge(jwks_server, jwks_key, tmp_env):
    user = ensure_pg_user()
    if user is None:
        pytest.skip("running the bridge as an ordinary user takes root")
    bridge = UserBridge(user, jwks_key, tmp_env)
    yield bridge
    bridge.close()


def killed_after_the_file_work(user_bridge, fs, folder, name, send, area):
    """Sends a request whose file work makes a temporary file `name` in `folder`; once that file
    appears, the data folder is made read-only, so that the ledger's update after the file work
    fails and is held in memory only; then the program is killed (kill -9). The reply."""
    request = InBackground(send)
    wait_until(lambda: f".{name}.qv-tmp" in temporary_names(folder))
    user_bridge.data.chmod(0o555)
    try:
        reply = request.result()
        assert reply.status == 200, reply
        assert any(m.startswith(f"{area}: ledger save failed: ") for m in fs.log_lines())
        user_bridge.kill()
    finally:
        user_bridge.data.chmod(0o755)
    return reply


def test_a_kill_between_a_mirrored_write_and_its_ledger_update_makes_no_false_conflict(user_bridge):
    """The program is killed after a mirrored write replaced the file and before the ledger
    recorded it (here: the data folder made read-only while the file is written, so the ledger's
    update fails and is held in memory only, then kill -9). The next run knows the file as the
    mirror's own: its next mirrored write is written, not refused, and a move carries the tag of
    what the file holds. The user's own edit is still refused."""
    root = user_bridge.folder("granted")

    def write_then_be_killed(fs, grant, path, content):
        reply = killed_after_the_file_work(user_bridge, fs, root, path,
                                           lambda: fs.write(grant, path, content, mirror=True), "mirror")
        # The pending record saved before the file changed stands for the update that failed.
        assert reply.json()["mirror"] == "written" and "ledger_error" not in reply.json(), reply

    fs = user_bridge.start()
    grant = fs.grant(root)
    assert fs.write(grant, "doc.md", "A", mirror=True).json()["mirror"] == "written"
    big = "B" * BIG
    write_then_be_killed(fs, grant, "doc.md", big)
    assert (root / "doc.md").read_text() == big

    fs = user_bridge.start()
    grant = fs.grant(root)
    reply = fs.write(grant, "doc.md", "C", mirror=True)
    assert (reply.status, reply.json()["mirror"]) == (200, "written"), reply
    assert (root / "doc.md").read_text() == "C"

    write_then_be_killed(fs, grant, "doc.md", big)
    fs = user_bridge.start()
    grant = fs.grant(root)
    assert fs.move(grant, "doc.md", grant, "moved.md").status == 200
    ledger = fs.ledger()
    moved = mirror_key(canonical(root / "moved.md"))
    assert ledger[moved] == content_tag(big.encode())
    assert [k for k in ledger if k != moved] == []
    assert fs.write(grant, "moved.md", "D", mirror=True).json()["mirror"] == "written"

    (root / "moved.md").write_text("the user's edit")
    assert fs.write(grant, "moved.md", "E", mirror=True).status == 409
    assert (root / "moved.md").read_text() == "the user's edit"


def test_a_kill_between_a_move_and_its_ledger_update_makes_no_false_conflict(user_bridge, other_fs):
    """The program is killed after a move of a file the mirror wrote, before the ledger's last
    update (held in memory as above, then kill -9; a move between file systems, whose copy takes
    long enough to be seen). The destination's record was saved before the file moved: the next
    run knows the moved file as the mirror's own, and still refuses the user's edit of it."""
    root = user_bridge.folder("granted")
    shutil.chown(other_fs, user_bridge.user, user_bridge.user)
    fs = user_bridge.start()
    grant, far = fs.grant(root), fs.grant(other_fs)
    assert fs.write(grant, "doc.md", "M" * BIG, mirror=True).json()["mirror"] == "written"
    reply = killed_after_the_file_work(user_bridge, fs, other_fs, "doc.md",
                                       lambda: fs.move(grant, "doc.md", far, "doc.md"), "move")
    assert reply.json()["how"] == "copied" and "ledger_error" not in reply.json(), reply

    fs = user_bridge.start()
    far = fs.grant(other_fs)
    reply = fs.write(far, "doc.md", "after the move", mirror=True)
    assert (reply.status, reply.json().get("mirror")) == (200, "written"), reply
    (other_fs / "doc.md").write_text("the user's edit")
    assert fs.write(far, "doc.md", "again", mirror=True).status == 409
    assert (other_fs / "doc.md").read_text() == "the user's edit"


def test_a_moved_file_that_cannot_be_read_keeps_its_pending_record(user_bridge):
    """A mirrored write reached the disk but not the ledger (killed as above): the ledger holds
    its pending record. The file is then moved while it cannot be read (mode 000): the record is
    not dropped as if there were no file, but goes along, and the moved file is the mirror's own
    at its new place."""
    root = user_bridge.folder("granted")
    fs = user_bridge.start()
    grant = fs.grant(root)
    assert fs.write(grant, "doc.md", "A", mirror=True).json()["mirror"] == "written"
    killed_after_the_file_work(user_bridge, fs, root, "doc.md",
                               lambda: fs.write(grant, "doc.md", "B" * BIG, mirror=True), "mirror")
    (root / "doc.md").chmod(0)

    fs = user_bridge.start()
    grant = fs.grant(root)
    assert fs.move(grant, "doc.md", grant, "moved.md").status == 200
    (root / "moved.md").chmod(0o644)
    reply = fs.write(grant, "moved.md", "C", mirror=True)
    assert (reply.status, reply.json().get("mirror")) == (200, "written"), reply
    assert fs.ledger() == {mirror_key(canonical(root / "moved.md")): content_tag(b"C")}


def test_a_shared_sticky_folder_keeps_another_users_plants_from_the_users_files(user_bridge):
    """In a granted folder that others may write in (1777, like /tmp), another user plants a link
    to the user's file and takes the temporary file's name of another. The planted link is not
    followed (as the kernel's protected_symlinks rule has it), the user's own link there still
    is, and the taken name does not stop the user's writes."""
    shared = user_bridge.folder("shared", mode=0o1777, owner=0)
    user = user_bridge.user
    important = shared / "important.txt"
    important.write_text("precious")
    shutil.chown(important, user, user)
    os.symlink("important.txt", shared / "b.txt")
    os.lchown(shared / "b.txt", OTHER_USER, OTHER_USER)
    os.symlink("important.txt", shared / "c.txt")
    uid = pwd.getpwnam(user).pw_uid
    os.lchown(shared / "c.txt", uid, uid)
    (shared / ".a.txt.qv-tmp").write_text("theirs")
    os.chown(shared / ".a.txt.qv-tmp", OTHER_USER, OTHER_USER)

    fs = user_bridge.start()
    grant = fs.grant(shared)
    refused = (403, link_refusal(shared / "b.txt"))
    for reply in (fs.write(grant, "b.txt", "overwritten"), fs.write(grant, "b.txt", "overwritten", mirror=True),
                  write_b64(fs, grant, "b.txt", b"overwritten"), fs.read(grant, "b.txt"),
                  fs.move(grant, "b.txt", grant, "elsewhere.txt")):
        assert (reply.status, reply.text) == refused
    assert important.read_text() == "precious"
    assert os.readlink(shared / "b.txt") == "important.txt"

    # The user's own link is followed as ever.
    assert fs.write(grant, "c.txt", "through my own link").status == 200
    assert important.read_text() == "through my own link"

    # The taken temporary name is passed by: writes, mirrored writes and moves go on.
    for content in ("mine", "mine again"):
        assert fs.write(grant, "a.txt", content).status == 200
        assert (shared / "a.txt").read_text() == content
    assert fs.write(grant, "m.txt", "mirrored", mirror=True).json()["mirror"] == "written"
    assert fs.move(grant, "a.txt", grant, "d.txt").status == 200
    assert (shared / ".a.txt.qv-tmp").read_text() == "theirs"
    assert sorted(os.listdir(shared)) == [".a.txt.qv-tmp", "b.txt", "c.txt", "d.txt", "important.txt", "m.txt"]


def test_another_users_links_anywhere_beneath_the_granted_folder_are_never_followed(user_bridge):
    """Beneath a granted folder (here a shared one, 1777) a link is followed only when it is the
    user's or root's, in whatever folder it stands: a folder of the other user's own, a folder of the
    user's that the other may write in as a member of its group or through an access list. No route
    reads, lists, writes, moves or reveals through such a link, also where a link of the user's own
    leads to it; the refusal names the link and says what to change. The user's own links and
    root's are followed as ever, and another user's link given as the root is not granted."""
    user = user_bridge.user
    uid = pwd.getpwnam(user).pw_uid
    shared = user_bridge.folder("shared", mode=0o1777, owner=0)
    important = shared / "important.txt"
    important.write_text("precious")
    shutil.chown(important, user, user)
    theirs = shared / "theirs"
    theirs.mkdir()
    os.chown(theirs, OTHER_USER, OTHER_USER)
    (theirs / "plain.txt").write_text("theirs")
    os.chown(theirs / "plain.txt", OTHER_USER, OTHER_USER)
    group = shared / "group"  # the user's, with the other user's group, writable by the group
    group.mkdir(mode=0o2775)
    os.chown(group, uid, OTHER_USER)
    group.chmod(0o2775)
    listed = shared / "listed"  # the user's, opened to the other user by an access list
    listed.mkdir()
    os.chown(listed, uid, uid)
    subprocess.run(["setfacl", "-m", f"u:{OTHER_USER}:rwx", str(listed)], check=True)

    def link(at, to, owner=OTHER_USER):
        os.symlink(to, at)
        os.lchown(at, owner, owner)

    link(theirs / "b.txt", "../important.txt")
    link(theirs / "abs.txt", str(important))
    link(theirs / "up", "..")
    link(group / "b.txt", "../important.txt")
    link(listed / "b.txt", "../important.txt")
    link(shared / "mine", "theirs", owner=uid)
    link(shared / "own.txt", "important.txt", owner=uid)
    link(shared / "roots.txt", "important.txt", owner=0)
    link(shared / "their-root", str(shared), owner=OTHER_USER)
    before = {name: os.readlink(theirs / name) for name in ("b.txt", "abs.txt", "up")}

    fs = user_bridge.start()
    grant = fs.grant(shared)
    b64 = base64.b64encode(b"overwritten").decode()
    (shared / "src.txt").write_text("to move")
    shutil.chown(shared / "src.txt", user, user)
    through = {"theirs/b.txt": theirs / "b.txt", "theirs/abs.txt": theirs / "abs.txt",
               "theirs/up/important.txt": theirs / "up", "group/b.txt": group / "b.txt",
               "listed/b.txt": listed / "b.txt", "mine/b.txt": theirs / "b.txt", "mine/up/own.txt": theirs / "up"}
    for path, planted in through.items():
        replies = {
            "write": fs.write(grant, path, "overwritten"),
            "mirrored write": fs.write(grant, path, "overwritten", mirror=True),
            "write-b64": fs.request("POST", "/v1/fs/write-b64", {"grant": grant, "path": path, "b64": b64}),
            "read": fs.read(grant, path),
            "read-b64": fs.read(grant, path, route="/v1/fs/read-b64"),
            "move from": fs.move(grant, path, grant, "moved.txt"),
            "move to": fs.move(grant, "src.txt", grant, path),
            "reveal": fs.request("POST", "/v1/fs/reveal", {"grant": grant, "path": path}),
        }
        assert {route: (r.status, r.text) for route, r in replies.items()} == \
            {route: (403, link_refusal(planted)) for route in replies}, path
    for path, planted in {"theirs/up": theirs / "up", "mine/up/theirs": theirs / "up"}.items():
        reply = fs.request("GET", "/v1/fs/list", query={"grant": grant, "path": path})
        assert (reply.status, reply.text) == (403, link_refusal(planted))
    reply = fs.write(grant, "theirs/up/new.txt", "new")
    assert (reply.status, reply.text) == (403, link_refusal(theirs / "up"))
    assert important.read_text() == "precious"
    assert {name: os.readlink(theirs / name) for name in ("b.txt", "abs.txt", "up")} == before
    assert not os.path.exists(shared / "moved.txt") and not os.path.exists(shared / "new.txt")
    assert (shared / "src.txt").read_text() == "to move"

    # The user's own links, root's, and the other user's plain files and folders.
    assert fs.read(grant, "mine/plain.txt").json()["content"] == "theirs"
    listing = fs.request("GET", "/v1/fs/list", query={"grant": grant, "path": "mine"})
    assert (listing.status, sorted(listing.json()["entries"])) == (200, ["abs.txt", "b.txt", "plain.txt", "up"])
    assert fs.write(grant, "own.txt", "through my own link").status == 200
    assert important.read_text() == "through my own link"
    assert fs.read(grant, "roots.txt").json()["content"] == "through my own link"
    assert fs.write(grant, "roots.txt", "through root's link").status == 200
    assert important.read_text() == "through root's link"
    for folder in ("group", "listed"):
        assert fs.write(grant, f"{folder}/new.txt", "mine").status == 200
        assert (shared / folder / "new.txt").read_text() == "mine"

    # Another user's link given as the root of a grant, in a shared folder, is not granted.
    reply = fs.request("POST", "/v1/grants", {"root": str(shared / "their-root"), "scopes": ["read", "write"]})
    assert (reply.status, reply.text) == (400, "root is not a directory (and could not be created)")
