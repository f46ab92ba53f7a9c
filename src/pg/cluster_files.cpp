#include "pg/cluster_files.h"

#include "platform/os_error.h"
#include "platform/private_file.h"
#include "platform/random.h"
#include "program/app_data_dir.h"
#include "text/white_space.h"

namespace vantrel {

namespace {

constexpr std::size_t PASSWORD_FILE_LIMIT = 4096;

}  // namespace

std::optional<std::filesystem::path> pg_log_path() {
    auto dir = app_data_dir();
    if (!dir) return std::nullopt;
    return ClusterFiles{*dir}.log();
}

std::expected<std::string, std::string> new_db_password() {
    auto text = random_hex(32);
    if (!text) return std::unexpected("the system's random source failed");
    return std::move(*text);
}

std::expected<std::string, std::string> read_db_password(const std::filesystem::path& file) {
    auto text = read_private_file(file, PASSWORD_FILE_LIMIT);
    if (!text) return std::unexpected(os_error_text(text.error()));
    auto password = trim_white(*text);
    if (password.empty()) return std::unexpected("it is empty");
    for (char c : password)
        if (c < 0x21 || c > 0x7e) return std::unexpected("it holds more than one word of visible ASCII");
    return std::string(password);
}

std::optional<std::string> stored_db_password() {
    auto dir = app_data_dir();
    if (!dir) return std::nullopt;
    auto password = read_db_password(ClusterFiles{*dir}.password());
    if (!password) return std::nullopt;
    return *password;
}

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text, std::uint64_t max) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > max) return std::nullopt;
    }
    return value;
}

std::optional<std::uint16_t> parse_port_text(std::string_view text) {
    auto value = parse_unsigned_decimal(trim_white(text), 65535);
    if (!value) return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

std::optional<std::uint32_t> parse_pid_file_text(std::string_view text) {
    auto line = text.substr(0, text.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto value = parse_unsigned_decimal(trim_white(line), 0xffff'ffffu);
    if (!value) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

}  // namespace vantrel
