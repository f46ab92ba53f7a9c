/*
 * Brings up the bundled PostgreSQL cluster in the app's data folder and answers its connection
 * URL. ensure_cluster runs a fixed sequence: initialise pgdata when its version file is missing,
 * read the stored password, adopt a server already listening on the recorded port, or else clear a
 * dead pid file, start a server on a free loopback port, wait for the maintenance database, create
 * the product database if needed and wait until it accepts. Every step checks the shared
 * StopReason and gives up quietly once it is set. start_database also stores the port, or 0, on
 * the DbSupervision. Secrets reach the pg tools only through short-lived private files.
 */
#include "pg/cluster.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "log/bridge_log.h"
#include "text/hex.h"
#include "text/path_text.h"
#include "pg/cluster_files.h"
#include "pg/pg_programs.h"
#include "pg/postmaster.h"
#include "pg/server_log.h"
#include "pg/wire_probe.h"
#include "platform/file_system.h"
#include "platform/loopback_port.h"
#include "platform/os_error.h"
#include "platform/private_file.h"
#include "platform/random.h"
#include "platform/tcp_client.h"
#include "text/text_forms.h"

namespace vantrel {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A connection attempt to a loopback port is answered at once; the limit only guards against a
// stalled network stack.
constexpr milliseconds PORT_CHECK_LIMIT{2000};
// The one leftover file that initialisation may remove from pgdata without asking.
constexpr std::string_view LEFTOVER_LOCK = "qv_instance.lock";

// Only checks that a TCP connection opens; whether PostgreSQL answers is left to probe_postgres.
bool port_accepts(std::uint16_t port) {
    return TcpClient::connect("127.0.0.1", port, PORT_CHECK_LIMIT).has_value();
}

std::optional<std::string_view> as_view(const std::optional<std::string>& text) {
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

// An empty StopReason means no stop was ever asked for.
std::optional<std::string> stop_reason(const StopReason& stop) { return stop ? stop() : std::nullopt; }

// The stop as a tool run asks it.
std::function<bool()> stop_check(const StopReason& stop) {
    // No stop means the tool gets an empty check and runs until it finishes or hits its limit.
    if (!stop) return {};
    return [&stop] { return stop().has_value(); };
}

// Step one of initialisation: pgdata must be empty, absent, or hold only the lock file that
// older versions left there. Success says whether that lock file was removed.
std::expected<bool, std::string> check_pgdata_is_empty(const fs::path& pgdata) {
    // A missing pgdata counts as empty, because initdb creates it.
    auto entries = system_file_system().list_folder(pgdata);
    if (!entries) {
        if (is_not_found_error(entries.error())) return false;
        return std::unexpected("cannot read the data directory: " + os_error_text(entries.error()));
    }
    std::vector<std::string> names;
    for (const auto& entry : *entries) names.push_back(path_text(entry.name));
    if (names.empty()) return false;
    if (names.size() == 1 && names[0] == LEFTOVER_LOCK) {
        if (auto removed = system_file_system().remove_file(pgdata / LEFTOVER_LOCK); !removed)
            return std::unexpected(
                "an older Vantrel bridge may still hold its lock file there — close it and start Vantrel again (" +
                os_error_text(removed.error()) + ")");
        return true;
    }
    std::sort(names.begin(), names.end());
    std::string list;
    // The names are sorted before joining, so the message is the same however the folder lists
    // them. For example, entries b and a give "(a, b)".
    for (const auto& name : names) list += (list.empty() ? "" : ", ") + name;
    return std::unexpected("it holds no database but is not empty (" + list +
                           ") — nothing was deleted; move those files out and start Vantrel again");
}

// A file beside pgdata that lives only while a tool runs: created exclusively with mode 0600,
// removed when this object goes.
class TransientSecretFile {
public:
    // The 8-byte random hex suffix keeps two runs from picking the same name. If the random source
    // fails, nothing is created.
    static std::expected<TransientSecretFile, std::string> create(const fs::path& folder, std::string_view prefix,
                                                                  std::string_view content) {
        auto suffix = random_hex(8);
        if (!suffix) return std::unexpected(std::string("the system's random source failed"));
        fs::path path = folder / (std::string(prefix) + *suffix);
        if (auto created = create_private_file(path, content); !created)
            return std::unexpected("cannot write " + path_text(path) + ": " + os_error_text(created.error()));
        return TransientSecretFile(std::move(path));
    }
    // The moved-from object is emptied, so only one destructor removes the file.
    TransientSecretFile(TransientSecretFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    TransientSecretFile& operator=(TransientSecretFile&&) = delete;
    // Removal errors are ignored, since a destructor has no way to report them.
    ~TransientSecretFile() {
        if (!path_.empty()) (void)system_file_system().remove_file(path_);
    }
    const fs::path& path() const { return path_; }

private:
    explicit TransientSecretFile(fs::path path) : path_(std::move(path)) {}
    fs::path path_;
};

// Creates pgdata, a new password (kept in qv_pg_password) and the cluster.
std::expected<void, std::string> run_initdb(const fs::path& bin_dir, const ClusterFiles& files,
                                           const StopReason& stop) {
    // The folder is created before anything else so that initdb can write into it.
    if (auto made = system_file_system().create_folders(files.pgdata()); !made)
        return std::unexpected("create " + path_text(files.pgdata()) + ": " + os_error_text(made.error()));
    // The password file is the cluster's only record of the password. If it cannot be stored,
    // initdb is never run.
    auto password = new_db_password();
    if (!password) return std::unexpected(password.error());
    // Stored before the cluster exists, so that no cluster is ever made without its password.
    if (auto stored = replace_private_file(files.password(), *password); !stored)
        return std::unexpected("cannot write " + path_text(files.password()) + ": " + os_error_text(stored.error()));
    // The password file for initdb lives in app_dir beside pgdata, not inside it, because initdb
    // refuses a non-empty directory. It is removed when password_file goes out of scope at the end
    // of this function.
    auto password_file = TransientSecretFile::create(files.app_dir, ".qv_initdb_pw-", *password + "\n");
    if (!password_file) return std::unexpected(password_file.error());
    auto ran = run_tool(pg_program(bin_dir, "initdb"),
                        {"-D", path_bytes(files.pgdata()), "-U", std::string(DB_ROLE), "--encoding=UTF8",
                         "--locale-provider=icu", "--icu-locale=en-US", "--lc-collate=C", "--lc-ctype=C",
                         "--auth-local=scram-sha-256", "--auth-host=scram-sha-256",
                         "--pwfile=" + path_bytes(password_file->path())},
                        {}, RUN_TOOL_LIMIT, stop_check(stop));
    if (!ran) return std::unexpected(ran.error());
    return {};
}

// Stopped, initdb removes what it made (on POSIX), so that the next start initialises afresh.
bool initialise(const fs::path& bin_dir, const ClusterFiles& files, const StopReason& stop) {
    // Runs only when the version file is missing (see ensure_cluster). A failure is logged here
    // and the caller only learns false.
    const std::string pgdata = path_text(files.pgdata());
    auto empty = check_pgdata_is_empty(files.pgdata());
    if (!empty) {
        bridge_log("pg: cannot initialise " + pgdata + ": " + empty.error());
        return false;
    }
    // true means the leftover lock file was removed, which is worth a log line. false means pgdata
    // was empty or absent.
    if (*empty)
        bridge_log("pg: removed a leftover qv_instance.lock from " + pgdata +
                   " (bridges 0.9.162-0.9.180 wrote it there, and initdb refuses a non-empty directory)");
    bridge_log("pg: initialising cluster at " + pgdata);
    if (auto made = run_initdb(bin_dir, files, stop); !made) {
        // A failure caused by the stop is left for the caller's stopped() to report, so it is not
        // logged twice.
        if (!stop_reason(stop)) bridge_log("pg: initdb failed: " + made.error());
        return false;
    }
    return true;
}

// Adopts only a server that is on the port written after the last start, accepts TCP, and lets
// DB_NAME log in with the stored password. Any other case answers nullopt, so a fresh start is
// tried.
std::optional<std::string> try_adopt(ClockAndThreads& clock, const ClusterFiles& files, const std::string& password,
                                     const StopReason& stop) {
    auto text = read_whole_file(files.port_file());
    if (!text) return std::nullopt;
    auto port = parse_port_text(*text);
    if (!port || !port_accepts(*port)) return std::nullopt;
    const std::string address = "127.0.0.1:" + std::to_string(*port);
    auto waited = wait_until_accepting(clock, *port, DB_NAME, password, stop);
    if (!waited) {
        // When stopped, it returns without a log line; the caller reports the stop once.
        if (stop_reason(stop)) return std::nullopt;
        bridge_log("pg: a server is listening on " + address + " but never accepted a connection (" + waited.error() +
                   ") — NOT adopting it; falling through to the recovery path");
        return std::nullopt;
    }
    bridge_log("pg: already running on " + address + " — adopting (accepting after " + seconds_one_decimal(*waited) +
               "s)");
    return database_url(*port, password);
}

// The pid file is removed only when its pid is dead. A live pid is left alone, and the start that
// follows may then fail on it.
void clear_stale_pid_file(const ClusterFiles& files, DbEnv& env) {
    auto text = read_whole_file(files.pid_file());
    if (!text) return;
    auto pid = parse_pid_file_text(*text);
    if (!pid) return;
    if (env.pid_alive(*pid)) {
        bridge_log("pg: cluster not answering but pid " + std::to_string(*pid) + " is ALIVE — leaving postmaster.pid alone");
        return;
    }
    bridge_log("pg: cluster is down and postmaster.pid names dead pid " + std::to_string(*pid) +
               " — clearing it and restarting");
    (void)system_file_system().remove_file(files.pid_file());  // postgres itself reports a lock file it cannot use
}

// Starts the server, waits for its port and hands it to its watch. A server that is stopped
// before its port opened is killed here: no watch knows of it yet.
std::expected<void, std::string> start_server(DbSupervision& supervision, const fs::path& bin_dir,
                                              const ClusterFiles& files, std::uint16_t port, const StopReason& stop) {
    if (auto why = stop_reason(stop)) return std::unexpected(*why);
    // The log size is taken before the spawn, so the watch reads only the lines written by this
    // server.
    const std::uint64_t log_offset = server_log_size(files.log());
    auto child = spawn_postmaster(bin_dir, files, port);
    if (!child) return std::unexpected(child.error());
    ClockAndThreads& clock = supervision.env().clock();
    const auto deadline = clock.now() + PORT_OPEN_LIMIT;
    // Polling starts at FIRST_POLL and doubles after each try up to PORT_OPEN_POLL, so a fast
    // start is caught early without busy waiting later.
    milliseconds poll = FIRST_POLL;
    for (;;) {
        if (auto why = stop_reason(stop)) {
            // Killed and reaped here because no watch owns the child yet.
            child->kill(KILL_SIGNAL);
            child->wait();
            return std::unexpected(*why);
        }
        if (clock.now() > deadline) {
            child->kill(KILL_SIGNAL);
            child->wait();
            return std::unexpected("postmaster did not accept connections within 60s — killed");
        }
        // The port is checked before try_wait, so a server that is already accepting is kept even
        // if it would exit on the next poll.
        if (port_accepts(port)) break;
        if (child->try_wait())
            return std::unexpected("postmaster exited during startup — see " + std::string(ClusterFiles::LOG_NAME));
        clock.sleep_for(poll);
        poll = std::min(poll * 2, PORT_OPEN_POLL);
    }
    // From here on the watch owns the child.
    return supervision.start_watch(std::move(*child), bin_dir, files, port, log_offset);
}

std::expected<void, std::string> create_product_database(const fs::path& bin_dir, const ClusterFiles& files,
                                                          std::uint16_t port, const std::string& password,
                                                          const StopReason& stop) {
    // libpq reads a password file only when nobody else can read it; so the password appears
    // neither on a command line nor in the environment.
    std::string escaped;
    // Colons and backslashes are escaped as the password file format needs. For example, a:b\c
    // becomes a\:b\\c.
    for (char c : password) {
        if (c == ':' || c == '\\') escaped += '\\';
        escaped += c;
    }
    auto pass_file = TransientSecretFile::create(
        files.app_dir, ".qv_pgpass-",
        "127.0.0.1:" + std::to_string(port) + ":*:" + std::string(DB_ROLE) + ":" + escaped + "\n");
    if (!pass_file) return std::unexpected(pass_file.error());
    // The tool finds the password through PGPASSFILE.
    auto made = run_tool(pg_program(bin_dir, "createdb"),
                         {"-h", "127.0.0.1", "-p", std::to_string(port), "-U", std::string(DB_ROLE), std::string(DB_NAME)},
                         ToolEnvironment{{{"PGPASSFILE", path_bytes(pass_file->path())}}, {"PGPASSWORD"}},
                         RUN_TOOL_LIMIT, stop_check(stop));
    if (!made) return std::unexpected(made.error());
    return {};
}

}  // namespace

std::string database_url(std::uint16_t port, std::string_view password) {
    // The password is percent-encoded so its characters cannot break the URL's user info part.
    const std::string encoded = percent_encode(password);
    return "postgresql://" + std::string(DB_ROLE) + ":" + encoded + "@127.0.0.1:" + std::to_string(port) + "/" +
           std::string(DB_NAME);
}

// The same URL shape without a password, for showing to people.
std::string database_url_for_display(std::uint16_t port) {
    return "postgresql://" + std::string(DB_ROLE) + "@127.0.0.1:" + std::to_string(port) + "/" + std::string(DB_NAME);
}

std::string database_url_without_password(std::string_view url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::string(url);
    auto authority_start = scheme_end + 3;
    auto authority_end = url.find_first_of("/?#", authority_start);
    if (authority_end == std::string_view::npos) authority_end = url.size();
    auto at = url.rfind('@', authority_end - 1);
    if (at == std::string_view::npos || at < authority_start) return std::string(url);
    auto colon = url.find(':', authority_start);
    if (colon == std::string_view::npos || colon > at) return std::string(url);
    return std::string(url.substr(0, colon)) + std::string(url.substr(at));
}

std::uint16_t port_of_database_url(std::string_view url) {
    auto colon = url.rfind(':');
    if (colon == std::string_view::npos) return 0;
    auto rest = url.substr(colon + 1);
    auto port = parse_unsigned_decimal(rest.substr(0, rest.find('/')), 65535);
    return port ? static_cast<std::uint16_t>(*port) : 0;
}

std::expected<milliseconds, std::string> wait_until_accepting(ClockAndThreads& clock, std::uint16_t port,
                                                              std::string_view database,
                                                              std::optional<std::string_view> password,
                                                              const StopReason& stop) {
    const auto start = clock.now();
    milliseconds poll = FIRST_POLL;
    std::string last_error;
    // Set once the "not yet accepting" line has been logged, so it is logged once and the later
    // success is logged too.
    bool not_yet_said = false;
    for (;;) {
        if (auto why = stop_reason(stop)) return std::unexpected(*why);
        auto outcome = probe_postgres(port, database, password, {}, clock);
        if (outcome.kind == ProbeOutcome::Kind::Accepting) {
            const auto waited = clock.now() - start;
            if (not_yet_said)
                bridge_log("pg: cluster finished starting up and accepted a connection after " +
                           seconds_one_decimal(waited) + "s");
            return std::chrono::duration_cast<milliseconds>(waited);
        }
        // The line is logged only for a server that is listening but refusing, and only after
        // NOT_YET_SAID_AFTER. Other probe failures wait silently.
        if (outcome.kind == ProbeOutcome::Kind::NotYetAccepting && !not_yet_said &&
            clock.now() - start >= NOT_YET_SAID_AFTER) {
            not_yet_said = true;
            bridge_log("pg: port " + std::to_string(port) + " is listening but the server is NOT accepting connections yet (" +
                       outcome.text + ") — waiting up to " + std::to_string(READY_LIMIT.count()) +
                       "s before starting the backend");
        }
        last_error = outcome.text;
        const auto waited = clock.now() - start;
        // The elapsed time is floored to whole seconds before the comparison, while the message
        // rounds it. So a run just under the limit in whole seconds keeps polling.
        if (std::chrono::floor<std::chrono::seconds>(waited) >= READY_LIMIT) {
            auto whole = std::llround(std::chrono::duration<double>(waited).count());
            return std::unexpected("not accepting connections after " + std::to_string(whole) + "s: " + last_error);
        }
        clock.sleep_for(poll);
        poll = std::min(poll * 2, READY_POLL);
    }
}

std::expected<milliseconds, std::string> wait_until_accepting(ClockAndThreads& clock, std::uint16_t port,
                                                              std::string_view database, const StopReason& stop) {
    // Passes nullopt when no password is stored.
    return wait_until_accepting(clock, port, database, as_view(stored_db_password()), stop);
}

std::optional<std::string> ensure_cluster(DbSupervision& supervision, const StopReason& stop) {
    DbEnv& env = supervision.env();
    ClockAndThreads& clock = env.clock();
    auto bin_dir = env.pg_bin_dir();
    if (!bin_dir) {
        bridge_log(
            "pg: no bundled PostgreSQL found beside the executable — the installer should have placed resources/pg. "
            "The local tier will report an unavailable DB.");
        return std::nullopt;
    }
    auto app_dir = env.data_dir();
    if (!app_dir) return std::nullopt;
    const ClusterFiles files{*app_dir};
    const std::string log_path = path_text(files.log());
    // After a step that failed or gave up: whether that was the stop, said once.
    auto stopped = [&stop] {
        auto why = stop_reason(stop);
        if (why) bridge_log("pg: the bring-up of the database stops here: " + *why);
        return why.has_value();
    };
    if (stopped()) return std::nullopt;

    // An existing version file means the cluster exists, so initialisation is skipped. Otherwise a
    // failed initialise ends the bring-up.
    if (!system_file_system().status(files.version_file()) && !initialise(*bin_dir, files, stop)) {
        (void)stopped();
        return std::nullopt;
    }

    auto password = read_db_password(files.password());
    // A cluster without its password is neither adopted nor started, because no login would
    // succeed.
    if (!password) {
        bridge_log("pg: the cluster at " + path_text(files.pgdata()) + " has no usable password file " +
                   path_text(files.password()) + " (" + password.error() +
                   ") — it is neither adopted nor started; move pgdata aside and start Vantrel again to have a new "
                   "cluster made");
        return std::nullopt;
    }

    // The other lines name the log by its file name only.
    if (supervision.first_mention_of_log()) bridge_log("pg: server log at " + log_path);
    // An adopted server skips the start and wait steps entirely.
    if (auto adopted = try_adopt(clock, files, *password, stop)) return adopted;
    if (stopped()) return std::nullopt;
    clear_stale_pid_file(files, env);

    auto port = pick_free_loopback_port();
    if (!port) return std::nullopt;
    const std::string address = "127.0.0.1:" + std::to_string(*port);
    if (auto started = start_server(supervision, *bin_dir, files, *port, stop); !started) {
        if (stopped()) return std::nullopt;
        bridge_log("pg: start failed: " + started.error() + " (see " + log_path + ")");
        return std::nullopt;
    }
    (void)replace_private_file(files.port_file(), std::to_string(*port));  // only adoption reads it
    const auto server_started = clock.now();

    // The maintenance database is waited on first, because the product database may not exist yet.
    if (auto first = wait_until_accepting(clock, *port, MAINTENANCE_DB, *password, stop); !first) {
        if (stopped()) return std::nullopt;
        bridge_log("pg: the server started but never accepted a connection — " + first.error() + ". See " + log_path +
                   ". The local database is unavailable; the backend will report it and say why.");
        return std::nullopt;
    }
    // createdb runs only when DB_NAME does not accept. Its failure is logged and the bring-up
    // continues, leaving the wait below to decide.
    if (probe_postgres(*port, DB_NAME, *password, {}, clock).kind != ProbeOutcome::Kind::Accepting) {
        if (auto made = create_product_database(*bin_dir, files, *port, *password, stop); !made && !stop_reason(stop))
            bridge_log("pg: createdb " + std::string(DB_NAME) + " failed (continuing, may already exist): " +
                       made.error());
    }
    // This wait decides whether the product database is usable, whatever createdb did.
    if (auto ready = wait_until_accepting(clock, *port, DB_NAME, *password, stop); !ready) {
        if (stopped()) return std::nullopt;
        bridge_log("pg: database " + std::string(DB_NAME) + " is not usable on " + address + " — " + ready.error() +
                   ". See " + log_path + ".");
        return std::nullopt;
    }
    bridge_log("pg: ready on " + address + " — accepted a connection and answered a query (" +
               seconds_one_decimal(clock.now() - server_started) + "s after the server started)");
    return database_url(*port, *password);
}

std::optional<std::string> ensure_cluster(const StopReason& stop) { return ensure_cluster(db_supervision(), stop); }

std::optional<std::string> start_database(DbSupervision& supervision, const StopReason& stop) {
    auto url = ensure_cluster(supervision, stop);
    // When no URL is answered, 0 is stored, so the supervision never keeps a port from an earlier
    // run.
    supervision.store_port(url ? port_of_database_url(*url) : 0);
    return url;
}

std::optional<std::string> start_database(const StopReason& stop) { return start_database(db_supervision(), stop); }

}  // namespace vantrel
