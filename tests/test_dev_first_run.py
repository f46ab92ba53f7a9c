"""What a new user meets on a fresh clone before the README's session works: the package step
(one question to dpkg, and without sudo), the build's step count, `./dev run` as root with root's
session folders and a display, its copy of the program made again only when it changed, start at
login left off for development builds, `./dev token` with another key than the running bridge's,
and the stand-in's own lines in the first terminal."""
import os
import pty
import pwd
import select
import shutil
import stat
import subprocess
import sys
import termios
import time
import urllib.error
import urllib.request
from pathlib import Path

import pytest

from bridge_fixture import SOURCE_DIR, STANDIN_PORT, JwksServer, KeyPair
from desktop import Xvfb, tools_present
from hosted_standin import user_text  # (on the path that bridge_fixture sets)
from pg_fixture import PgInstall, pg_installed
from test_backend import backend_bin
from test_readme_session import (DEV_USER, DevRun, dev_env, in_a_home_of_its_own, owner_ids,  # noqa: F401
                                 private_dir)  # (dev_env and private_dir are fixtures)

CLASS = "com.vantrel.desktop"
DEV_MARKER_TEXT = "start at login left off by ./dev run; ./dev run --autostart turns it on\n"
LEFT_OFF = "dev: start at login stays off for this development build (./dev run --autostart turns it on)"


def wait_output(run, needle, timeout=60.0):
    """The first line of dev-run's output that holds the needle, once it is there."""
    deadline = time.monotonic() + timeout
    while True:
        lines = [line for line in run.output().splitlines() if needle in line]
        if lines:
            return lines[0]
        assert run.proc.poll() is None, f"dev-run ended early:\n{run.output()}"
        assert time.monotonic() < deadline, f"no line with {needle!r}:\n{run.output()}"
        time.sleep(0.05)


def fake_path(folder: Path, fakes: dict) -> str:
    """A PATH of every program of this system but sudo, with the given programs replaced by
    shell scripts: a Debian 12 without sudo, as it is installed by default."""
    folder.mkdir()
    for system_dir in ("/usr/sbin", "/usr/bin", "/sbin", "/bin"):
        if not os.path.isdir(system_dir):
            continue
        for name in os.listdir(system_dir):
            if name != "sudo" and not os.path.lexists(folder / name):
                (folder / name).symlink_to(os.path.join(system_dir, name))
    for name, script in fakes.items():
        target = folder / name
        if target.is_symlink():
            target.unlink()
        target.write_text("#!/bin/sh\n" + script)
        target.chmod(0o755)
    return str(folder)


def test_without_sudo_the_package_step_prints_what_to_run_as_root(tmp_path):
    # A copy of ./dev with its package list, run by an ordinary user: nothing in the worktree
    # is touched, and the fake apt-get tells whether anything tried to install.
    work = tmp_path / "clone"
    work.mkdir()
    shutil.copy2(SOURCE_DIR / "dev", work / "dev")
    shutil.copy2(SOURCE_DIR / "packages.txt", work / "packages.txt")
    tried, asked = tmp_path / "apt-get-ran", tmp_path / "dpkg-query-ran"
    wanted = [p.split("#", 1)[0].strip() for p in (work / "packages.txt").read_text().splitlines()]
    wanted = [p for p in wanted if p]
    # What dpkg knows, as it answers: one installed package (one of the architecture's own, named
    # with it), one removed with its settings kept, one it never heard of (said on standard
    # error); nothing of the rest.
    installed, removed, unknown = wanted[0], wanted[1], wanted[2]
    (work / "packages.txt").write_text("\n".join(wanted[:-1] + [wanted[-1] + ":amd64"]) + "\n")
    path = fake_path(tmp_path / "bin", {
        "id": 'if [ "$1" = -u ]; then echo 1000; else exec /usr/bin/id "$@"; fi\n',
        "dpkg-query": f"echo asked >>{asked}\n"
                      f"printf '{installed}\\tamd64\\tinstall ok installed\\n{removed}\\tamd64\\tdeinstall ok config-files\\n'\n"
                      f"printf '{wanted[-1]}\\tamd64\\tinstall ok installed\\n'\n"
                      f"echo 'dpkg-query: no packages found matching {unknown}' >&2\nexit 1\n",
        "apt-get": f"touch {tried}\nexit 1\n",
    })
    missing = " ".join(wanted[1:-1])

    done = subprocess.run([str(work / "dev"), "build"], cwd=work, env={"PATH": path, "HOME": str(tmp_path)},
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 1, done.stderr
    assert done.stderr.splitlines() == [
        "dev: checking the installed packages…",  # before a step that can be silent for seconds
        "dev: missing: " + missing,
        "dev: cannot install them: sudo is not installed. As root (su -), run:",
        "  apt-get update && apt-get install -y --no-install-recommends " + missing,
        "dev: then run ./dev build again",
    ]
    assert not tried.exists() and not (work / "build").exists()
    # One question for them all: one a package takes seconds on a loaded machine.
    assert len(asked.read_text().splitlines()) == 1


def test_the_step_count_counts_the_build_alone():
    # Ninja's lines as ./dev's build step gets them: first the check of its own build file (a
    # count of its own), then the build, or nothing more when nothing is to be done.
    first = ["[0/2] Re-checking globbed directories...", "[1/2] Re-running CMake...", "-- Configuring done",
             "[1/3] Building CXX object a.o", "warning: a line of the compiler's", "[2/3] Building CXX object b.o",
             "[3/3] Linking CXX executable vantrel"]
    again = ["[0/2] Re-checking globbed directories...", "ninja: no work to do."]
    cases = [
        (first, False, "  step 1 of 3\n  step 2 of 3\n  step 3 of 3\n"),
        (first, True, "\r  step 1 of 3\r  step 2 of 3\r  step 3 of 3\n"),
        (again, False, ""),
        (again, True, ""),
    ]
    script = f"eval \"$(sed -n '/^show_progress() {{/,/^}}/p' {SOURCE_DIR / 'dev'})\" && show_progress"
    for lines, on_a_terminal, shown in cases:
        if on_a_terminal:
            leader, follower = pty.openpty()
            termios.tcsetattr(follower, termios.TCSANOW, [*termios.tcgetattr(follower)[:1], 0,
                                                           *termios.tcgetattr(follower)[2:]])  # no \r added
            subprocess.run(["bash", "-c", script], input="\n".join(lines) + "\n", text=True, stderr=follower,
                           check=True, timeout=30)
            os.close(follower)
            out = b""
            while select.select([leader], [], [], 0.2)[0]:
                try:
                    chunk = os.read(leader, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                out += chunk
            os.close(leader)
            assert out.decode() == shown, lines
        else:
            done = subprocess.run(["bash", "-c", script], input="\n".join(lines) + "\n", text=True,
                                  capture_output=True, check=True, timeout=30)
            assert done.stderr == shown, lines


@pytest.mark.skipif(os.geteuid() != 0, reason="the run as root needs root")
@pytest.mark.skipif(not tools_present(), reason="Xvfb, xdotool, x11-utils and python3-gi are needed")
def test_as_root_with_roots_session_folders_the_window_starts(dev_env, tmp_path):
    # A root login with pam_systemd: a runtime folder and a session bus of root's, closed to
    # every other user, and a configuration folder under /root.
    runtime, config = tmp_path / "run-user-0", tmp_path / "root-config"
    for folder in (runtime, config):
        folder.mkdir(mode=0o700)
    xvfb = Xvfb()
    run = None
    try:
        env = dict(dev_env, DISPLAY=xvfb.display, XDG_RUNTIME_DIR=str(runtime), XDG_CONFIG_HOME=str(config),
                   DBUS_SESSION_BUS_ADDRESS=f"unix:path={runtime}/bus")
        run = DevRun(env, tmp_path / "first-terminal.txt")
        run.wait_ready(60)
        xvfb.find_window("--classname", CLASS)
        # Start at login is left off for this development build, in the program's user's home.
        line = wait_output(run, "autostart: ")
        marker = Path(f"/var/lib/{DEV_USER}/.vantrel/autostart-off")
        assert line == f"[bridge] autostart: leaving it as it is (enabled=false, kept off by the file {marker})"
        assert marker.owner() == DEV_USER, "the program's user may remove it from the window"

        run.ctrl_c()
        assert run.proc.wait(timeout=120) == 0, run.output()
        assert "Trace/breakpoint trap" not in run.output()
    finally:
        if run:
            run.stop()
        xvfb.stop()


@pytest.mark.skipif(os.geteuid() != 0, reason="the run as root needs root")
@pytest.mark.skipif(not pg_installed(), reason="PostgreSQL 15 is needed for the local services")
def test_as_root_no_link_in_the_users_home_is_followed(dev_env, private_dir):
    home, target = private_dir / "home", private_dir / "target"
    home.mkdir()
    wrapper = in_a_home_of_its_own(home)
    target.mkdir(mode=0o755)
    (target / "kept").write_text("root's\n")
    # Its data and logs in the home, as dev-run chooses them; no display.
    env = {k: v for k, v in dev_env.items()
           if k not in ("LOCALAPPDATA", "QV_BRIDGE_LOG", "QV_SIDECAR_LOG", "DISPLAY", "WAYLAND_DISPLAY")}
    shown = f"/var/lib/{DEV_USER}"  # the home's name in dev-run's namespace

    def plant_link(name):
        os.symlink(target, home / name)
        os.lchown(home / name, *owner_ids(DEV_USER))

    def plant_roots_folder(name):
        (home / name).mkdir()

    cases = [
        ("runtime", plant_link,
         f"dev: {shown}/runtime is a symbolic link (to {target}), not a folder; remove the link (rm {shown}/runtime), "
         "then run ./dev run again"),
        ("app", plant_link,
         f"dev: {shown}/app is a symbolic link (to {target}), not a folder; remove the link (rm {shown}/app), "
         "then run ./dev run again"),
        ("data", plant_link,
         f"dev: {shown}/data is a symbolic link (to {target}), not a folder; remove the link (rm {shown}/data), "
         "then run ./dev run again"),
        ("runtime", plant_roots_folder,
         f"dev: {shown}/runtime belongs to root, not to {DEV_USER}; remove it (rm -r {shown}/runtime) or hand it to "
         f"{DEV_USER} (chown -R {DEV_USER}: {shown}/runtime), then run ./dev run again"),
    ]
    for name, plant, message in cases:
        plant(name)
        run = DevRun(env, private_dir / f"refused-{name}.txt", wrapper=wrapper)
        try:
            # Refused, it ends; else the program starts and the target is lost already.
            deadline = time.monotonic() + 60
            while run.proc.poll() is None and "listening on" not in run.output():
                assert time.monotonic() < deadline, run.output()
                time.sleep(0.05)
            output = run.output()
        finally:
            run.stop()
        assert run.proc.returncode == 1 and message in output.splitlines(), (name, output)
        assert (target.stat().st_uid, target.stat().st_mode & 0o7777) == (0, 0o755), name
        assert [p.name for p in target.iterdir()] == ["kept"], name
        shutil.rmtree(home)
        home.mkdir()
        os.chown(home, *owner_ids(DEV_USER))

    # The ordinary first run, and a second one in what the first made.
    for run_name in ("first", "second"):
        run = DevRun(env, private_dir / f"{run_name}.txt", wrapper=wrapper)
        try:
            run.wait_ready(120)
        finally:
            run.stop()
        for name, owner, mode in (("app", "root", 0o755), ("data", DEV_USER, 0o755), ("runtime", DEV_USER, 0o700),
                                  (".vantrel/autostart-off", DEV_USER, 0o644)):
            status = (home / name).lstat()
            assert (pwd.getpwuid(status.st_uid).pw_name, status.st_mode & 0o777) == (owner, mode), (run_name, name)


@pytest.mark.skipif(os.geteuid() != 0, reason="the run as root needs root")
def test_as_root_a_start_copies_only_what_changed(dev_env, private_dir):
    # A build of stand-ins, whose "program" says that it listens and ends.
    build = private_dir / "build"
    build.mkdir()
    (build / "vantrel").write_text("#!/bin/sh\necho '[bridge] listening on http://127.0.0.1:47615'\n")
    (build / "vantrel-backend").write_text("the first backend\n")
    (build / "vantrel-window.so").write_text("the window module\n")
    for file in build.iterdir():
        file.chmod(0o755)
    home = private_dir / "home"
    home.mkdir()
    wrapper = in_a_home_of_its_own(home)
    env = {k: v for k, v in dev_env.items()
           if k not in ("LOCALAPPDATA", "QV_BRIDGE_LOG", "QV_SIDECAR_LOG", "DISPLAY", "WAYLAND_DISPLAY")}
    env["VANTREL_BIN"] = str(build / "vantrel")
    app = home / "app"
    names = ("vantrel", "vantrel-backend", "vantrel-window.so")

    def start(run_name):
        run = DevRun(env, private_dir / f"{run_name}.txt", wrapper=wrapper)
        try:
            assert run.proc.wait(timeout=60) == 0, run.output()
        finally:
            run.stop()
        for name in names:
            status = (app / name).lstat()
            assert stat.S_ISREG(status.st_mode) and (status.st_uid, status.st_mode & 0o7777) == (0, 0o755), name
            assert (app / name).read_bytes() == (build / name).read_bytes(), name
        assert sorted(p.name for p in app.iterdir()) == sorted([*names, "resources"]), "no copy is left half-way"
        return {name: (app / name).lstat().st_ino for name in names}

    first = start("first")
    assert start("unchanged") == first
    # A new build of one file, and two copies that are not what they should be: one whose mode
    # changed, and a link in its place (to a file of root's elsewhere, which stays as it is).
    (build / "vantrel-backend").write_text("the backend, built again\n")
    (app / "vantrel").chmod(0o700)
    elsewhere = private_dir / "elsewhere"
    elsewhere.write_text("root's\n")
    (app / "vantrel-window.so").unlink()
    (app / "vantrel-window.so").symlink_to(elsewhere)
    after = start("changed")
    assert elsewhere.read_text() == "root's\n"
    assert start("unchanged again") == after


@pytest.mark.skipif(not pg_installed(), reason="PostgreSQL 15 is needed for the local services")
def test_start_at_login_stays_off_unless_asked_for(dev_env, tmp_path):
    # An ordinary user (the tests' own user when run as root), without a display.
    install = PgInstall()
    try:
        dev_run = SOURCE_DIR / "tools" / "dev-run"
        if subprocess.run(["setpriv", f"--reuid={install.user}", f"--regid={install.user}", "--init-groups",
                           "test", "-x", str(dev_run)]).returncode != 0:
            pytest.skip(f"the user {install.user} cannot reach {dev_run}: the checkout lies in a folder other "
                        "users cannot enter (mktemp -d makes one); clone it where they can")
        shutil.copy2(backend_bin(), install.app / "vantrel-backend")
        home = install.new_home("user")
        env = {k: v for k, v in dev_env.items()
               if not k.startswith("XDG_") and k not in ("DISPLAY", "WAYLAND_DISPLAY", "USERPROFILE")}
        env.update(HOME=str(home), LOCALAPPDATA=str(home / "data"), VANTREL_BIN=str(install.app / "vantrel"),
                   QV_STANDIN_KEY=str(home / "standin-key.pem"), QV_BRIDGE_LOG=str(home / "bridge.log"),
                   QV_SIDECAR_LOG=str(home / "sidecar.log"))
        marker = home / ".vantrel" / "autostart-off"
        entry = home / ".config" / "autostart" / "com.vantrel.desktop.desktop"

        run = DevRun(env, tmp_path / "plain.txt", user=install.user)
        try:
            line = wait_output(run, "autostart: ")
            assert line == f"[bridge] autostart: leaving it as it is (enabled=false, kept off by the file {marker})"
            assert LEFT_OFF in run.output()
            assert marker.read_text() == DEV_MARKER_TEXT and not entry.exists()
        finally:
            run.stop()

        run = DevRun(env, tmp_path / "asked.txt", args=["--autostart"], user=install.user)
        try:
            line = wait_output(run, "autostart: ")
            assert line.startswith("[bridge] autostart: registered to start at login"), line
            assert not marker.exists() and entry.exists()
        finally:
            run.stop()
    finally:
        install.remove()


def dev_token(key_path):
    return subprocess.run([str(SOURCE_DIR / "dev"), "token"], cwd=SOURCE_DIR, capture_output=True, text=True,
                          env=dict(os.environ, QV_STANDIN_KEY=str(key_path)), timeout=60)


NO_BRIDGE = "so no bridge of yours trusts this token until ./dev run (with the same HOME and XDG_STATE_HOME) starts one"


def test_token_warns_unless_a_running_bridge_of_the_user_trusts_its_key(tmp_path, start_bridge):
    served, other = tmp_path / "served.pem", tmp_path / "other.pem"
    alone = dev_token(served)
    assert alone.returncode == 0 and alone.stdout.count(".") == 2
    assert alone.stderr == f"warning: no bridge runs on 127.0.0.1:47615, {NO_BRIDGE}\n"

    # The bridge read the key set beside the key at its start; no stand-in answers on port 8000
    # (./dev run's stopped, or never started): the bridge trusts the token all the same.
    bridge = start_bridge(env={"QV_STANDIN_KEY": str(served), "BRIDGE_JWKS_URLS": ""})
    assert f"[bridge] JWKS loaded from {served.with_suffix('.jwks.json')} (1 key(s))" in bridge.stderr_lines()
    same = dev_token(served)
    assert same.returncode == 0 and same.stderr == ""
    mismatch = dev_token(other)
    assert mismatch.returncode == 0 and mismatch.stdout.count(".") == 2
    assert mismatch.stderr == (
        f"warning: the bridge on 127.0.0.1:47615 read another key set at its start than the one of {other}, so it "
        "answers this token with \"verify failed: InvalidSignature\". The key's place follows QV_STANDIN_KEY, "
        "XDG_STATE_HOME and HOME: make tokens with the same ones as the terminal of ./dev run\n")
    # A stand-in that serves the other key changes nothing: the bridge read its key set at its start.
    standin = JwksServer([KeyPair.load_or_create(other)], port=STANDIN_PORT, quiet=True).start()
    try:
        assert dev_token(other).stderr == mismatch.stderr
        assert dev_token(served).stderr == ""
    finally:
        standin.stop()


LISTENER = """
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 47615))
s.listen(8)
print("listening", flush=True)
s.accept()
print("accepted", flush=True)
"""


@pytest.mark.skipif(os.geteuid() != 0 or shutil.which("setpriv") is None,
                    reason="another user is played as root through setpriv")
def test_token_is_not_sent_to_another_users_listener_on_the_bridge_port(tmp_path):
    listener = subprocess.Popen(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", sys.executable, "-c",
                                 LISTENER], stdout=subprocess.PIPE, text=True)
    try:
        assert listener.stdout.readline() == "listening\n"
        made = dev_token(tmp_path / "key.pem")
        assert made.returncode == 0 and made.stdout.count(".") == 2
        assert made.stderr == (f"warning: 127.0.0.1:47615 is held by another user, {user_text(65534)}, not by a "
                               f"bridge of yours, {NO_BRIDGE}\n")
    finally:
        listener.kill()
        rest, _ = listener.communicate(timeout=10)
    assert "accepted" not in rest


@pytest.mark.parametrize("verbose", [False, True])
def test_standin_shows_the_first_request_of_each_kind_and_every_failure(tmp_path, verbose):
    port = 8010
    argv = [sys.executable, str(SOURCE_DIR / "tools" / "hosted_standin.py"), "serve", "--port", str(port),
            "--key", str(tmp_path / "key.pem")] + (["--verbose"] if verbose else [])
    standin = subprocess.Popen(argv, stderr=subprocess.PIPE, text=True)
    try:
        assert standin.stderr.readline() == f"[standin] hosted stand-in on http://127.0.0.1:{port}\n"
        # What two of the window's checks ask, and a request the stand-in refuses, twice.
        asked = ["/api/health", "/api/auth/bridge/jwks", "/api/auth/bridge/jwks"] * 2 + ["/api/mcp/whoami"] * 2
        for path in asked:
            try:
                urllib.request.build_opener(urllib.request.ProxyHandler({})).open(
                    f"http://127.0.0.1:{port}{path}", timeout=10).read()
            except urllib.error.HTTPError as refused:
                assert refused.code == 401
        # A request with a key: the terminal shows its form, never the key itself.
        keyed = urllib.request.Request(f"http://127.0.0.1:{port}/api/mcp/whoami",
                                       headers={"Authorization": "Bearer sk-not-for-the-terminal"})
        urllib.request.build_opener(urllib.request.ProxyHandler({})).open(keyed, timeout=10).read()
    finally:
        standin.terminate()
        _, rest = standin.communicate(timeout=10)
    lines = rest.splitlines()
    first = " (later ones like it are not shown)"
    assert not any("sk-not-for-the-terminal" in line for line in lines), lines
    if verbose:
        assert len(lines) == len(asked) + 1 and all(not line.endswith(first) for line in lines), lines
        assert lines[-1] == "[standin] GET /api/mcp/whoami 200 authorization='Bearer <23 characters>'"
    else:
        assert lines == [
            "[standin] GET /api/health 200 authorization=None" + first,
            "[standin] GET /api/auth/bridge/jwks 200 authorization=None" + first,
            "[standin] GET /api/mcp/whoami 401 authorization=None",
            "[standin] GET /api/mcp/whoami 401 authorization=None",
        ]
