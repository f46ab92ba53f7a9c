// Tests only: a real PostgreSQL server with password authentication for the role "vantrel", in
// a private folder, on a free loopback port. PostgreSQL refuses to run as root, so when the
// tests run as root the server runs as the system user vantrel-pgtest (created when missing,
// the creation serialised between test processes by a lock file). Stopped and removed when the
// object goes. Skipped (an error text) where PostgreSQL 15 is not installed.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pg/wire_probe.h"
#include "platform/loopback_port.h"
#include "platform/process.h"

#ifndef VANTREL_TEST_PG_BIN_DIR
#define VANTREL_TEST_PG_BIN_DIR "/usr/lib/postgresql/15/bin"
#endif

namespace vantrel::testing {

inline constexpr const char* PG_TEST_USER = "vantrel-pgtest";

// The command prefix that runs a program as the unprivileged test user (empty when not root),
// or the reason there is none.
inline std::expected<std::vector<std::string>, std::string> as_pg_test_user() {
    if (::geteuid() != 0) return std::vector<std::string>{};
    auto made = run_process(
        ProcessSpec{{"flock", "/tmp/vantrel-pg-test-user.lock", "sh", "-c",
                     std::string("id -u ") + PG_TEST_USER + " >/dev/null 2>&1 || useradd --system --no-create-home "
                                                            "--shell /usr/sbin/nologin " + PG_TEST_USER}},
        std::chrono::seconds(60));
    if (!made || made->exit_code != 0)
        return std::unexpected("cannot create the test user " + std::string(PG_TEST_USER) + ": " +
                               (made ? made->err : made.error()));
    return std::vector<std::string>{"setpriv", std::string("--reuid=") + PG_TEST_USER,
                                    std::string("--regid=") + PG_TEST_USER, "--init-groups"};
}

// A new empty folder in the temporary folder that the test user owns.
inline std::expected<std::filesystem::path, std::string> pg_test_user_folder(std::string_view prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) return std::unexpected("mkdtemp failed");
    std::filesystem::path folder(pattern);
    if (::geteuid() == 0) {
        auto owned = run_process(ProcessSpec{{"chown", std::string(PG_TEST_USER) + ":", folder.string()}}, std::nullopt);
        if (!owned || owned->exit_code != 0) return std::unexpected("chown failed");
    }
    return folder;
}

class PgTestServer {
public:
    static std::expected<std::unique_ptr<PgTestServer>, std::string> start(std::string_view name) {
        const std::filesystem::path bin(VANTREL_TEST_PG_BIN_DIR);
        if (!std::filesystem::exists(bin / "postgres")) return std::unexpected("PostgreSQL 15 is not installed");
        auto prefix = as_pg_test_user();
        if (!prefix) return std::unexpected(prefix.error());
        auto folder = pg_test_user_folder("vantrel-pgserver-" + std::string(name));
        if (!folder) return std::unexpected(folder.error());
        std::unique_ptr<PgTestServer> server(new PgTestServer(*folder));

        auto as_user = [&](std::vector<std::string> argv) {
            argv.insert(argv.begin(), prefix->begin(), prefix->end());
            return ProcessSpec{std::move(argv)};
        };
        auto pwfile = *folder / "pw";
        std::ofstream(pwfile) << server->password_ << "\n";
        if (::geteuid() == 0) run_process(ProcessSpec{{"chown", std::string(PG_TEST_USER) + ":", pwfile.string()}}, std::nullopt);
        auto init = run_process(as_user({(bin / "initdb").string(), "-D", (*folder / "pgdata").string(), "-U",
                                         "vantrel", "--auth-local=scram-sha-256", "--auth-host=scram-sha-256",
                                         "--pwfile=" + pwfile.string(), "--no-sync", "-E", "UTF8"}),
                                std::chrono::seconds(120));
        if (!init || init->exit_code != 0) return std::unexpected("initdb failed: " + (init ? init->err : init.error()));
        auto port = pick_free_loopback_port();
        if (!port) return std::unexpected(port.error());
        server->port_ = *port;
        auto child = start_process(
            as_user({(bin / "postgres").string(), "-D", (*folder / "pgdata").string(), "-p", std::to_string(*port),
                     "-c", "listen_addresses=127.0.0.1", "-c", "unix_socket_directories=", "-c", "fsync=off"}),
            StreamTarget::append_to(*folder / "server.log"), StreamTarget::append_to(*folder / "server.log"));
        if (!child) return std::unexpected("postgres did not start: " + child.error());
        server->child_ = std::make_unique<ChildProcess>(std::move(*child));
        // Ready once a probe gets past "the database system is starting up".
        for (int i = 0; i < 600; ++i) {
            if (probe_postgres(*port, "postgres", server->password_).kind == ProbeOutcome::Kind::Accepting)
                return server;
            if (server->child_->try_wait()) return std::unexpected("postgres exited at once; see " + (*folder / "server.log").string());
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return std::unexpected("postgres did not accept connections; see " + (*folder / "server.log").string());
    }

    ~PgTestServer() {
        if (child_) {
            child_->kill(SIGQUIT);  // immediate shutdown: nothing here needs to be kept
            child_->wait();
        }
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }

    std::uint16_t port() const { return port_; }
    const std::string& password() const { return password_; }
    const std::filesystem::path& folder() const { return folder_; }

private:
    explicit PgTestServer(std::filesystem::path folder) : folder_(std::move(folder)) {}

    std::filesystem::path folder_;
    std::string password_ = "test-password-0123456789";
    std::uint16_t port_ = 0;
    std::unique_ptr<ChildProcess> child_;
};

}  // namespace vantrel::testing
