#include "pg/cluster.h"

#include <atomic>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "pg/cluster_files.h"
#include "pg/pg_programs.h"
#include "platform/process_tree.h"
#include "testing/test_db_env.h"
#include "testing/test_files.h"
#include "testing/test_pg_server.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
namespace fs = std::filesystem;
using testing::FakeDbEnv;
using testing::read_file;
using testing::write_script;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

// The bring-up against stand-ins for PostgreSQL's programs: initdb records what it was given
// and makes a cluster of one file; postgres records its arguments and exits at once (a server
// that starts is the end-to-end tests' part).
class BringUp : public ::testing::Test {
protected:
    void SetUp() override {
        env_.bin = root_ / "bin";
        env_.data = root_ / "app";
        files_ = ClusterFiles{*env_.data};
        write_script(*env_.bin / "pg_ctl", "exit 0");
        write_script(*env_.bin / "initdb",
                     "printf '%s\\n' \"$@\" > \"" + record("initdb.args") + "\"\n"
                     "for a; do case $a in --pwfile=*) f=${a#--pwfile=}; cp \"$f\" \"" + record("pwfile") +
                         "\"; stat -c %a \"$f\" > \"" + record("pwfile.mode") + "\";; esac; done\n"
                         "echo 15 > \"$2/PG_VERSION\"");
        write_script(*env_.bin / "postgres",
                     "echo \"$@\" > \"" + record("postgres.args") + "\"\necho 'FATAL: stand-in' >&2\nexit 1");
    }

    std::string record(const std::string& name) const { return (root_ / name).string(); }

    // The log's "pg: " lines since the last mark.
    std::vector<std::string> pg_lines() const {
        auto messages = log_.messages();
        std::vector<std::string> lines;
        for (std::size_t i = mark_; i < messages.size(); ++i)
            if (messages[i].starts_with("pg: ")) lines.push_back(messages[i]);
        return lines;
    }
    void mark() { mark_ = log_.messages().size(); }

    void make_initialised_cluster(bool with_password = true) {
        fs::create_directories(files_.pgdata());
        std::ofstream(files_.version_file()) << "15\n";
        if (with_password) std::ofstream(files_.password()) << "feedc0de";
    }

    std::string log_line() const { return "pg: server log at " + files_.log().string(); }

    std::string start_failed_line() const {
        return "pg: start failed: postmaster exited during startup — see qv_pg.log (see " + files_.log().string() + ")";
    }

    testing::BridgeLogCapture log_{"bringup"};
    std::size_t mark_ = 0;
    testing::TempFolder folder_{"vantrel-bringup"};
    fs::path root_ = folder_.path();
    FakeDbEnv env_;
    ClusterFiles files_;
    DbSupervision supervision_{env_};
};

TEST_F(BringUp, FirstRunInitialisesWithAPasswordAndStartsTheServer) {
    supervision_.store_port(1234);
    EXPECT_EQ(start_database(supervision_), std::nullopt);
    EXPECT_EQ(supervision_.port(), 0);

    const std::string pgdata = files_.pgdata().string();
    auto args = lines_of(read_file(record("initdb.args")));
    ASSERT_EQ(args.size(), 12u);
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.end() - 1),
              (std::vector<std::string>{"-D", pgdata, "-U", "vantrel", "--encoding=UTF8", "--locale-provider=icu",
                                        "--icu-locale=en-US", "--lc-collate=C", "--lc-ctype=C",
                                        "--auth-local=scram-sha-256", "--auth-host=scram-sha-256"}));
    // The password reaches initdb in a file of our own that is gone afterwards.
    const std::string pwfile_prefix = "--pwfile=" + (*env_.data / ".qv_initdb_pw-").string();
    ASSERT_TRUE(args.back().starts_with(pwfile_prefix)) << args.back();
    EXPECT_FALSE(fs::exists(args.back().substr(9)));
    EXPECT_EQ(read_file(record("pwfile.mode")), "600\n");

    auto password = read_file(files_.password());
    EXPECT_EQ(password.size(), 64u);
    EXPECT_EQ(password.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(read_file(record("pwfile")), password + "\n");
    EXPECT_EQ(mode_of(files_.password()), 0600u);
    EXPECT_EQ(log_.text().find(password), std::string::npos);

    auto postgres_args = read_file(record("postgres.args"));
    EXPECT_TRUE(postgres_args.starts_with("-D " + pgdata + " -p ")) << postgres_args;
    EXPECT_TRUE(postgres_args.ends_with(" -c listen_addresses=127.0.0.1 -c unix_socket_directories= -c max_wal_size=32MB"
                                        " -c min_wal_size=32MB -c wal_keep_size=0\n"))
        << postgres_args;
    EXPECT_NE(read_file(files_.log()).find("FATAL: stand-in"), std::string::npos);
    EXPECT_EQ(pg_lines(), (std::vector<std::string>{"pg: initialising cluster at " + pgdata, log_line(),
                                                    start_failed_line()}));
    EXPECT_FALSE(fs::exists(files_.port_file()));
    EXPECT_FALSE(supervision_.watch_pid());
}

TEST_F(BringUp, AFolderWithOtherContentsIsRefusedAndLeftAlone) {
    for (auto names : {std::vector<std::string>{"b.txt", "a.txt"},
                       std::vector<std::string>{"qv_instance.lock", "b.txt", "a.txt"}}) {
        fs::remove_all(files_.pgdata());
        fs::create_directories(files_.pgdata());
        for (auto& name : names) std::ofstream(files_.pgdata() / name) << "keep";
        mark();

        EXPECT_EQ(ensure_cluster(supervision_), std::nullopt);
        std::string listed = names.size() == 2 ? "a.txt, b.txt" : "a.txt, b.txt, qv_instance.lock";
        EXPECT_EQ(pg_lines(), (std::vector<std::string>{"pg: cannot initialise " + files_.pgdata().string() +
                                                        ": it holds no database but is not empty (" + listed +
                                                        ") — nothing was deleted; move those files out and start "
                                                        "Vantrel again"}));
        for (auto& name : names) EXPECT_EQ(read_file(files_.pgdata() / name), "keep");
        EXPECT_FALSE(fs::exists(record("initdb.args")));
    }
}

TEST_F(BringUp, AnOldLockFileAloneIsRemovedFirst) {
    fs::create_directories(files_.pgdata());
    std::ofstream(files_.pgdata() / "qv_instance.lock") << "pid=1";
    EXPECT_EQ(ensure_cluster(supervision_), std::nullopt);
    const std::string pgdata = files_.pgdata().string();
    EXPECT_EQ(pg_lines(), (std::vector<std::string>{
                              "pg: removed a leftover qv_instance.lock from " + pgdata +
                                  " (bridges 0.9.162-0.9.180 wrote it there, and initdb refuses a non-empty directory)",
                              "pg: initialising cluster at " + pgdata, log_line(), start_failed_line()}));
    EXPECT_FALSE(fs::exists(files_.pgdata() / "qv_instance.lock"));
}

TEST_F(BringUp, InitdbFailureIsReportedWithItsMessage) {
    write_script(*env_.bin / "initdb", "echo '  initdb: error: cannot be run as root  ' >&2\nexit 1");
    EXPECT_EQ(ensure_cluster(supervision_), std::nullopt);
    auto lines = pg_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "pg: initdb failed: " + (*env_.bin / "initdb").string() +
                            " exited 1: initdb: error: cannot be run as root");
}

// Told to stop (the program is closing), the bring-up ends in the step it is in: initdb is asked
// to end and removes what it made, and a server whose port has not opened yet is killed, since
// no watch knows of it.
TEST_F(BringUp, ABringUpToldToStopEndsWhereItIsAndLeavesNothingRunning) {
    const std::string running = record("running");
    const std::string pid_file = record("tool.pid");
    const std::string loop = "echo $$ > '" + pid_file + "'; touch '" + running + "'; while :; do sleep 0.05; done";
    struct Case {
        std::string name;
        bool initialised;
        std::string program;
        std::string script;
        std::vector<std::string> lines;
    };
    const std::string pgdata = files_.pgdata().string();
    const std::string stops = "pg: the bring-up of the database stops here: Vantrel is closing";
    const std::vector<Case> cases = {
        {"while initdb runs", false, "initdb",
         "trap 'rm -f \"$2/PG_VERSION\"; exit 1' TERM; echo 15 > \"$2/PG_VERSION\"; " + loop,
         {"pg: initialising cluster at " + pgdata, stops}},
        {"while the server opens its port", true, "postgres", loop, {log_line(), stops}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(*env_.data);
        fs::remove(running);
        if (c.initialised) make_initialised_cluster();
        write_script(*env_.bin / c.program, c.script);
        mark();
        auto url = ensure_cluster(supervision_, [&]() -> std::optional<std::string> {
            if (fs::exists(running)) return "Vantrel is closing";
            return std::nullopt;
        });
        EXPECT_EQ(url, std::nullopt);
        EXPECT_EQ(pg_lines(), c.lines);
        EXPECT_FALSE(supervision_.watch_pid());
        EXPECT_FALSE(process_running(static_cast<std::uint32_t>(std::stoul(read_file(pid_file))))) << c.program;
        if (!c.initialised) {
            EXPECT_TRUE(fs::is_empty(files_.pgdata()));
        }
    }
}

TEST_F(BringUp, AClusterWithoutItsPasswordFileIsNeitherAdoptedNorStarted) {
    make_initialised_cluster(/*with_password=*/false);
    EXPECT_EQ(ensure_cluster(supervision_), std::nullopt);
    EXPECT_EQ(pg_lines(), (std::vector<std::string>{
                              "pg: the cluster at " + files_.pgdata().string() + " has no usable password file " +
                              files_.password().string() +
                              " (No such file or directory (os error 2)) — it is neither adopted nor started; move "
                              "pgdata aside and start Vantrel again to have a new cluster made"}));
    EXPECT_FALSE(fs::exists(record("postgres.args")));
}

// Also: the server log's path is named once in a run, at the first bring-up that gets so far.
TEST_F(BringUp, ALockFileOfADeadServerIsCleared) {
    make_initialised_cluster();
    for (bool alive : {false, true}) {
        std::ofstream(files_.pid_file()) << " +4242 \r\n/somewhere\n";
        env_.alive = alive;
        mark();
        EXPECT_EQ(ensure_cluster(supervision_), std::nullopt);
        auto expected = alive ? "pg: cluster not answering but pid 4242 is ALIVE — leaving postmaster.pid alone"
                              : "pg: cluster is down and postmaster.pid names dead pid 4242 — clearing it and restarting";
        std::vector<std::string> lines{expected, start_failed_line()};
        if (!alive) lines.insert(lines.begin(), log_line());
        EXPECT_EQ(pg_lines(), lines);
        EXPECT_EQ(fs::exists(files_.pid_file()), alive);
    }
}

TEST_F(BringUp, AServerStillAnsweringOnTheRememberedPortIsAdopted) {
    make_initialised_cluster();
    testing::ScriptedPgServer server([](testing::PgPeer& p) {
        p.read_startup();
        if (testing::serve_scram(p, "feedc0de")) testing::serve_select_1(p);
    });
    std::ofstream(files_.port_file()) << " " << server.port() << "\n";
    auto url = start_database(supervision_);
    EXPECT_EQ(url, database_url(server.port(), "feedc0de"));
    EXPECT_EQ(supervision_.port(), server.port());
    auto lines = pg_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], log_line());
    EXPECT_TRUE(lines[1].starts_with("pg: already running on 127.0.0.1:" + std::to_string(server.port()) +
                                     " — adopting (accepting after 0."))
        << lines[1];
    EXPECT_FALSE(fs::exists(record("postgres.args")));
    EXPECT_FALSE(supervision_.watch_pid());
    EXPECT_EQ(read_file(files_.port_file()), " " + std::to_string(server.port()) + "\n");
}

// The bound of the wait for the port passes on the clock of the supervision's env, here a fake
// one: the stand-in that never listens is killed after a minute of that clock.
TEST_F(BringUp, AServerWhosePortNeverOpensIsKilledAfterAMinute) {
    make_initialised_cluster();
    const std::string pid_file = record("postgres.pid");
    write_script(*env_.bin / "postgres", "echo $$ > '" + pid_file + "'\nexec sleep 1000");
    env_.fake_clock.real_sleeps = false;
    EXPECT_EQ(ensure_cluster(supervision_), std::nullopt);
    EXPECT_EQ(pg_lines(), (std::vector<std::string>{
                              log_line(), "pg: start failed: postmaster did not accept connections within 60s — killed "
                                          "(see " + files_.log().string() + ")"}));
    EXPECT_FALSE(process_running(static_cast<std::uint32_t>(std::stoul(read_file(pid_file)))));
    EXPECT_FALSE(supervision_.watch_pid());
}

TEST_F(BringUp, WithoutProgramsNothingIsTouched) {
    env_.bin.reset();
    supervision_.store_port(1234);
    EXPECT_EQ(start_database(supervision_), std::nullopt);
    EXPECT_EQ(supervision_.port(), 0);
    EXPECT_EQ(pg_lines(), (std::vector<std::string>{
                              "pg: no bundled PostgreSQL found beside the executable — the installer should have "
                              "placed resources/pg. The local tier will report an unavailable DB."}));
    EXPECT_FALSE(fs::exists(*env_.data));
}

// A server that listens but answers "starting up" to its first probes, on the caller's clock (a
// frozen fake one, moved only by the pauses between the probes, of 5 ms, 10 ms, ... up to 250 ms):
// a start that is over within a second leaves no line; a longer one is said, with its end; one
// that never ends is given up on after two minutes.
TEST(WaitUntilAccepting, AStartIsSaidOnlyOnceItTakesLong) {
    const std::string starting = "the database system is starting up";
    struct Case {
        int not_yet;  // probes answered "starting up" before the server accepts; -1: never
        std::expected<std::chrono::milliseconds, std::string> waited;
        std::vector<std::string> lines;  // after "pg: port N"
    };
    const std::string alarm = " is listening but the server is NOT accepting connections yet (" + starting +
                              ") — waiting up to 120s before starting the backend";
    const std::vector<Case> cases = {
        {0, 0ms, {}},
        {3, 35ms, {}},
        {9, 1065ms, {}},
        {10, 1315ms, {alarm, "pg: cluster finished starting up and accepted a connection after 1.3s"}},
        {-1, std::unexpected("not accepting connections after 120s: " + starting), {alarm}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.not_yet);
        testing::BridgeLogCapture log{"wait-ready"};
        testing::FakeClockAndThreads clock;
        clock.real_sleeps = false;
        clock.frozen = true;
        std::atomic<int> probes = 0;
        testing::ScriptedPgServer server([&](testing::PgPeer& p) {
            p.read_startup();
            if (c.not_yet >= 0 && probes++ >= c.not_yet) {
                p.send('R', testing::auth_code(0));
                testing::serve_select_1(p);
            } else {
                p.send('E', testing::error_fields("57P03", starting));
            }
        });
        EXPECT_EQ(wait_until_accepting(clock, server.port(), "vantrel", std::nullopt), c.waited);
        auto lines = c.lines;
        if (!lines.empty()) lines[0] = "pg: port " + std::to_string(server.port()) + lines[0];
        EXPECT_EQ(log.messages(), lines);
    }
}

TEST(FindPgBinDir, SearchOrder) {
    testing::BridgeLogCapture log("findbin");
    testing::TempFolder folder("vantrel-findbin");
    const fs::path root = folder.path();
    auto with_pg_ctl = [&](const fs::path& folder) {
        fs::create_directories(folder);
        std::ofstream(folder / "pg_ctl") << "";
        return folder;
    };
    const fs::path exe = root / "app";
    const std::string env_dir = with_pg_ctl(root / "env").string();
    EXPECT_EQ(find_pg_bin_dir_from(exe, std::nullopt), std::nullopt);
    EXPECT_EQ(find_pg_bin_dir_from(std::nullopt, env_dir), std::nullopt);
    EXPECT_TRUE(log.messages().empty());
    EXPECT_EQ(find_pg_bin_dir_from(exe, env_dir), env_dir);
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"pg: using QV_PG_BIN_DIR — dev fallback, NOT how a shipped app should resolve"}));
    fs::create_directories(exe / "resources" / "pg" / "bin");  // without pg_ctl it does not count
    auto pg_bin = with_pg_ctl(exe / "pg" / "bin");
    EXPECT_EQ(find_pg_bin_dir_from(exe, env_dir), pg_bin);
    auto resources = with_pg_ctl(exe / "resources" / "pg" / "bin");
    EXPECT_EQ(find_pg_bin_dir_from(exe, env_dir), resources);
    EXPECT_EQ(log.messages().size(), 1u);
}

TEST(RunTool, Outcomes) {
    auto sh = [](std::string script) { return run_tool("/bin/sh", {"-c", std::move(script)}); };
    EXPECT_EQ(sh("printf ' out \\n'; echo err >&2"), " out \n");
    EXPECT_EQ(sh("printf '\\n  it failed \\n\\n' >&2; exit 3"), std::unexpected("/bin/sh exited 3: it failed"s));
    EXPECT_EQ(sh("kill -9 $$"), std::unexpected("/bin/sh exited signal: 9 (SIGKILL): "s));
    EXPECT_EQ(run_tool("/nowhere/initdb", {}),
              std::unexpected("/nowhere/initdb: No such file or directory (os error 2)"s));
    EXPECT_EQ(run_tool("/bin/sh", {"-c", "sleep 10"}, {}, 1s),
              std::unexpected("/bin/sh did not finish within 1s — killed"s));
    setenv("VANTREL_RUN_TOOL_TEST", "inherited", 1);
    EXPECT_EQ(run_tool("/bin/sh", {"-c", "echo $VANTREL_RUN_TOOL_TEST $ADDED"}, {{{"ADDED", "added"}}, {}}),
              "inherited added\n");
    EXPECT_EQ(run_tool("/bin/sh", {"-c", "echo ${VANTREL_RUN_TOOL_TEST-unset}"}, {{}, {"VANTREL_RUN_TOOL_TEST"}}),
              "unset\n");
    unsetenv("VANTREL_RUN_TOOL_TEST");
}

TEST(ClusterTexts, ParsingAndAddresses) {
    EXPECT_EQ(parse_port_text(" 5432\r\n"), 5432);
    EXPECT_EQ(parse_port_text("+65535"), 65535);
    for (auto bad : {"65536", "", "54a2", "-1", "++1", "5 4"}) EXPECT_EQ(parse_port_text(bad), std::nullopt) << bad;
    EXPECT_EQ(parse_pid_file_text("  +42 \r\n/data\n"), 42u);
    EXPECT_EQ(parse_pid_file_text("4294967295"), 4294967295u);
    for (auto bad : {"4294967296\n", "\n42", "x\n", ""}) EXPECT_EQ(parse_pid_file_text(bad), std::nullopt) << bad;

    EXPECT_EQ(database_url(5432, "feedc0de"), "postgresql://vantrel:feedc0de@127.0.0.1:5432/vantrel");
    EXPECT_EQ(database_url(1, "a:b@c/d"), "postgresql://vantrel:a%3Ab%40c%2Fd@127.0.0.1:1/vantrel");
    EXPECT_EQ(database_url_for_display(5432), "postgresql://vantrel@127.0.0.1:5432/vantrel");
    EXPECT_EQ(database_url_without_password(database_url(5432, "feedc0de")), database_url_for_display(5432));
    EXPECT_EQ(database_url_without_password(database_url_for_display(7)), database_url_for_display(7));
    EXPECT_EQ(database_url_without_password("postgresql://u:p@h:1/d?x=a:b@c"), "postgresql://u@h:1/d?x=a:b@c");

    EXPECT_EQ(port_of_database_url(database_url(5432, "feedc0de")), 5432);
    EXPECT_EQ(port_of_database_url("postgresql://vantrel@127.0.0.1:+80/vantrel"), 80);
    EXPECT_EQ(port_of_database_url("postgresql://vantrel@127.0.0.1:/vantrel"), 0);
    EXPECT_EQ(port_of_database_url("postgresql://vantrel@127.0.0.1:70000/vantrel"), 0);
    EXPECT_EQ(port_of_database_url("no port"), 0);
}

}  // namespace
}  // namespace vantrel
