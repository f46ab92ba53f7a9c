"""Start-up: the modes, the single-instance lock, the port claim with its probe, the exit codes
and the lines each refusal leaves on standard error and in the log."""
import fcntl
import os
import re
import signal
import socket
import threading
import time

import subprocess

import pytest

from bridge_fixture import ON_WINDOWS, VERSION, os_error, program_argv, program_env, program_path, request
from pg_fixture import wait_logged

START_LINE = f"bridge process starting (v{VERSION}) — log at "
ADDRESS = "127.0.0.1:47615"


def lock_path(env):
    return os.path.join(env["LOCALAPPDATA"], "Vantrel", "qv_instance.lock")


def hold_lock(env):
    """Takes the instance lock from this (foreign) process; returns the open file."""
    os.makedirs(os.path.dirname(lock_path(env)), exist_ok=True)
    f = open(lock_path(env), "w")
    fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
    return f


class ForeignListener:
    """A listening socket on the bridge port owned by the test; `behaviour` says how accepted
    connections are treated ("answers" without the marker, "silent", "resets", "backlog": never
    accepted)."""

    def __init__(self, behaviour="backlog"):
        self.behaviour = behaviour
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 47615))
        self.sock.listen(8)
        self.conns = []
        if behaviour != "backlog":
            threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(c)
            if self.behaviour == "answers":
                c.recv(1024)
                c.sendall(b'HTTP/1.0 200 OK\r\n\r\n{"app": "Vantrel"}')
                c.close()
            elif self.behaviour == "resets":
                c.close()

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)  # wakes the accepting thread
        except OSError:
            pass
        self.sock.close()
        for c in self.conns:
            c.close()


def test_start_line_and_lock_file(bridge, tmp_env):
    log = program_path(tmp_env["QV_BRIDGE_LOG"])
    assert bridge.stderr_lines()[0] == "[bridge] " + START_LINE + log
    content = open(lock_path(tmp_env)).read()
    # Under Wine the program has a Windows process id, which this side does not see.
    pid = r"\d+" if ON_WINDOWS else str(bridge.proc.pid)
    assert re.fullmatch(f"pid={pid} started=[^\n]*\n", content), content
    messages = bridge.log_messages()
    assert messages[0] == START_LINE + log
    assert messages[-1] == "listening on http://127.0.0.1:47615"


def test_second_bridge_only_copy_exits_2(bridge, start_bridge, tmp_env):
    second = start_bridge(wait=False)
    assert second.wait_exit() == 2
    err = second.stderr_lines()
    busy = [l for l in err if "instance lock busy" in l]
    assert [l.rsplit(", ", 1)[1] for l in busy] == ["2 left", "1 left", "0 left"]
    error = os_error("Resource temporarily unavailable (os error 11)", "Lock violation. (os error 33)")
    detail = f"another Vantrel instance holds {program_path(lock_path(tmp_env))} ({error})"
    assert err[-2] == f"[bridge] second launch refused: {detail} — this copy starts nothing and exits"
    assert err[-1] == f"Vantrel is already running ({detail}); QV_BRIDGE_ONLY refuses to start a second bridge."
    assert request("GET", "/health").status == 200  # the first copy is untouched


def test_second_windowed_copy_shows_the_dialog_and_exits_0(tmp_env, start_bridge):
    held = hold_lock(tmp_env)
    try:
        p = start_bridge(bridge_only=False, wait=False)
        assert p.wait_exit() == 0
        if not ON_WINDOWS:  # a task dialog there, which Wine without a display closes unseen
            assert ("[dialog] Vantrel\nVantrel is already running. Use the Vantrel window that is already open — "
                    "this copy will close.\n") in p.stderr_text()
        assert "QV_BRIDGE_ONLY" not in p.stderr_text()
    finally:
        held.close()


def test_lock_released_within_the_retries_is_taken(tmp_env, start_bridge, jwks_server):
    held = hold_lock(tmp_env)
    try:
        p = start_bridge(wait=False)
        # Release the lock once the first attempt has met it, wherever start-up is at that moment
        # (a slow machine or a sanitizer build takes longer than the retries to get there).
        assert p.wait_for_stderr("instance lock busy")
    finally:
        held.close()
    p.wait_listening()
    busy = [m for m in p.log_messages() if m.startswith("instance lock busy")]
    assert 1 <= len(busy) <= 3 and busy[0].endswith("— retrying, 2 left")


@pytest.mark.parametrize("windowed", [False, True])
@pytest.mark.parametrize("setup, detail", [
    ("no-folder", "no per-user app-data directory"),
    ("file-in-the-way", "cannot create {dir}: " + os_error("Not a directory (os error 20)",
                                                          "Directory name invalid. (os error 267)")),
    ("lock-is-a-folder", "cannot open {lock}: " + os_error("Is a directory (os error 21)",
                                                         "Access denied. (os error 5)")),
])
def test_undecided_lock(tmp_path, tmp_env, start_bridge, windowed, setup, detail):
    env = {}
    if setup == "no-folder":
        env = {"LOCALAPPDATA": None, "XDG_DATA_HOME": None, "HOME": None}
    elif setup == "file-in-the-way":
        blocker = tmp_path / "blocker"
        blocker.write_text("")
        env = {"LOCALAPPDATA": str(blocker)}
    else:
        os.makedirs(lock_path(tmp_env))
    data_dir = os.path.join(env.get("LOCALAPPDATA") or tmp_env["LOCALAPPDATA"], "Vantrel")
    detail = detail.format(dir=program_path(data_dir), lock=program_path(os.path.join(data_dir, "qv_instance.lock")))

    p = start_bridge(env=env, bridge_only=not windowed, wait=False)
    code = p.wait_exit()
    assert f"cannot take the single-instance lock: {detail} — refusing to start" in p.log_messages()
    if windowed:
        assert code == 1
        if not ON_WINDOWS:  # a task dialog there, which Wine without a display closes unseen
            assert ("[dialog] Vantrel cannot start\nVantrel could not check whether another copy is already running, "
                    f"so it will not start its local database.\n\n{detail}\n\nThis copy will close.\n") in p.stderr_text()
    else:
        assert code == 3
        assert p.stderr_lines()[-1] == f"Vantrel cannot take the single-instance lock: {detail}"


def test_data_folder_follows_xdg_without_localappdata(tmp_path, start_bridge, jwks_server):
    p = start_bridge(env={"LOCALAPPDATA": None, "XDG_DATA_HOME": str(tmp_path / "xdg")})
    assert os.path.exists(tmp_path / "xdg" / "Vantrel" / "qv_instance.lock")


@pytest.mark.parametrize("value, bridge_only", [(b"", True), (b"0", True), (b"\xff", False)])
def test_mode_selection(tmp_env, value, bridge_only):
    # With the lock held, the mode shows in the exit code: 2 bridge-only, 0 windowed.
    held = hold_lock(tmp_env)
    try:
        env = {k.encode(): v.encode() for k, v in program_env(tmp_env).items()}
        env[b"QV_BRIDGE_ONLY"] = value
        r = subprocess.run(program_argv(), env=env, capture_output=True, timeout=20)
        assert r.returncode == (2 if bridge_only else 0)
    finally:
        held.close()


def test_another_copy_on_the_port(bridge, start_bridge, tmp_path):
    other = start_bridge(env={"LOCALAPPDATA": str(tmp_path / "other-user"),
                              "QV_BRIDGE_LOG": str(tmp_path / "other.log")}, wait=False)
    assert other.wait_exit() == 4
    line = (f"another Vantrel instance already holds {ADDRESS} — this instance will not start the database or the "
            "sidecar, so it cannot disturb the one that is running")
    assert other.log_messages()[-2:] == [line, "QV_BRIDGE_ONLY: cannot serve — another Vantrel instance holds the port"]
    assert other.stderr_lines()[-1] == "QV_BRIDGE_ONLY: cannot serve — another Vantrel instance holds the port"


FOREIGN = (f"bridge port {ADDRESS} is held by a NON-Vantrel process — starting the database and sidecar anyway; "
           "the loopback bridge will be unavailable")


@pytest.mark.parametrize("behaviour", ["answers", "silent", "resets"])
def test_foreign_process_on_the_port(start_bridge, behaviour):
    listener = ForeignListener(behaviour)
    try:
        started = time.monotonic()
        p = start_bridge(wait=False)
        assert p.wait_exit() == 4
        elapsed = time.monotonic() - started
        if behaviour == "silent":
            assert elapsed >= 0.7  # the probe waited for its read time limit
        assert p.log_messages()[-2:] == [FOREIGN, "QV_BRIDGE_ONLY: cannot serve — port held by a foreign process"]
        assert p.stderr_lines()[-3:] == ["[bridge] " + FOREIGN,
                                         "[bridge] QV_BRIDGE_ONLY: cannot serve — port held by a foreign process",
                                         "QV_BRIDGE_ONLY: cannot serve — port held by a foreign process"]
    finally:
        listener.close()


def test_restart_right_after_connections_closed(bridge, start_bridge):
    # Server-side closes leave TIME_WAIT connections on the port; a new copy must still bind it.
    for _ in range(3):
        assert request("GET", "/health", headers={"Connection": "close"}).status == 200
    bridge.stop()
    again = start_bridge()
    assert request("GET", "/health").status == 200


def test_windowed_headless_serves_and_stops_on_sigterm(start_bridge):
    p = start_bridge(bridge_only=False)
    assert request("GET", "/health").status == 200
    p.proc.send_signal(signal.SIGTERM)
    assert p.wait_exit() == 0


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP])
def test_a_termination_request_during_start_up_still_runs_the_exit_step(start_bridge, sig):
    # The first log line comes before the shell can receive the request: it waits for it.
    p = start_bridge(bridge_only=False, wait=False)
    assert p.wait_for_stderr(START_LINE)
    p.proc.send_signal(sig)
    assert p.wait_exit(60) == 0, p.stderr_text()
    exits = [m for m in p.log_messages() if m.startswith("exit: ")]
    assert len(exits) == 2 and exits[1] == "exit: no database was running", exits


def test_bridge_only_ends_at_once_on_a_termination_request(bridge):
    bridge.proc.send_signal(signal.SIGTERM)
    assert bridge.wait_exit() == -signal.SIGTERM


def test_windowed_with_foreign_port_keeps_running_without_bridge(start_bridge):
    listener = ForeignListener("backlog")
    try:
        p = start_bridge(bridge_only=False, wait=False)
        assert p.wait_for_stderr("is held by a NON-Vantrel process", timeout=10)
        # The start-up goes on to its last step, the start at login, and the process runs on.
        assert wait_logged(p, "autostart: ", timeout=20), p.log_text()
        assert p.proc.poll() is None
        assert "listening on" not in p.log_text()
        p.proc.send_signal(signal.SIGINT)
        assert p.wait_exit() == 0
    finally:
        listener.close()


@pytest.mark.skipif(os.environ.get("VANTREL_E2E_NETNS") != "1", reason="needs the private loopback of tests/run_e2e")
def test_unusable_port_is_not_taken_for_a_second_copy(start_bridge):
    # Without its address on the loopback, 127.0.0.1 cannot be bound at all.
    subprocess.run(["ip", "addr", "del", "127.0.0.1/8", "dev", "lo"], check=True)
    try:
        p = start_bridge(wait=False)
        code = p.wait_exit()
    finally:
        subprocess.run(["ip", "addr", "add", "127.0.0.1/8", "dev", "lo"], check=True)
    error = os_error("Cannot assign requested address (os error 99)", "Unknown error (os error 10049)")
    assert code == 4
    assert p.log_messages()[-2:] == [
        f"bridge port {ADDRESS} unusable ({error}) — NOT treating this as a second instance. The database and "
        "sidecar will start; the loopback bridge will be unavailable. If this persists, a firewall or "
        "endpoint-security product is blocking loopback.",
        f"QV_BRIDGE_ONLY: cannot serve — {error}"]
    assert p.stderr_lines()[-1] == f"QV_BRIDGE_ONLY: cannot serve — {error}"
