"""POST /v1/git through the real program, on repositories made here: a bare remote and clones."""
import json
import os
import shutil
import subprocess
import tempfile
import threading
from pathlib import Path

import pytest

# The shared bridge fixtures (conftest.py) start the program and the key-set stand-in.
try:
    from bridge_fixture import BridgeProcess, program_path, vantrel_bin
    from pg_fixture import ensure_pg_user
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
    hook_refusal = "The repository's own configuration sets hook.planted.command, a program that the bridge does not run."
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
        # Configured hooks, which a current git (2.54 on) runs from any configuration file.
        "configured hook": (lambda work: [("config", "hook.planted.command", program("hook")),
                                          ("config", "hook.planted.event", "post-index-change")],
                            {"status": {"ok": False, "error": hook_refusal},
                             "sync": {"ok": False, "error": hook_refusal}}, False),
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


# ---- another local user against the bridge's user ----

OTHER_USER = 65534
SHARED_GROUP = 4242  # a group of others, which the bridge's user shares folders with
REFUSED = "git does not run on this repository: "
ADVICE = (" git runs only where nobody but you (and root) could change what it reads, and the folders and links on the"
          " way there: move the repository or the file into a folder of your own, or take the others' write access"
          " away.")


class UserGitBridge:
    """The program run as an ordinary user on repositories of that user's own, in a folder where
    another user (uid 65534, member of a group the folders may be shared with) can be played."""

    def __init__(self, user, jwks_key, tmp_env):
        self.user = user
        self.base = Path(tempfile.mkdtemp(prefix="vantrel-e2e-git-"))
        self.base.chmod(0o755)
        shutil.copy2(vantrel_bin(), self.base / "vantrel")
        self.home = self.base / "home"
        self.home.mkdir()
        shutil.chown(self.home, user, user)
        self.git_env = {"HOME": str(self.home), "GIT_CONFIG_NOSYSTEM": "1"}
        (self.home / ".gitconfig").write_text("[init]\n\tdefaultBranch = main\n"
                                              "[user]\n\tname = Ada Tester\n\temail = ada@example.test\n")
        shutil.chown(self.home / ".gitconfig", user, user)
        env = {k: v for k, v in tmp_env.items() if k != "XDG_CONFIG_HOME"}
        self.env = dict(env, LOCALAPPDATA=str(self.home / "appdata"), QV_BRIDGE_LOG=str(self.home / "bridge.log"),
                        QV_SIDECAR_LOG=str(self.home / "sidecar.log"), **self.git_env)
        # The other user's program leaves a line in runs each time it runs, as whoever runs it.
        (self.base / "marks").mkdir(mode=0o1777)
        (self.base / "marks").chmod(0o1777)
        self.evil = self.base / "evil"
        self.evil.write_text(f"#!/bin/sh\necho \"$(id -u)\" >> '{self.base / 'marks' / 'runs'}'\nexit 1\n")
        self.evil.chmod(0o755)
        self.proc = BridgeProcess(self.env, self.env["QV_BRIDGE_LOG"],
                                  argv=["setpriv", f"--reuid={user}", f"--regid={user}", "--init-groups",
                                        str(self.base / "vantrel")])
        self.proc.keys = [jwks_key]
        self.proc.wait_listening()
        self.headers = self.proc.auth(sub="user-1", project="p42", org="org-1")

    def runs(self):
        try:
            return len((self.base / "marks" / "runs").read_text().splitlines())
        except FileNotFoundError:
            return 0

    def as_user(self, *argv, cwd=None):
        full = {k: v for k, v in os.environ.items() if not k.startswith("GIT_")}
        full.update(self.git_env)
        return subprocess.run(["setpriv", f"--reuid={self.user}", f"--regid={self.user}", "--init-groups", *argv],
                              cwd=cwd, env=full, capture_output=True, text=True, check=True).stdout

    def repository(self, where):
        """A clone of a remote of its own at `where` (a folder of the user's), its remote named
        by an ssh URL, so that every status runs the ssh command that its configuration names."""
        where.mkdir(parents=True, exist_ok=True)
        shutil.chown(where, self.user, self.user)
        self.as_user("git", "init", "-q", "--bare", "remote.git", cwd=where)
        self.as_user("git", "clone", "-q", "remote.git", "work", cwd=where)
        work = where / "work"
        self.as_user("sh", "-c", "echo base > base.txt && git add base.txt && git commit -qm base"
                                 " && git remote set-url origin ssh://example.invalid/x.git", cwd=work)
        return work

    def file_of_user(self, path, text):
        path.write_text(text)
        shutil.chown(path, self.user, self.user)

    def grant(self, root):
        reply = self.proc.request("POST", "/v1/grants", json={"root": str(root), "scopes": ["read"]},
                                  headers=self.headers)
        assert reply.status == 200, reply
        return reply.json()["grant_id"]

    def status(self, gid):
        return self.proc.request("POST", "/v1/git", json={"grant": gid, "op": "status"}, headers=self.headers,
                                 timeout=150).json()

    def close(self):
        self.proc.stop()
        shutil.rmtree(self.base, ignore_errors=True)


@pytest.fixture
def user_git(jwks_server, jwks_key, tmp_env):
    user = ensure_pg_user()
    if user is None or shutil.which("setpriv") is None or shutil.which("setfacl") is None:
        pytest.skip("the bridge's user and another user are played as root, through setpriv and setfacl")
    bridge = UserGitBridge(user, jwks_key, tmp_env)
    yield bridge
    bridge.close()


class OtherUserLoop:
    """A shell loop run as the other user, a member of the shared group, until stopped."""

    def __init__(self, script, cwd):
        self.proc = subprocess.Popen(["setpriv", f"--reuid={OTHER_USER}", f"--regid={SHARED_GROUP}", "--clear-groups",
                                      "sh", "-c", f"while :; do {script}; done"],
                                     cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def attacked_statuses(user_git, gid, loop, calls):
    """The answers to `calls` read-scope status requests while `loop` runs, and the other user's
    program's runs meanwhile."""
    before = user_git.runs()
    try:
        replies = [user_git.status(gid) for _ in range(calls)]
    finally:
        loop.stop()
    return replies, user_git.runs() - before


def test_a_folder_higher_up_that_a_group_shares_is_refused(user_git):
    """The user's configuration includes team/conf/team.inc: conf/ and the file are the user's,
    team/ is the group's to write (root:group 2775). A member swaps conf/ with a twin of theirs in a
    loop; their ssh command must never run as the user."""
    work = user_git.repository(user_git.home / "a")
    team = user_git.base / "team"
    team.mkdir()
    os.chown(team, 0, SHARED_GROUP)
    team.chmod(0o2775)
    (team / "conf").mkdir()
    shutil.chown(team / "conf", user_git.user, user_git.user)
    user_git.file_of_user(team / "conf" / "team.inc", "[user]\n\tname = Ada Tester\n")
    (team / "twin").mkdir()
    (team / "twin" / "team.inc").write_text(f"[core]\n\tsshCommand = {user_git.evil}\n")
    subprocess.run(["chown", "-R", f"{OTHER_USER}:{SHARED_GROUP}", str(team / "twin")], check=True)
    user_git.as_user("git", "config", "include.path", str(team / "conf" / "team.inc"), cwd=work)
    gid = user_git.grant(work)

    loop = OtherUserLoop("mv conf mine && mv twin conf && mv conf twin && mv mine conf", cwd=team)
    replies, runs = attacked_statuses(user_git, gid, loop, 60)
    assert runs == 0
    refusal = {"ok": False, "error": f"{REFUSED}{team} is writable by other members of its group, and git reads "
                                     f"{team}/conf/team.inc from there.{ADVICE}"}
    assert all(reply == refusal for reply in replies), [r for r in replies if r != refusal][:3]


def test_a_configuration_that_an_access_list_lets_another_user_write_is_refused(user_git):
    """setfacl gives the other user write access to .git/config ("-rw-rw-r--+"); they rewrite it
    in a loop to name their ssh command, which must never run as the user."""
    work = user_git.repository(user_git.home / "b")
    config = work / ".git" / "config"
    subprocess.run(["setfacl", "-m", f"u:{OTHER_USER}:rw", str(config)], check=True)
    assert os.stat(config).st_mode & 0o020  # the mask shows as the group's bits
    good = config.read_text()
    planted = user_git.base / "planted.cfg"
    planted.write_text(good + f"[core]\n\tsshCommand = {user_git.evil}\n")
    kept = user_git.base / "kept.cfg"
    kept.write_text(good)
    gid = user_git.grant(work)

    loop = OtherUserLoop(f"cat '{planted}' > '{config}'; cat '{kept}' > '{config}'", cwd=user_git.base)
    replies, runs = attacked_statuses(user_git, gid, loop, 60)
    assert runs == 0
    refusal = {"ok": False, "error": f"{REFUSED}{config} is writable by another user through its access control list."}
    assert all(reply == refusal for reply in replies), [r for r in replies if r != refusal][:3]
    # Reading alone is no writing.
    subprocess.run(["setfacl", "-m", f"u:{OTHER_USER}:r", str(config)], check=True)
    config.write_text(good)
    assert user_git.status(gid)["ok"] is True


def test_an_includes_dotdot_goes_up_from_where_the_link_led(user_git):
    """~/cfg is a link into the team's folder; ~/cfg/git.inc (the user's) includes ../extra.cfg,
    which git reads as the team's extra.cfg (the other user's), not ~/extra.cfg."""
    work = user_git.repository(user_git.home / "c")
    conf = user_git.base / "team2" / "conf"
    conf.mkdir(parents=True)
    user_git.file_of_user(conf / "git.inc", "[include]\n\tpath = ../extra.cfg\n")
    extra = conf.parent / "extra.cfg"
    extra.write_text("")
    os.chown(extra, OTHER_USER, SHARED_GROUP)
    planted = user_git.base / "planted.cfg"
    planted.write_text(f"[core]\n\tsshCommand = {user_git.evil}\n")
    user_git.as_user("ln", "-s", str(conf), str(user_git.home / "cfg"))
    user_git.as_user("git", "config", "include.path", "~/cfg/git.inc", cwd=work)
    gid = user_git.grant(work)

    # Now naming their ssh command, now not: git's listing and its later runs may see either.
    loop = OtherUserLoop(f"cat '{planted}' > '{extra}'; : > '{extra}'", cwd=user_git.base)
    replies, runs = attacked_statuses(user_git, gid, loop, 60)
    assert runs == 0
    refusal = {"ok": False, "error": f"{REFUSED}{extra} belongs to another user, and git reads "
                                     f"{user_git.home}/cfg/../extra.cfg from there.{ADVICE}"}
    assert all(reply == refusal for reply in replies), [r for r in replies if r != refusal][:3]


def test_a_linked_work_tree_whose_repository_lies_below_a_shared_folder_is_refused(user_git):
    shared = user_git.base / "shared"
    shared.mkdir()
    os.chown(shared, 0, SHARED_GROUP)
    shared.chmod(0o2775)
    work = user_git.repository(shared / "project")
    user_git.as_user("git", "worktree", "add", "-q", str(user_git.home / "linked"), cwd=work)
    gid = user_git.grant(user_git.home / "linked")
    assert user_git.status(gid) == {
        "ok": False, "error": f"{REFUSED}{shared} is writable by other members of its group, and git reads "
                              f"{work}/.git/worktrees/linked from there.{ADVICE}"}


def test_the_users_everyday_repositories_still_answer(user_git):
    """A repository in the user's home, a subfolder of it, a linked work tree, an include of a
    file in the home through a link of the user's, and a repository of the user's in /tmp."""
    work = user_git.repository(user_git.home / "d")
    (work / "sub").mkdir()
    shutil.chown(work / "sub", user_git.user, user_git.user)
    user_git.as_user("git", "worktree", "add", "-q", str(user_git.home / "linked"), cwd=work)
    user_git.as_user("mkdir", "-p", str(user_git.home / "dotfiles"))
    user_git.file_of_user(user_git.home / "dotfiles" / "git.inc", "[include]\n\tpath = ../extra.inc\n")
    user_git.file_of_user(user_git.home / "extra.inc", "[color]\n\tui = auto\n")
    user_git.as_user("ln", "-s", "dotfiles", str(user_git.home / "links"))
    user_git.as_user("git", "config", "include.path", "~/links/git.inc", cwd=work)
    in_tmp = Path(tempfile.mkdtemp(prefix="vantrel-e2e-git-tmp-"))
    try:
        shutil.chown(in_tmp, user_git.user, user_git.user)
        tmp_work = user_git.repository(in_tmp / "r")
        for folder, branch in ((work, "main"), (work / "sub", "main"), (user_git.home / "linked", "linked"),
                               (tmp_work, "main")):
            reply = user_git.status(user_git.grant(folder))
            assert reply["ok"] is True and reply["branch"] == branch, (folder, reply)
    finally:
        shutil.rmtree(in_tmp, ignore_errors=True)
