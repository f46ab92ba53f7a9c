"""pytest fixtures shared by every end-to-end test file; see bridge_fixture.py for their use."""
import os

import pytest

from bridge_fixture import (BridgeProcess, JwksServer, KeyPair, ON_WINDOWS, STANDIN_PORT, WINE, base_env,
                            port_open)

# Cases that cannot run against the Windows build under Wine, with why. Keys are "file::test"
# (every parameter set) or "file::test[" with the start of the parameter sets meant. Cases whose
# texts merely differ there expect the Windows texts instead (os_error in bridge_fixture.py).
TERMINATION_SIGNALS = ("Wine ends the process on SIGTERM and SIGHUP, which Windows lacks; its termination "
                       "requests are console events, of which a signal raises only Ctrl-C (SIGINT)")
RECEIVE_LIMIT = ("Wine ignores the receive time limit of a blocking socket, so the port probe waits for ever "
                 "on a peer that never answers")
GTK_CHOOSER = "the folder chooser is Windows' own dialog; these drive the GTK one under Xvfb"
NO_GIT = "needs a Windows git, which no Debian package provides"
WINDOWS_SKIPS = {
    "test_startup.py::test_undecided_lock[no-folder": "Windows always has the local app data folder",
    "test_startup.py::test_data_folder_follows_xdg_without_localappdata": "XDG_DATA_HOME is a POSIX rule",
    "test_startup.py::test_mode_selection[\\xff": "a Windows environment holds UTF-16, so it has no value that "
                                                   "is not UTF-8",
    "test_startup.py::test_foreign_process_on_the_port[silent]": RECEIVE_LIMIT,
    "test_startup.py::test_windowed_with_foreign_port_keeps_running_without_bridge": RECEIVE_LIMIT,
    "test_startup.py::test_a_termination_request_during_start_up_still_runs_the_exit_step[15]": TERMINATION_SIGNALS,
    "test_startup.py::test_a_termination_request_during_start_up_still_runs_the_exit_step[1]": TERMINATION_SIGNALS,
    "test_startup.py::test_windowed_headless_serves_and_stops_on_sigterm": TERMINATION_SIGNALS,
    "test_http_limits.py::test_a_reply_nobody_reads_is_dropped": "Wine's sockets may take a whole 43 MiB send "
                                                                  "at once, so the write never stalls for the "
                                                                  "server to give up on; the write limit is "
                                                                  "common code",
    "test_http_limits.py::test_bodies_skipped_after_the_reply_hold_no_memory": "sends 300 MiB, more than Wine's "
                                                                                "sockets pass on in the test's "
                                                                                "bound, and the memory it checks "
                                                                                "is the loader's there; the "
                                                                                "skipping is common code",
    "test_bridge_server.py::test_body_limit_is_applied_before_the_gate": "sends 256 MiB, which takes Wine's sockets "
                                                                         "about a minute; the limit is common code",
    "test_fs_confinement.py::test_planted_temporary_links_are_never_written_through": "plants symbolic links made "
                                                                                      "on Linux, which Windows lacks",
    "test_fs_confinement.py::test_folders_swapped_for_links_during_requests_reach_nothing_outside":
        "swaps folders for symbolic links made on Linux, which Wine shows as plain folders (it makes no reparse "
        "points), so the walk beneath the granted folder has no link to refuse there (README, Windows)",
    "test_fs_confinement.py::test_a_granted_folder_replaced_after_the_grant_is_refused[link]":
        "puts a symbolic link made on Linux in the granted folder's place, which Windows lacks",
    "test_fs_confinement.py::test_a_root_given_as_a_link_stays_the_folder_it_led_to":
        "grants a symbolic link made on Linux, which Windows lacks",
    "test_fs_confinement.py::test_another_users_file_in_a_shared_folder_is_never_written":
        "sticky folders and the owners of files are POSIX",
    "test_fs_confinement.py::test_pipes_and_devices_are_refused_at_once": "named pipes and /dev are POSIX",
    "test_fs_files.py::test_paths_with_control_characters_are_quoted_in_log_lines": "Windows file names hold no "
                                                                                   "control characters",
    "test_fs_b64_reveal_pick.py::test_reveal_without_a_file_manager": "explorer, which reveals there, cannot be "
                                                                      "missing",
    "test_fs_b64_reveal_pick.py::test_pick_cancelled_and_chosen_under_xvfb": GTK_CHOOSER,
    "test_fs_b64_reveal_pick.py::test_one_chooser_at_a_time": GTK_CHOOSER,
    "test_fs_b64_reveal_pick.py::test_bridge_outlives_its_display": GTK_CHOOSER,
    "test_git.py::test_log_status_and_sync": NO_GIT,
    "test_git.py::test_refusals_and_folders_that_are_no_repository": NO_GIT,
    "test_git.py::test_bare_repository_written_through_the_file_routes_is_no_repository": NO_GIT,
    "test_git.py::test_programs_planted_in_a_repository_configuration_never_run": NO_GIT,
    "test_git.py::test_a_granted_subfolder_answers_for_its_repository": NO_GIT,
    "test_git.py::test_what_another_user_could_change_is_refused": NO_GIT,
    "test_git.py::test_a_folder_higher_up_that_a_group_shares_is_refused": NO_GIT,
    "test_git.py::test_a_configuration_that_an_access_list_lets_another_user_write_is_refused": NO_GIT,
    "test_git.py::test_an_includes_dotdot_goes_up_from_where_the_link_led": NO_GIT,
    "test_git.py::test_a_linked_work_tree_whose_repository_lies_below_a_shared_folder_is_refused": NO_GIT,
    "test_git.py::test_the_users_everyday_repositories_still_answer": NO_GIT,
    "test_git.py::test_no_program_is_looked_up_in_the_granted_folder": NO_GIT,
    "test_git.py::test_no_git_outlives_the_program": NO_GIT,
}


def _windows_skip(item):
    file = os.path.basename(str(item.fspath))
    for key, reason in WINDOWS_SKIPS.items():
        key_file, _, test = key.partition("::")
        if key_file == file and (test in (item.name, item.originalname) or
                                 ("[" in test and item.name.startswith(test))):
            return reason
    return None


def pytest_collection_modifyitems(config, items):
    if not ON_WINDOWS:
        return
    for item in items:
        reason = _windows_skip(item)
        if reason:
            item.add_marker(pytest.mark.skip(reason="Windows build: " + reason))


def pytest_sessionfinish(session, exitstatus):
    # A file whose every test skipped (a corpus, a tool or the user it needs is not there) ends
    # with 77, which ctest reports as skipped: its pytest exit 0 would read as passed.
    reporter = session.config.pluginmanager.get_plugin("terminalreporter")
    stats = reporter.stats if reporter else {}
    if exitstatus == 0 and stats.get("skipped") and not any(stats.get(k) for k in ("passed", "xpassed", "xfailed")):
        session.exitstatus = 77


@pytest.fixture(scope="session", autouse=True)
def _wine_prefix():
    """Under Wine, a prefix and server of this file's own (windows.py)."""
    if not ON_WINDOWS:
        yield None
        return
    from windows import WinePrefix
    prefix = WinePrefix(WINE, os.environ["VANTREL_WINE_PREFIX"])
    os.environ.update(prefix.env)
    try:
        prefix.start()
        yield prefix
    finally:
        prefix.stop()


@pytest.fixture
def tmp_env(tmp_path):
    """The per-test environment of the program (bridge-only, private folders and logs)."""
    return base_env(tmp_path)


@pytest.fixture
def jwks_key():
    return KeyPair(kid="test-key")


@pytest.fixture
def jwks_server(jwks_key):
    """The hosted-service stand-in on 127.0.0.1:8000 with a key of this test's own."""
    server = JwksServer([jwks_key], port=STANDIN_PORT, quiet=True).start()
    yield server
    server.stop()


@pytest.fixture
def start_bridge(tmp_env, jwks_key):
    """Factory: start_bridge(env=None, bridge_only=True, wait=True) -> BridgeProcess. Every
    process started is stopped at the end of the test."""
    started = []

    def start(env=None, bridge_only=True, wait=True):
        full = dict(tmp_env)
        if not bridge_only:
            full.pop("QV_BRIDGE_ONLY", None)
        for k, v in (env or {}).items():
            if v is None:
                full.pop(k, None)
            else:
                full[k] = v
        proc = BridgeProcess(full, full.get("QV_BRIDGE_LOG", tmp_env["QV_BRIDGE_LOG"]))
        proc.keys = [jwks_key]
        started.append(proc)
        if wait:
            proc.wait_listening()
        return proc

    yield start
    for proc in reversed(started):
        proc.stop()


@pytest.fixture
def bridge(jwks_server, start_bridge):
    """A bridge-only vantrel whose keys come from this test's stand-in."""
    return start_bridge()


@pytest.fixture(autouse=True)
def _ports_free():
    # A process left over from an earlier test would answer in place of this test's own.
    assert not port_open(47615), "the bridge port is already taken before the test starts"
    yield


@pytest.fixture
def root(tmp_path):
    """An empty folder for a test to grant."""
    folder = tmp_path / "granted"
    folder.mkdir()
    return folder
