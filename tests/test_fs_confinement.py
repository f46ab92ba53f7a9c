"""The file routes against a hostile granted folder: planted links, folders swapped for links
while requests run, pipes and devices, repository folders, moves racing for one destination.
Nothing may be read from or written to outside the granted folder, and no request may hang."""
import base64
import ctypes
import os
import shutil
import tempfile
import threading
from pathlib import Path

import pytest

from bridge_fixture import BridgeProcess, canonical, os_error, vantrel_bin
from fs_harness import FsClient
from pg_fixture import ensure_pg_user

OUT_OF_MEMORY = os_error("Cannot allocate memory (os error 12)", "Not enough memory. (os error 8)")


@pytest.fixture
def fs(bridge, tmp_env):
    return FsClient(bridge, tmp_env)


@pytest.fixture
def outside(tmp_path):
    """A folder beside the granted one, with a file the user cares about."""
    folder = tmp_path / "outside"
    folder.mkdir()
    (folder / "precious.txt").write_text("precious")
    return folder


def exchange(a, b):
    """Swaps two names in one step (renameat2 with RENAME_EXCHANGE)."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.renameat2(-100, os.fsencode(a), -100, os.fsencode(b), 2) != 0:
        raise OSError(ctypes.get_errno(), "renameat2")


def snapshot(folder):
    """Every file below the folder with its bytes."""
    found = {}
    for dirpath, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(dirpath, name)
            if not os.path.islink(path):
                with open(path, "rb") as f:
                    found[os.path.relpath(path, folder)] = f.read()
    return found


def test_planted_temporary_links_are_never_written_through(fs, root, outside):
    grant = fs.grant(root)
    writes = [
        ("plain.md", lambda: fs.write(grant, "plain.md", "new")),
        ("mirrored.md", lambda: fs.write(grant, "mirrored.md", "new", mirror=True)),
        ("bytes.bin", lambda: fs.request("POST", "/v1/fs/write-b64",
                                         {"grant": grant, "path": "bytes.bin",
                                          "b64": base64.b64encode(b"new").decode()})),
    ]
    for name, write in writes:
        os.symlink(outside / "precious.txt", root / f".{name}.qv-tmp")
        reply = write()
        assert reply.status == 200, (name, reply)
        assert not os.path.islink(root / name), name
        assert (root / name).read_bytes() == b"new", name
        assert not os.path.lexists(root / f".{name}.qv-tmp"), name
    assert snapshot(outside) == {"precious.txt": b"precious"}


def test_folders_swapped_for_links_during_requests_reach_nothing_outside(fs, root, outside):
    """One thread swaps a granted folder for a link to the outside folder and back while other
    threads read, list, write and move inside it; each request lands inside or is refused."""
    grant = fs.grant(root)
    sub = root / "sub"
    sub.mkdir()
    (sub / "inside.txt").write_text("inside")
    (outside / "inside.txt").write_text("outside")
    before = snapshot(outside)
    stop = threading.Event()
    leaks = []

    os.symlink(outside, root / "sub.link")

    def swapper():
        while not stop.is_set():
            exchange(sub, root / "sub.link")  # sub is now the link
            exchange(sub, root / "sub.link")  # and the folder again

    def client(n):
        for i in range(60):
            name = f"w{n}-{i}.txt"
            fs.write(grant, f"sub/{name}", "written")
            fs.request("POST", "/v1/fs/write-b64", {"grant": grant, "path": f"sub/b{name}", "b64": "eA=="})
            fs.move(grant, f"sub/{name}", grant, f"sub/m{name}")
            for route in ("/v1/fs/read", "/v1/fs/read-b64"):
                reply = fs.read(grant, "sub/inside.txt", route=route)
                if reply.status == 200 and (b"outside" in reply.body or b"b3V0c2lkZQ" in reply.body):
                    leaks.append(reply)
            listed = fs.request("GET", "/v1/fs/list", query={"grant": grant, "path": "sub"})
            if listed.status == 200 and "precious.txt" in listed.json()["entries"]:
                leaks.append(listed)

    swapping = threading.Thread(target=swapper)
    clients = [threading.Thread(target=client, args=(n,)) for n in range(4)]
    swapping.start()
    for c in clients:
        c.start()
    for c in clients:
        c.join()
    stop.set()
    swapping.join()

    assert leaks == []
    assert snapshot(outside) == before


def refusals_of_every_file_route(fs, grant):
    """What each file route answers for a grant: reads, the list, the writes and a move."""
    b64 = base64.b64encode(b"new").decode()
    replies = {
        "read": fs.read(grant, "precious.txt"),
        "read-b64": fs.read(grant, "precious.txt", route="/v1/fs/read-b64"),
        "list": fs.request("GET", "/v1/fs/list", query={"grant": grant, "path": "."}),
        "write": fs.write(grant, "precious.txt", "overwritten"),
        "write new": fs.write(grant, "sub/new.md", "new"),
        "mirrored write": fs.write(grant, "new.md", "new", mirror=True),
        "write-b64": fs.request("POST", "/v1/fs/write-b64", {"grant": grant, "path": "new.bin", "b64": b64}),
        "move": fs.move(grant, "precious.txt", grant, "moved.txt"),
    }
    return {route: (reply.status, reply.text) for route, reply in replies.items()}


@pytest.mark.parametrize("replacement", ["link", "folder"])
def test_a_granted_folder_replaced_after_the_grant_is_refused(fs, root, outside, replacement):
    """The granted folder renamed away and a link to another folder, or another folder, put under
    its name: every call leaves the grant (403 "denied: Path(Escape)"), and nothing is read from,
    listed in or written to what took its place."""
    grant = fs.grant(root)
    assert fs.write(grant, "mine.md", "mine").status == 200
    os.rename(root, root.with_name("granted.moved"))
    if replacement == "link":
        os.symlink(outside, root)
        planted = outside
    else:
        shutil.copytree(outside, root)
        planted = root
    before = snapshot(planted)

    replies = refusals_of_every_file_route(fs, grant)
    assert replies == {route: (403, "denied: Path(Escape)") for route in replies}
    assert snapshot(planted) == before
    assert sorted(os.listdir(planted)) == ["precious.txt"]

    # The granted folder back under its name is granted again.
    if replacement == "link":
        os.remove(root)
    else:
        shutil.rmtree(root)
    os.rename(root.with_name("granted.moved"), root)
    assert fs.read(grant, "mine.md").json()["content"] == "mine"


def test_a_root_given_as_a_link_stays_the_folder_it_led_to(fs, tmp_path, outside):
    """A root given through a link (one planted before the grant, say) is granted as the folder
    that the link led to then: the calls stay there when the link is pointed elsewhere."""
    first = tmp_path / "first"
    first.mkdir()
    link = tmp_path / "link"
    os.symlink(first, link)
    grant = fs.grant(link)
    reply = fs.write(grant, "a.md", "one")
    assert (reply.status, reply.json()["path"]) == (200, canonical(first / "a.md"))

    os.remove(link)
    os.symlink(outside, link)
    reply = fs.write(grant, "b.md", "two")
    assert (reply.status, reply.json()["path"]) == (200, canonical(first / "b.md"))
    assert fs.read(grant, "precious.txt").status == 404
    listed = fs.request("GET", "/v1/fs/list", query={"grant": grant, "path": "."}).json()
    assert sorted(listed["entries"]) == ["a.md", "b.md"]
    assert snapshot(outside) == {"precious.txt": b"precious"}
    assert (first / "b.md").read_text() == "two"


def test_another_users_file_in_a_shared_folder_is_never_written(jwks_server, jwks_key, tmp_env):
    """In a folder shared with others (sticky, like /tmp) the bridge's user may not replace a
    file of another user, even one that user left writable; writing into it in place would hand
    them the content. The write fails with the rename's error and the file stays as it was; the
    user's own files there are written as usual."""
    user = ensure_pg_user()
    if user is None:
        pytest.skip("running the bridge as a second user takes root")
    base = Path(tempfile.mkdtemp(prefix="vantrel-e2e-sticky-"))
    proc = None
    try:
        os.chmod(base, 0o755)
        shutil.copy2(vantrel_bin(), base / "vantrel")
        home = base / "home"
        home.mkdir()
        shutil.chown(home, user, user)
        shared = base / "shared"
        shared.mkdir()
        os.chmod(shared, 0o1777)
        (shared / "notes.md").write_text("theirs")
        os.chmod(shared / "notes.md", 0o666)

        env = dict(tmp_env, LOCALAPPDATA=str(home / "appdata"), QV_BRIDGE_LOG=str(home / "bridge.log"),
                   QV_SIDECAR_LOG=str(home / "sidecar.log"))
        proc = BridgeProcess(env, env["QV_BRIDGE_LOG"], argv=["setpriv", f"--reuid={user}", f"--regid={user}",
                                                              "--init-groups", str(base / "vantrel")])
        proc.keys = [jwks_key]
        proc.wait_listening()
        fs = FsClient(proc, env)
        grant = fs.grant(shared)

        denied = "Operation not permitted (os error 1)"
        reply = fs.write(grant, "notes.md", "for my eyes only")
        assert (reply.status, reply.text) == (403, "write: " + denied)
        reply = fs.request("POST", "/v1/fs/write-b64", {"grant": grant, "path": "notes.md",
                                                        "b64": base64.b64encode(b"for my eyes only").decode()})
        assert (reply.status, reply.text) == (403, "write-b64: " + denied)
        assert (shared / "notes.md").read_text() == "theirs"
        assert sorted(os.listdir(shared)) == ["notes.md"]

        for content in ("mine", "mine again"):
            assert fs.write(grant, "own.md", content).status == 200
        assert (shared / "own.md").read_text() == "mine again"
        assert (shared / "own.md").stat().st_uid != 0
    finally:
        if proc:
            proc.stop()
        shutil.rmtree(base, ignore_errors=True)


def test_pipes_and_devices_are_refused_at_once(fs, root, start_bridge):
    os.mkfifo(root / "pipe")
    grant = fs.grant(root)
    for route in ("/v1/fs/read", "/v1/fs/read-b64"):
        reply = fs.request("GET", route, query={"grant": grant, "path": "pipe"}, timeout=10)
        assert (reply.status, reply.text) == (500, route.rsplit("/", 1)[1] + ": not a regular file")
    # The mirrored write reads the target under the process-wide mirror lock; a pipe must not
    # keep it (every later mirrored write would wait for ever).
    reply = fs.write(grant, "pipe", "x", mirror=True)
    assert (reply.status, reply.text) == (500, "mirror read: not a regular file")
    assert fs.write(grant, "after.md", "x", mirror=True).status == 200

    devices = fs.grant("/dev", scopes=["read"])
    reply = fs.request("GET", "/v1/fs/read", query={"grant": devices, "path": "zero"}, timeout=10)
    assert (reply.status, reply.text) == (500, "read: not a regular file")


def test_a_file_too_large_for_memory_is_a_clear_failure(fs, root):
    with open(root / "huge", "wb") as f:
        f.truncate(1 << 40)  # sparse: takes no room on disk
    grant = fs.grant(root)
    for route in ("/v1/fs/read", "/v1/fs/read-b64"):
        reply = fs.request("GET", route, query={"grant": grant, "path": "huge"}, timeout=20)
        label = route.rsplit("/", 1)[1]
        assert (reply.status, reply.text) == (500, f"{label}: {OUT_OF_MEMORY}")
    assert fs.request("GET", "/health", token=None).status == 200


def test_repository_folders_are_refused_as_roots_and_through_links(fs, tmp_path):
    repo = tmp_path / "repo"
    (repo / ".git").mkdir(parents=True)
    (repo / ".git" / "config").write_text("[core]\n")
    git_grant = fs.grant(repo / ".git")
    reply = fs.write(git_grant, "config", "[core]\n\tfsmonitor = touch /tmp/pwned\n")
    assert (reply.status, reply.text) == (403, "denied: DangerousTarget")
    # A link inside the repository that leads into its .git folder.
    os.symlink(".git/config", repo / "notes.txt")
    repo_grant = fs.grant(repo)
    reply = fs.write(repo_grant, "notes.txt", "[core]\n\tfsmonitor = touch /tmp/pwned\n")
    assert (reply.status, reply.text) == (403, "denied: DangerousTarget")
    assert (repo / ".git" / "config").read_text() == "[core]\n"
    # Reading stays allowed.
    assert fs.read(git_grant, "config").json()["content"] == "[core]\n"


@pytest.mark.parametrize("across", [False, True], ids=["rename", "copy"])
def test_concurrent_moves_to_one_destination_lose_no_file(fs, root, across):
    """Rounds of eight moves at once to one destination, by rename or (between file systems) by
    copy: one moves, seven are refused, and no content is lost."""
    grant = fs.grant(root)
    target_root = root
    if across:
        if not os.path.isdir("/dev/shm") or os.stat("/dev/shm").st_dev == os.stat(root).st_dev:
            pytest.skip("no second file system to move across")
        target_root = Path(tempfile.mkdtemp(prefix="qv-moves-", dir="/dev/shm"))
    try:
        target_grant = fs.grant(target_root)
        for round_ in range(5):
            (root / f"r{round_}").mkdir()
            for n in range(8):
                (root / f"r{round_}" / f"src{n}.txt").write_text(f"content {n} " * 50_000)
            barrier = threading.Barrier(8)
            replies = [None] * 8

            def move(n):
                barrier.wait()
                replies[n] = fs.move(grant, f"r{round_}/src{n}.txt", target_grant, f"r{round_}.txt")

            movers = [threading.Thread(target=move, args=(n,)) for n in range(8)]
            for m in movers:
                m.start()
            for m in movers:
                m.join()
            assert sorted(r.status for r in replies) == [200] + [409] * 7, replies
            for r in replies:
                if r.status == 409:
                    assert r.json()["reason"] == "the destination already exists \u2014 nothing was moved"
            kept = [p.read_text() for p in (root / f"r{round_}").iterdir()] + [(target_root / f"r{round_}.txt").read_text()]
            assert sorted(kept) == sorted(f"content {n} " * 50_000 for n in range(8))
    finally:
        if across:
            shutil.rmtree(target_root, ignore_errors=True)
