# Unit tests left out of the Windows build, with why (paths below src/, without _test.cpp).
set(WINDOWS_SKIPPED_TESTS
  # a PostgreSQL server and libpq, which the Windows build lacks
  pg/cluster pg/db_supervision pg/wire_probe backend/database backend/agent_runs_database
  # the GTK window and its X server
  shell/window_shell shell/message_dialogs main/write_file_command
  # POSIX machinery in the tests themselves: named pipes, signals, lstat, setenv, death tests
  local/log_tail main/window_commands platform/file_system platform/private_file platform/process
  log/bridge_log incident/incident_report platform/signals platform/child_keeper
  # file owners, modes, access lists and the redirection of the process's own standard streams
  log/log_files backend/backend_log platform/file_trust
)

# Single cases that check POSIX behaviour itself, or that Wine cannot run, with why (gtest
# filter patterns).
set(WINDOWS_SKIPPED_CASES
  # zombies exist on POSIX only
  ProcessRunning.CountsAZombieAsGone
  # the POSIX PATH rule; the Windows rule has its own cases
  SplitPathList.KeepsEveryEntryEmptyOnesIncluded
  # the XDG autostart entry of the POSIX service; Windows keeps a registry value
  XdgAutostart.* DesktopExecValue.* AutostartTest.*
  # death tests and matchers with POSIX regular expressions, which GoogleTest lacks on Windows
  PanicTest.* LocalStatusReply.AFailedJobIsDescribedInside
  # the sidecar stand-ins are shell scripts, and so is the supervised child here
  SidecarSupervisionTest.* Supervisor.AFaultInTheWatchEndsItLikeAnyOtherEnd
  # POSIX error texts and an environment value that is not UTF-8 (Windows keeps UTF-16)
  BridgeHealthProbe.FailuresOfTheLocalStore HealthTargets.EnvironmentRules ExitText.Forms
  # Wine's BCrypt (GnuTLS underneath) refuses one valid Wycheproof vector, tcId 204 (point
  # doubling during verification); Windows' own provider is not available here to check
  EcdsaP256.WycheproofP1363Conformance
  # Wine ignores the receive time limit of a blocking socket, so the silent peer never times out
  HttpGetJson.ClosedPortAndSilentPeerFailWithinTheLimit
  # expectations written in POSIX terms: an environment value that is not UTF-8, and POSIX
  # stand-ins for git and for the programs Windows Terminal runs; they need Windows forms of
  # their own
  JwksUrlsTest.EnvironmentTable ResolveProgram.* FakeGitTest.* GitTest.* PlantedConfigTest.*
  # symbolic links, which Wine cannot make (its CreateSymbolicLinkW makes nothing, and it has no
  # junctions): the refusal of links beneath a granted folder is checked on Linux only
  AtomicWriteTest.PlantedLinksAtTheTemporaryNameAreNeverFollowed GrantCheckTest.LinksLeadingOutsideAreRefused
  GrantCheckTest.RepositoryFoldersAreRefusedForWritesWhereverTheyAre
  GrantCheckTest.TheGrantedPlaceStaysInsideWhateverChangesAfterTheCheck
  # a reader holding the target open without delete sharing (as the C library's streams open
  # files) makes Windows refuse the replacing rename; the writer then writes in place, and such
  # a reader can see a half-written file
  AtomicWriteTest.ConcurrentWritersNeverTearTheTarget
  # WinHttpCrackUrl reads some malformed URLs otherwise than libcurl ("[::1]" hosts, a '?'
  # before '@'); the request still goes to the host that was checked
  AllowedLaunch.OnlyLoopbackOverHttpAndTheApiHostOverHttps
  # the same for the AI-tools key check: WinHTTP reads "http://10.9.9.9:9000#@127.0.0.1" as this
  # computer, and the key goes there, to the host that was checked, never to 10.9.9.9
  KeyCheck.TheAddressIsJudgedAsTheClientReadsIt KeyCheck.TheKeyIsNotSentWhereTheCheckDidNotLook
)

# The end-to-end files that drive the bridge alone, run against vantrel.exe under Wine; cases
# that cannot run there are listed with their reasons in tests/conftest.py. Each file gets a Wine
# prefix and server of its own (tests/windows.py), copied from the one `./dev win` prepares.
set(WINDOWS_E2E_TESTS
  test_startup test_bridge_server test_http_limits test_http_desync_corpus test_fs_files
  test_fs_b64_reveal_pick test_fs_confinement test_git
)
enable_testing()
foreach(test_name ${WINDOWS_E2E_TESTS})
  add_test(NAME e2e.${test_name}
    COMMAND ${PROJECT_SOURCE_DIR}/tests/run_e2e ${PROJECT_SOURCE_DIR}/tests/${test_name}.py
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests)
  set_tests_properties(e2e.${test_name} PROPERTIES
    TIMEOUT 600
    SKIP_RETURN_CODE 77
    ENVIRONMENT "VANTREL_BIN=$<TARGET_FILE:vantrel>;VANTREL_WINE=${CMAKE_CROSSCOMPILING_EMULATOR};VANTREL_WINE_PREFIX=${CMAKE_BINARY_DIR}/wine;VANTREL_VERSION=${PROJECT_VERSION};VANTREL_SOURCE_DIR=${PROJECT_SOURCE_DIR};VANTREL_CORPORA_DIR=${PROJECT_SOURCE_DIR}/../shared/corpora")
endforeach()
