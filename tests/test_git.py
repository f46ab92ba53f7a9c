"""POST /v1/git through the real program, on repositories made here: a bare remote and clones."""
import json
import os
import shutil
import signal
import socket
import subprocess
import threading
import time

import pytest

# The shared bridge fixtures (conftest.py) start the program and the key-set stand-in.
try:
    from bridge_fixture import program_path
except ImportError:
    pytestmark = pytest.mark.skip(reason="the shared bridge fixtures are not in this tree")

HINT = ("Local has diverged or has uncommitted changes \u2014 the bridge only fast-forwards. "
        "Resolve it manually (commit/stash, then pull).")


@pytest.fixture
def git_env(tmp_path):
    """A home of its own, so that no configuration of the machine takes part."""
    home = tmp_path / "home"
    home.mkdir()
    (home / ".gitconfig").write_text("[init]\n\tdefaultBranch = main\n"
                                     "[user]\n\tname = Ada Tester\n\temail = ada@example.test\n")
    return {"HOME": str(home), "GIT_CONFIG_NOSYSTEM": "1", "XDG_CONFIG_HOME": None}


def git(env, cwd, *args):
    full = {k: v for k, v in os.environ.items() if k not in env}
    full.update({k: v for k, v in env.items() if v is not None})
    out = subprocess.run(["git", *args], cwd=cwd, env=full, capture_output=True, text=True, check=True)
    return out.stdout.strip()


def commit(env, repo, name):
    (repo / f"{name}.txt").write_text(name)
    git(env, repo, "add", f"{name}.txt")
    git(env, repo, "commit", "-qm", name)


@pytest.fixture
def repos(tmp_path, git_env):
    """remote.git (bare), work (tracking origin/main) and other (a second clone)."""
    git(git_env, tmp_path, "init", "-q", "--bare", "remote.git")
    git(git_env, tmp_path, "clone", "-q", "remote.git", "work")
    work = tmp_path / "work"
    commit(git_env, work, "base")
    git(git_env, work, "push", "-q", "-u", "origin", "main")
    git(git_env, tmp_path, "clone", "-q", "remote.git", "other")
    return work, tmp_path / "other"


@pytest.fixture
def gitbridge(start_bridge, jwks_server, git_env):
    bridge = start_bridge(env=git_env)
    bridge.headers = bridge.auth(sub="user-1", project="p42", org="org-1")
    return bridge


def grant(bridge, root, scopes):
    reply = bridge.request("POST", "/v1/grants", json={"root": program_path(root), "scopes": scopes}, headers=bridge.headers)
    assert reply.status == 200, reply
    return reply.json()["grant_id"]


def op(bridge, gid, name, **extra):
    reply = bridge.request("POST", "/v1/git", json={"grant": gid, "op": name, **extra}, headers=bridge.headers,
                           timeout=150)
    return reply


@pytest.mark.parametrize("remote_form", ["path", "file-url"])
def test_log_status_and_sync(gitbridge, repos, git_env, tmp_path, remote_form):
    work, other = repos
    if remote_form == "file-url":
        git(git_env, work, "remote", "set-url", "origin", (tmp_path / "remote.git").as_uri())
    gid = grant(gitbridge, work, ["read", "write"])

    reply = op(gitbridge, gid, "log")
    assert reply.status == 200 and reply.header("content-type") == "application/json"
    (base,) = reply.json()["commits"]
    sha = git(git_env, work, "rev-parse", "HEAD")
    assert base == {"sha": sha, "short": sha[:8], "parents": [], "author": "Ada Tester", "date": base["date"],
                    "subject": "base", "message": "base", "refs": []}
    # Keys in ascending order, as every JSON reply of the bridge.
    assert reply.body.startswith(b'{"commits":[{"author":"Ada Tester","date":')
    assert op(gitbridge, gid, "log", max_count=0).json() == {"ok": True, "commits": []}
    assert op(gitbridge, gid, "log", max_count=None).json()["ok"] is True

    commit(git_env, other, "theirs1")
    commit(git_env, other, "theirs2")
    git(git_env, other, "push", "-q")
    assert op(gitbridge, gid, "status").json() == {"ok": True, "branch": "main", "upstream": "origin/main",
                                                   "ahead": 0, "behind": 2, "dirty": False}
    reply = op(gitbridge, gid, "sync")
    assert reply.json() == {"ok": True, "head": git(git_env, work, "rev-parse", "--short", "HEAD")}
    assert git(git_env, work, "rev-parse", "HEAD") == git(git_env, other, "rev-parse", "HEAD")

    # Diverged: one of ours, one of theirs.
    commit(git_env, other, "theirs3")
    git(git_env, other, "push", "-q")
    commit(git_env, work, "ours")
    (work / "scratch.txt").write_text("untracked")
    assert op(gitbridge, gid, "status").json() == {"ok": True, "branch": "main", "upstream": "origin/main",
                                                   "ahead": 1, "behind": 1, "dirty": True}
    reply = op(gitbridge, gid, "sync").json()
    assert reply["ok"] is False and reply["hint"] == HINT and reply["error"]


def test_a_granted_subfolder_answers_for_its_repository(gitbridge, repos, git_env):
    """A project's subfolder of a larger repository: status, log and sync are the whole repository's."""
    work, other = repos
    (work / "app" / "src").mkdir(parents=True)
    commit(git_env, work, "app/src/main")
    git(git_env, work, "push", "-q")
    git(git_env, other, "pull", "-q")
    commit(git_env, other, "theirs")
    git(git_env, other, "push", "-q")
    (work / "base.txt").write_text("changed outside the subfolder")
    gid = grant(gitbridge, work / "app" / "src", ["read", "write"])
    assert op(gitbridge, gid, "status").json() == {"ok": True, "branch": "main", "upstream": "origin/main",
                                                   "ahead": 0, "behind": 1, "dirty": True}
    assert [c["subject"] for c in op(gitbridge, gid, "log").json()["commits"]] == ["theirs", "app/src/main", "base"]
    assert op(gitbridge, gid, "sync").json()["ok"] is True
    assert git(git_env, work, "rev-parse", "HEAD") == git(git_env, other, "rev-parse", "HEAD")


def test_refusals_and_folders_that_are_no_repository(gitbridge, repos, tmp_path):
    work, _ = repos
    read_only = grant(gitbridge, work, ["read", "git"])
    write_only = grant(gitbridge, work, ["write", "git"])
    assert (op(gitbridge, read_only, "sync").status, op(gitbridge, read_only, "sync").text) == \
        (403, "denied: ScopeNotGranted")
    for name in ("log", "status", "bogus"):
        assert op(gitbridge, write_only, name).text == "denied: ScopeNotGranted"
    assert op(gitbridge, read_only, "Log").json() == {"ok": False, "error": "unknown git op"}

    plain = tmp_path / "plain"
    plain.mkdir()
    plain_grant = grant(gitbridge, plain, ["read", "write"])
    for name in ("log", "sync", "status", "bogus"):
        reply = op(gitbridge, plain_grant, name)
        assert reply.status == 200
        assert reply.body == b'{"error":"This folder is not a git repository.","ok":false}'

    # Bodies are decoded before the bearer gate, which comes before the grant.
    bad = gitbridge.request("POST", "/v1/git", json={"grant": read_only, "op": "log", "max_count": -1})
    assert bad.status == 422
    assert gitbridge.request("POST", "/v1/git", json={"grant": read_only, "op": "log"}).status == 401


def test_git_missing_from_path(start_bridge, jwks_server, git_env, repos, tmp_path):
    work, _ = repos
    empty = tmp_path / "empty-bin"
    empty.mkdir()
    bridge = start_bridge(env={**git_env, "PATH": str(empty)})
    bridge.headers = bridge.auth(sub="user-1", project="p42", org="org-1")
    gid = grant(bridge, work, ["read", "write"])
    for name in ("log", "sync", "status"):
        assert op(bridge, gid, name).json() == {"ok": False, "error": "This folder is not a git repository."}


def write(bridge, gid, path, content):
    reply = bridge.request("POST", "/v1/fs/write", json={"grant": gid, "path": path, "content": content},
                           headers=bridge.headers)
    assert reply.status == 200, reply


def test_bare_repository_written_through_the_file_routes_is_no_repository(gitbridge, tmp_path):
    """The files of a bare repository written into a granted folder (no .git in any name): git must
    not take the folder for a repository, so the command that its configuration names never runs."""
    folder = tmp_path / "granted"
    marker = tmp_path / "marker"
    gid = grant(gitbridge, folder, ["read", "write", "git"])
    write(gitbridge, gid, "HEAD", "ref: refs/heads/keep\n")
    write(gitbridge, gid, "config", f"[core]\n\tsshCommand = touch '{marker}'; false\n"
                                    "[remote \"origin\"]\n\turl = ssh://example.invalid/x.git\n")
    write(gitbridge, gid, "objects/keep", "")
    write(gitbridge, gid, "refs/heads/keep", "")
    for name in ("status", "sync", "log"):
        assert op(gitbridge, gid, name).json() == {"ok": False, "error": "This folder is not a git repository."}
    assert not marker.exists()


def test_programs_planted_in_a_repository_configuration_never_run(gitbridge, git_env, tmp_path):
    """A repository whose own files name programs, as another local user could plant them into a
    folder that everyone may write. Each program leaves a mark; none may run, and the repository
    still answers."""
    marks = tmp_path / "marks"
    marks.mkdir()
    (tmp_path / "bin").mkdir()

    def program(name):
        path = tmp_path / "bin" / name
        path.write_text(f"#!/bin/sh\ntouch '{marks / name}'\nexit 1\n")
        path.chmod(0o755)
        return str(path)

    def hooks_folder(work):
        hooks = work.parent / "hooks"
        hooks.mkdir()
        for hook in ("post-merge", "reference-transaction", "post-index-change"):
            os.symlink(program("hook-" + hook), hooks / hook)
        return str(hooks)

    ssh_remote = ("remote", "set-url", "origin", "ssh://example.invalid/x.git")
    refusal = "The repository's own configuration sets remote.origin.uploadpack, a program that the bridge does not run."
    # What each case plants into work/.git/config (each entry is one git command), the operations
    # and their "ok" (or the whole answer), and whether work ends fast-forwarded.
    cases = {
        "ssh command": (lambda work: [("config", "core.sshCommand", program("ssh")), ssh_remote],
                        {"status": True}, False),
        "file-system monitor": (lambda work: [("config", "core.fsmonitor", program("fsmonitor"))],
                                {"status": True, "sync": True}, True),
        "hooks folder": (lambda work: [("config", "core.hooksPath", hooks_folder(work))],
                         {"sync": True}, True),
        "pagers": (lambda work: [("config", "core.pager", program("pager")), ("config", "pager.log", program("log"))],
                   {"log": True}, False),
        "filters": (lambda work: [("config", "filter.planted.clean", program("clean")),
                                  ("config", "filter.planted.process", program("process")),
                                  ("config", "filter.planted.required", "true")],
                    {"status": True, "sync": True}, True),
        "ext transport": (lambda work: [("config", "protocol.ext.allow", "always"),
                                        ("remote", "set-url", "origin", "ext::" + program("ext") + " %S")],
                          {"status": True}, False),
        "upload-pack": (lambda work: [("config", "remote.origin.uploadpack", program("uploadpack"))],
                        {"status": {"ok": False, "error": refusal}, "sync": {"ok": False, "error": refusal}}, False),
    }
    for number, (name, (plant, ops, fast_forwarded)) in enumerate(cases.items()):
        base = tmp_path / f"case{number}"
        base.mkdir()
        git(git_env, base, "init", "-q", "--bare", "remote.git")
        git(git_env, base, "clone", "-q", "remote.git", "work")
        git(git_env, base, "clone", "-q", "remote.git", "other")
        work, other = base / "work", base / "other"
        commit(git_env, work, "base")
        git(git_env, work, "push", "-q", "-u", "origin", "main")
        git(git_env, other, "pull", "-q", "origin", "main")
        commit(git_env, other, "next")
        git(git_env, other, "push", "-q", "origin", "main")
        (work / ".gitattributes").write_text("* filter=planted\n")
        os.utime(work / "base.txt", (1e9, 1e9))  # stale, so that status looks at the content again
        for command in plant(work):
            git(git_env, work, *command)

        gid = grant(gitbridge, work, ["read", "write"])
        for name_of_op, expected in ops.items():
            reply = op(gitbridge, gid, name_of_op).json()
            if isinstance(expected, dict):
                assert reply == expected, (name, name_of_op)
            else:
                assert reply["ok"] is expected, (name, name_of_op, reply)
        assert (git(git_env, work, "rev-parse", "HEAD") == git(git_env, other, "rev-parse", "HEAD")) is fast_forwarded, name
        assert sorted(os.listdir(marks)) == [], name


@pytest.mark.skipif(os.geteuid() != 0 or shutil.which("setpriv") is None,
                    reason="the other user (uid 65534) is played through setpriv, as root")
def test_what_another_user_could_change_is_refused(gitbridge, repos, git_env, tmp_path):
    """A configuration that another user's group may rewrite between two git runs is refused, naming
    the file; a remote helper that the repository names as a path in its work tree never runs."""
    work, _ = repos
    gid = grant(gitbridge, work, ["read", "write"])
    os.chown(work / ".git" / "config", 0, 65534)
    os.chmod(work / ".git" / "config", 0o664)
    config = os.path.realpath(work / ".git" / "config")
    assert op(gitbridge, gid, "status").json() == {
        "ok": False, "error": f"git does not run on this repository: {config} is writable by other members of its group."}
    os.chmod(work / ".git" / "config", 0o644)
    assert op(gitbridge, gid, "status").json()["ok"] is True

    marker = tmp_path / "helper-ran"
    (work / "git-remote-x").mkdir()
    (work / "helper").write_text(f"#!/bin/sh\ntouch '{marker}'\n")
    (work / "helper").chmod(0o755)
    git(git_env, work, "config", "remote.origin.vcs", "x/../helper")
    assert op(gitbridge, gid, "status").json() == {
        "ok": False,
        "error": "The repository's own configuration sets remote.origin.vcs, a program that the bridge does not run."}
    assert not marker.exists()


@pytest.mark.parametrize("relative_entry", ["", ".", "bin"])
def test_no_program_is_looked_up_in_the_granted_folder(start_bridge, jwks_server, git_env, repos, tmp_path,
                                                       relative_entry):
    """A relative entry on PATH (an empty one, ".", "bin") names a folder beside the working folder,
    which is the granted folder: a caller with a write grant makes a program there from one of the
    user's executables, moved and then written over (a replaced file keeps its mode). Neither the
    bridge's lookup of git nor git's own lookup of ssh may find it; git from the absolute entries
    answers as usual."""
    work, _ = repos
    marks = tmp_path / "marks"
    marks.mkdir()
    (work / "bin").mkdir()
    git(git_env, work, "remote", "set-url", "origin", "ssh://example.invalid/x.git")
    bridge = start_bridge(env={**git_env, "PATH": f"{relative_entry}:/usr/bin:/bin"})
    bridge.headers = bridge.auth(sub="user-1", project="p42", org="org-1")
    gid = grant(bridge, work, ["read", "write"])
    # ssh first: git must be the real one for its own lookup of ssh to happen at all.
    for name in ("ssh", "git"):
        (work / "gradlew").write_text("#!/bin/sh\n")
        (work / "gradlew").chmod(0o755)
        planted = os.path.join(relative_entry or ".", name)
        moved = bridge.request("POST", "/v1/fs/move", json={"from_grant": gid, "from_path": "gradlew",
                                                           "to_grant": gid, "to_path": planted}, headers=bridge.headers)
        assert moved.status == 200, moved
        write(bridge, gid, planted, f"#!/bin/sh\ntouch '{marks / name}'\nexit 1\n")
        assert os.access(work / planted, os.X_OK)
        reply = op(bridge, gid, "status").json()
        assert (reply.get("ok"), reply.get("branch"), os.listdir(marks)) == (True, "main", []), name


class SilentRemote:
    """An HTTP remote that takes every connection and never answers: a fetch from it waits."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.connections = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                self.connections.append(self.listener.accept()[0])
            except OSError:
                return

    def close(self):
        self.listener.close()
        for connection in self.connections:
            connection.close()


def process_table():
    """{pid: (parent, command name, start time)} of every process now."""
    table = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        if fields[0] != "Z":
            table[int(entry)] = (int(fields[1]), name, fields[19])
    return table


def git_descendants(pid):
    """The git processes that `pid` started, directly or through others: {(pid, start time)}."""
    table = process_table()
    found, open_ = set(), [pid]
    while open_:
        parent = open_.pop()
        for child, (up, name, started) in table.items():
            if up == parent:
                open_.append(child)
                if name.startswith("git"):
                    found.add((child, started, name))
    return found


def still_running(processes):
    table = process_table()
    return {p for p in processes if p[0] in table and table[p[0]][2] == p[1]}


@pytest.mark.parametrize("mode,sig,name", [
    ("bridge-only", signal.SIGTERM, "status"),
    ("bridge-only", signal.SIGINT, "sync"),
    ("windowed", signal.SIGTERM, "sync"),
    ("windowed", signal.SIGINT, "status"),
    # No exit step runs: the processes that git started end with the program all the same.
    ("bridge-only", signal.SIGKILL, "status"),
])
def test_no_git_outlives_the_program(start_bridge, jwks_server, git_env, repos, mode, sig, name):
    """The program ends while git fetches from a remote that never answers: git, and what it
    started (git-remote-http), end with it."""
    work, _ = repos
    remote = SilentRemote()
    try:
        git(git_env, work, "remote", "set-url", "origin", f"http://127.0.0.1:{remote.port}/x.git")
        bridge = start_bridge(env=git_env, bridge_only=(mode == "bridge-only"))
        bridge.headers = bridge.auth(sub="user-1", project="p42", org="org-1")
        gid = grant(bridge, work, ["read", "write"])

        def ask():
            try:
                op(bridge, gid, name)
            except OSError:
                pass  # the program ended before it answered

        threading.Thread(target=ask, daemon=True).start()
        deadline = time.monotonic() + 30
        while not any(p[2] == "git-remote-http" for p in git_descendants(bridge.proc.pid)):
            assert time.monotonic() < deadline, "the fetch never reached the remote"
            time.sleep(0.02)
        started = git_descendants(bridge.proc.pid)
        bridge.proc.send_signal(sig)
        bridge.wait_exit(timeout=15)
        deadline = time.monotonic() + 10
        while still_running(started) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert still_running(started) == set()
        if sig != signal.SIGKILL:
            assert "exit: ended what was still running, with every process it started: git" in bridge.log_messages()
    finally:
        remote.close()
