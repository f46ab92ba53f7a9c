#include "pg/server_log.h"

#include <algorithm>
#include <string_view>

#include "platform/file_system.h"
#include "text/text_forms.h"
#include "text/utf8.h"

namespace vantrel {

namespace {

constexpr std::uint64_t READ_LIMIT = 65'536;
constexpr std::size_t MESSAGE_CHARS = 400;

// PostgreSQL's message; the same text in every server version since 9.x. Translated server
// messages are not recognised: the start is then counted as a failed one, as before.
constexpr std::string_view SHARED_MEMORY_IN_USE = "pre-existing shared memory block";

// How PostgreSQL refuses a connection while it starts, recovers or stops: each probe of a
// server that is not ready leaves such a line.
constexpr std::string_view REFUSED_WHILE_NOT_READY = "the database system is ";

// The bytes written after `from`, at most the last READ_LIMIT of them. A log that shrank (cut by
// hand) is read from its start.
std::string read_since(const std::filesystem::path& log, std::uint64_t from) {
    auto file = system_file_system().open_regular(log);
    if (!file) return {};
    auto size = file->size();
    if (!size) return {};
    if (from > *size) from = 0;
    const std::uint64_t start = std::max(from, *size > READ_LIMIT ? *size - READ_LIMIT : 0);
    std::string bytes(static_cast<std::size_t>(*size - start), '\0');
    auto read = file->read_at(start, bytes);
    if (!read) return {};
    bytes.resize(*read);
    return bytes;
}

}  // namespace

std::uint64_t server_log_size(const std::filesystem::path& log) {
    auto status = system_file_system().status(log);
    return status ? status->size : 0;
}

std::optional<std::string> last_fatal_line(const std::filesystem::path& log, std::uint64_t from) {
    const std::string text = read_since(log, from);
    std::string_view rest(text);
    std::optional<std::string> found;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        for (std::string_view severity : {"PANIC:", "FATAL:"}) {
            auto at = line.find(severity);
            if (at == std::string_view::npos) continue;
            auto message = line.substr(at + severity.size());
            message.remove_prefix(std::min(message.find_first_not_of(" \t"), message.size()));
            while (!message.empty() && (message.back() == '\r' || message.back() == ' ')) message.remove_suffix(1);
            if (message.starts_with(REFUSED_WHILE_NOT_READY)) break;
            found = first_chars(utf8_lossy(std::string(severity) + " " + std::string(message)), MESSAGE_CHARS);
            break;
        }
    }
    return found;
}

bool old_shared_memory_in_use(const std::filesystem::path& log, std::uint64_t from) {
    return read_since(log, from).find(SHARED_MEMORY_IN_USE) != std::string::npos;
}

}  // namespace vantrel
