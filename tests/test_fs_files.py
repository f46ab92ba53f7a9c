"""File access through the real program: grants, list and read, plain and mirrored writes, moves."""
import errno
import json
import os
import re
import shutil
import subprocess

import pytest

from bridge_fixture import IS_A_DIRECTORY, NOT_A_DIRECTORY, NOT_FOUND, canonical, program_path
from fs_harness import FsClient, content_tag, exact_json, mirror_key


@pytest.fixture
def fs(bridge, tmp_env):
    return FsClient(bridge, tmp_env)


@pytest.fixture
def grant(fs, root):
    return fs.grant(root)


def real(path):
    return os.path.realpath(path)


# ---- grants ----

def test_grant_creation(fs, tmp_path):
    missing = tmp_path / "a" / "b" / "c"
    gid = fs.grant(missing, ["read", "READ", "bogus"])
    assert re.fullmatch(r"g_p42_[A-Za-z0-9_-]{22}", gid)
    assert missing.is_dir()
    assert fs.grant(missing) != gid

    (tmp_path / "file").write_text("x")
    reply = fs.request("POST", "/v1/grants", {"root": program_path(tmp_path / "file"), "scopes": ["read"]})
    assert (reply.status, reply.text) == (400, "root is not a directory (and could not be created)")
    assert reply.header("content-type") == "text/plain; charset=utf-8"

    # READ and bogus are dropped: only Read, so a write is refused.
    reply = fs.write(gid, "x.md", "x")
    assert (reply.status, reply.text) == (403, "denied: ScopeNotGranted")
    assert not (missing / "x.md").exists()

    reply = fs.request("POST", "/v1/grants", {"root": program_path(tmp_path / "z"), "scopes": []}, token=None)
    assert reply.status == 401
    assert not (tmp_path / "z").exists()


def test_grant_refusals_through_routes(fs, root, grant):
    other = fs.bridge.token(sub="user-1", project="p42", org=None)
    reply = fs.request("GET", "/v1/fs/list", query={"grant": grant, "path": "."}, token=other)
    assert (reply.status, reply.text) == (403, "denied: AccountMismatch")
    cases = [
        ("nope", ".", "denied: UnknownGrant"),
        (grant, "../x", "denied: Path(ParentEscape)"),
        (grant, "/etc", "denied: Path(Absolute)"),
        (grant, "C:x", "denied: Path(Absolute)"),
        (grant, "\\\\srv\\share", "denied: Path(Absolute)"),
        (grant, "", "denied: Path(Empty)"),
    ]
    for gid, path, text in cases:
        reply = fs.read(gid, path)
        assert (reply.status, reply.text) == (403, text), path
    os.symlink("/etc", root / "etc-link")
    reply = fs.read(grant, "etc-link/hostname")
    assert (reply.status, reply.text) == (403, "denied: Path(Escape)")
    for path in (".git/config", "tools\\run.PS1", "..\\.git\\x"):
        reply = fs.write(grant, path, "x")
        assert (reply.status, reply.text) == (403, "denied: DangerousTarget"), path
    assert sorted(os.listdir(root)) == ["etc-link"]

    gone = root / "gone"
    gone.mkdir()
    gid = fs.grant(gone)
    gone.rmdir()
    reply = fs.read(gid, "a.md")
    assert (reply.status, reply.text) == (
        403, f'denied: Path(Io("root: {NOT_FOUND}"))')


# ---- list and read ----

def test_list(fs, root, grant):
    reply = fs.request("GET", "/v1/fs/list", query={"grant": grant, "path": "."})
    assert (reply.status, reply.body) == (200, b'{"dirs":[],"entries":[]}')
    assert reply.header("content-type") == "application/json"

    (root / "a").mkdir()
    (root / "b").write_text("b")
    os.symlink(root / "a", root / "link-to-a")
    (root / "a" / "inner").mkdir()
    reply = fs.request("GET", "/v1/fs/list", query={"grant": grant, "path": "."})
    assert reply.status == 200
    listing = reply.json()
    assert list(listing) == ["dirs", "entries"]
    assert sorted(listing["entries"]) == ["a", "b", "link-to-a"]
    assert listing["dirs"] == ["a"]
    assert fs.request("GET", "/v1/fs/list", query={"grant": grant, "path": "a"}).json() == {
        "dirs": ["inner"], "entries": ["inner"]}

    reply = fs.request("GET", "/v1/fs/list", query={"grant": grant, "path": "b"})
    assert (reply.status, reply.text) == (500, "list: " + NOT_A_DIRECTORY)
    reply = fs.request("GET", "/v1/fs/list", query={"grant": grant, "path": "missing"})
    assert (reply.status, reply.text) == (404, "list: " + NOT_FOUND)


def test_read_and_read_b64(fs, root, grant):
    text = "\ufeffline 1\r\n\"quoted\" \\ tab\t ctl\x01 del\x7f é 𝄞\n"
    (root / "t.md").write_bytes(text.encode())
    reply = fs.read(grant, "t.md")
    assert reply.status == 200
    assert reply.body == exact_json({"content": text, "mirror_guard": True})
    assert reply.json()["content"].startswith("\ufeff")

    (root / "bin").write_bytes(b"\xff\x00abc")
    reply = fs.read(grant, "bin")
    assert (reply.status, reply.text) == (500, "read: stream did not contain valid UTF-8")
    reply = fs.read(grant, "bin", "/v1/fs/read-b64")
    assert (reply.status, reply.body) == (200, b'{"b64":"/wBhYmM="}')

    (root / "empty").write_bytes(b"")
    assert fs.read(grant, "empty").body == b'{"content":"","mirror_guard":true}'
    assert fs.read(grant, "empty", "/v1/fs/read-b64").body == b'{"b64":""}'

    for route, label in (("/v1/fs/read", "read"), ("/v1/fs/read-b64", "read-b64")):
        reply = fs.read(grant, "no/such.md", route)
        assert (reply.status, reply.text) == (404, f"{label}: {NOT_FOUND}")
    reply = fs.read(grant, ".")
    assert (reply.status, reply.text) == (500, "read: " + IS_A_DIRECTORY)

    # The query is decoded before the bearer gate.
    reply = fs.request("GET", "/v1/fs/read", query={"grant": grant}, token=None)
    assert reply.status == 400


# ---- writes ----

def test_plain_write(fs, root, grant):
    reply = fs.write(grant, "deep\\er/n.md", "hello")
    target = real(root / "deep" / "er" / "n.md")
    assert (reply.status, reply.body) == (200, exact_json({"ok": True, "path": canonical(target)}))
    assert open(target).read() == "hello"
    # A plain write overwrites without any check and leaves the ledger alone.
    (root / "deep" / "er" / "n.md").write_text("user edit")
    assert fs.write(grant, "deep/er/n.md", "again", mirror=False).status == 200
    assert open(target).read() == "again"
    assert not [n for n in os.listdir(root / "deep" / "er") if n.endswith(".qv-tmp")]

    (root / "box").mkdir()
    reply = fs.write(grant, "box", "x")
    assert (reply.status, reply.text) == (500, "write: " + IS_A_DIRECTORY)


def test_mirrored_writes(fs, root, grant):
    def mirror(path, content):
        return fs.write(grant, path, content, mirror=True)

    target = real(root / "Notes" / "A.md")
    shown, key = canonical(target), mirror_key(canonical(target))
    reply = mirror("Notes/A.md", "A")
    assert (reply.status, reply.body) == (200, exact_json({"mirror": "written", "ok": True, "path": shown}))
    assert fs.ledger()[key] == content_tag(b"A")

    # The mirror wrote A: B is written; the same file through backslashes shares the entry.
    assert mirror("Notes\\A.md", "B").json()["mirror"] == "written"
    assert fs.ledger()[key] == content_tag(b"B")

    # The user edits the file: the next differing write is refused and the file stays.
    with open(target, "w") as f:
        f.write("B'")
    reply = mirror("Notes/A.md", "C")
    assert reply.status == 409
    reason = ("the file changed on disk after the mirror last wrote it, so the database copy may be older; "
              "left untouched")
    assert reply.body == exact_json({"ok": False, "path": shown, "reason": reason, "refused": True})
    assert open(target).read() == "B'"
    assert f"mirror: refused {shown} — {reason}" in fs.log_lines()

    # Writing exactly the edited content adopts it.
    assert mirror("Notes/A.md", "B'").json()["mirror"] == "unchanged"
    assert fs.ledger()[key] == content_tag("B'".encode())
    assert mirror("Notes/A.md", "D").json()["mirror"] == "written"

    # A file the mirror never wrote: identical content is adopted untouched, differing refused.
    plain = root / "p.md"
    plain.write_text("same")
    os.utime(plain, (1_000_000, 1_000_000))
    reply = mirror("p.md", "same")
    assert reply.json() == {"mirror": "unchanged", "ok": True, "path": canonical(plain)}
    assert os.stat(plain).st_mtime == 1_000_000
    (root / "q.md").write_text("mine")
    reply = mirror("q.md", "theirs")
    assert reply.status == 409
    assert reply.json()["reason"] == (
        "the file exists and differs from the database copy, and the mirror has no record of writing it, so the "
        "disk copy may be newer; left untouched")
    assert (root / "q.md").read_text() == "mine"

    assert mirror("e.md", "").json()["mirror"] == "written"
    assert fs.ledger()[mirror_key(canonical(root / "e.md"))] == "fnv1a64:cbf29ce484222325:0"
    assert mirror("e.md", "").json()["mirror"] == "unchanged"

    (root / "dir").mkdir()
    reply = mirror("dir", "x")
    assert (reply.status, reply.text) == (500, "mirror read: " + IS_A_DIRECTORY)

    # The ledger file: sorted keys, two-space indent, doubled backslashes, no final line feed.
    raw = open(fs.ledger_path, encoding="utf-8").read()
    ledger = json.loads(raw)
    assert raw == "{\n" + ",\n".join(
        f"  {json.dumps(k, ensure_ascii=False)}: {json.dumps(v)}" for k, v in sorted(ledger.items())) + "\n}"
    assert not [n for n in os.listdir(os.path.dirname(fs.ledger_path)) if n.endswith(".qv-tmp")]


def test_corrupt_ledger_counts_as_empty(fs, root, grant):
    assert fs.write(grant, "c.md", "one", mirror=True).status == 200
    with open(fs.ledger_path, "w") as f:
        f.write('{"x": 1}')
    reply = fs.write(grant, "c.md", "two", mirror=True)
    assert reply.status == 409
    assert "no record" in reply.json()["reason"]
    assert fs.write(grant, "d.md", "d", mirror=True).status == 200
    assert fs.ledger() == {mirror_key(canonical(root / "d.md")): content_tag(b"d")}


def debug_quoted(text: str) -> str:
    """The program's quoted form of a text, for the characters these tests use."""
    escapes = {"\\": "\\\\", '"': '\\"', "\n": "\\n", "\r": "\\r", "\t": "\\t", "\x1b": "\\u{1b}"}
    return '"' + "".join(escapes.get(c, c) for c in text) + '"'


# A path that holds a line break or another control character is quoted with escapes in the log
# line that names it, so that it cannot start a line that reads as an entry of its own.
def test_paths_with_control_characters_are_quoted_in_log_lines(fs, root, grant):
    mine, moved, to = "mine\n1797000000 PANIC: injected.md", "a\rb.md", "c\x1bd\t.md"
    (root / mine).write_text("mine")
    assert fs.write(grant, mine, "db", mirror=True).status == 409
    assert fs.write(grant, moved, "a").status == 200
    assert fs.move(grant, moved, grant, to).status == 200
    (root / "x.md").write_text("x")
    assert fs.move(grant, "x.md", grant, to).status == 409
    messages = fs.log_lines()
    assert [m.split(" \u2014 ")[0] for m in messages if "PANIC" in m] == [
        f"mirror: refused {debug_quoted(canonical(root / mine))}"]
    assert f"move: {debug_quoted(canonical(root / moved))} -> {debug_quoted(canonical(root / to))} (renamed)" in messages
    assert f"move: refused {debug_quoted(canonical(root / to))} \u2014 destination exists" in messages


def fill(folder):
    """Fills the file system of `folder` to the last byte; returns the file that does it."""
    filler = os.path.join(folder, "filler")
    fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        while True:
            os.write(fd, b"\0" * 4096)
    except OSError as e:
        assert e.errno == errno.ENOSPC
    finally:
        os.close(fd)
    return filler


# A save of the ledger that fails on a full data folder is kept in memory: the next mirrored
# write of the file that the mirror wrote is not refused, and the ledger file holds the record
# once there is room again. Meanwhile the replies say that the record is on no disk
# ("ledger_error"), for the program's end would lose it.
def test_a_ledger_save_on_a_full_disk_is_held_and_made_later(start_bridge, jwks_server, tmp_env, root):
    if os.environ.get("VANTREL_E2E_MOUNTNS") != "1":
        pytest.skip("needs the mount namespace of tests/run_e2e for a small file system to fill")
    data = tmp_env["LOCALAPPDATA"]
    os.makedirs(data, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", data], check=True)
    try:
        fs = FsClient(start_bridge(), tmp_env)
        grant = fs.grant(root)
        key_a, key_c = mirror_key(canonical(root / "a.md")), mirror_key(canonical(root / "c.md"))
        filler = fill(data)
        reply = fs.write(grant, "a.md", "one", mirror=True).json()
        assert reply["mirror"] == "written" and reply["ledger_error"], reply
        assert "mirror: ledger save failed: " + reply["ledger_error"] in fs.log_lines()
        assert not os.path.exists(fs.ledger_path)
        os.remove(filler)
        reply = fs.write(grant, "a.md", "two", mirror=True).json()
        assert reply == {"mirror": "written", "ok": True, "path": canonical(root / "a.md")}
        assert fs.ledger() == {key_a: content_tag(b"two")}

        # A refusal changes nothing, but it saves what is still waiting; the guard holds meanwhile,
        # also for a file moved meanwhile.
        filler = fill(data)
        assert fs.write(grant, "b.md", "b", mirror=True).json()["ledger_error"]
        assert fs.move(grant, "b.md", grant, "c.md").json()["ledger_error"]
        os.remove(filler)
        (root / "a.md").write_text("mine")
        reply = fs.write(grant, "a.md", "three", mirror=True)
        assert reply.status == 409 and "changed on disk" in reply.json()["reason"]
        assert fs.ledger() == {key_a: content_tag(b"two"), key_c: content_tag(b"b")}
    finally:
        subprocess.run(["umount", "--lazy", data], check=False)


# ---- moves ----

def test_move_renames_and_carries_the_ledger_entry(fs, root, grant):
    assert fs.write(grant, "src.md", "A", mirror=True).status == 200
    before_log = len(fs.log_lines())
    reply = fs.move(grant, "src.md", grant, "new/dir/dst.md")
    src, dst = canonical(root / "src.md"), canonical(root / "new" / "dir" / "dst.md")
    assert (reply.status, reply.body) == (200, exact_json({"from": src, "how": "renamed", "ok": True, "to": dst}))
    assert (root / "new" / "dir" / "dst.md").read_text() == "A" and not (root / "src.md").exists()
    assert fs.log_lines()[before_log:] == [f"move: {src} -> {dst} (renamed)"]
    ledger = fs.ledger()
    assert mirror_key(src) not in ledger and ledger[mirror_key(dst)] == content_tag(b"A")
    assert fs.write(grant, "new/dir/dst.md", "B", mirror=True).json()["mirror"] == "written"

    # A source the ledger does not know leaves the ledger file as it is.
    (root / "plain.md").write_text("p")
    stat = os.stat(fs.ledger_path)
    assert fs.move(grant, "plain.md", grant, "plain2.md").status == 200
    after = os.stat(fs.ledger_path)
    assert (after.st_ino, after.st_mtime_ns) == (stat.st_ino, stat.st_mtime_ns)


def test_move_refusals(fs, root, grant):
    (root / "a.md").write_text("a")
    (root / "b.md").write_text("b")
    (root / "folder").mkdir()
    exists = "the destination already exists — nothing was moved"
    for dest in ("b.md", "folder", "a.md"):
        reply = fs.move(grant, "a.md", grant, dest)
        target = canonical(root / dest)
        assert reply.status == 409
        assert reply.body == exact_json({"ok": False, "path": target, "reason": exists, "refused": True})
        assert f"move: refused {target} — destination exists" in fs.log_lines()
    reply = fs.move(grant, "folder", grant, "f2")
    assert (reply.status, reply.text) == (400, "move: source is not a file")
    reply = fs.move(grant, "missing.md", grant, "m2.md")
    assert (reply.status, reply.text) == (404, "move source: " + NOT_FOUND)
    reply = fs.move(grant, "a.md", grant, "a.exe")
    assert (reply.status, reply.text) == (403, "denied: DangerousTarget")
    reply = fs.move(grant, "a.md", "nope", "x.md")
    assert (reply.status, reply.text) == (403, "denied: UnknownGrant")
    reply = fs.move(grant, "a.md", grant, "b.md/x")
    assert (reply.status, reply.text) == (500, "move mkdir: " + NOT_A_DIRECTORY)
    assert sorted(os.listdir(root)) == ["a.md", "b.md", "folder"]


def test_move_between_file_systems_copies(fs, root, grant):
    other_fs = "/dev/shm"
    if not os.path.isdir(other_fs) or os.stat(other_fs).st_dev == os.stat(root).st_dev:
        pytest.skip("no second file system to move across")
    other = os.path.join(other_fs, f"qv-move-{os.getpid()}")
    os.makedirs(other, exist_ok=True)
    try:
        other_grant = fs.grant(other)
        data = "x" * 100_000
        assert fs.write(grant, "big.md", data, mirror=True).status == 200
        reply = fs.move(grant, "big.md", other_grant, "sub/big.md")
        dst = real(os.path.join(other, "sub", "big.md"))
        assert reply.json() == {"from": canonical(root / "big.md"), "how": "copied", "ok": True, "to": canonical(dst)}
        assert open(dst).read() == data and not (root / "big.md").exists()
        assert fs.ledger()[mirror_key(canonical(dst))] == content_tag(data.encode())
        assert not [n for n in os.listdir(os.path.dirname(dst)) if n.endswith(".qv-tmp")]
    finally:
        shutil.rmtree(other, ignore_errors=True)
