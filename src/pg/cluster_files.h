// The database cluster's place in the per-user data folder and the small texts kept there:
//   Vantrel/pgdata                 the cluster (PostgreSQL's own files)
//   Vantrel/pgdata/qv_pg.log       the server's output, appended across runs
//   Vantrel/pgdata/qv_port         the port of the server this program last started
//   Vantrel/pgdata/postmaster.pid  PostgreSQL's lock file; its first line is the server's pid
//   Vantrel/qv_pg_password         the password of the role "vantrel" (mode 0600)
// Pure path and text work plus reads of these files; safe on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel {

// The role of every connection and tool, and the product's database.
inline constexpr std::string_view DB_ROLE = "vantrel";
inline constexpr std::string_view DB_NAME = "vantrel";
// PostgreSQL's maintenance database, there before the product's database is created.
inline constexpr std::string_view MAINTENANCE_DB = "postgres";

struct ClusterFiles {
    // The server log's name, as the texts for people name it.
    static constexpr std::string_view LOG_NAME = "qv_pg.log";

    std::filesystem::path app_dir;  // the per-user data folder

    std::filesystem::path pgdata() const { return app_dir / "pgdata"; }
    std::filesystem::path password() const { return app_dir / "qv_pg_password"; }
    std::filesystem::path log() const { return pgdata() / LOG_NAME; }
    std::filesystem::path port_file() const { return pgdata() / "qv_port"; }
    std::filesystem::path pid_file() const { return pgdata() / "postmaster.pid"; }
    std::filesystem::path version_file() const { return pgdata() / "PG_VERSION"; }
};

// qv_pg.log of the cluster in the per-user data folder; absent without such a folder.
std::optional<std::filesystem::path> pg_log_path();

// A new password from the system's random source: 64 lower-case hexadecimal digits (256 bits),
// so it needs no quoting in a URL, a password file or SASLprep.
std::expected<std::string, std::string> new_db_password();

// The stored password: the file's text without surrounding white space, which must be visible
// ASCII. The error says why it cannot be used.
std::expected<std::string, std::string> read_db_password(const std::filesystem::path& file);

// The stored password of the cluster in the per-user data folder, when there is one.
std::optional<std::string> stored_db_password();

// qv_port's text: decimal digits (an optional leading "+") within surrounding white space, at
// most 65535.
std::optional<std::uint16_t> parse_port_text(std::string_view text);

// postmaster.pid's first line (up to a line feed, a carriage return before it dropped), without
// surrounding white space: an unsigned 32-bit decimal number with an optional leading "+".
std::optional<std::uint32_t> parse_pid_file_text(std::string_view text);

// A decimal number of at most `max`: an optional "+", then one or more digits, nothing else.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text, std::uint64_t max);

}  // namespace vantrel
