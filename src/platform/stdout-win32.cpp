/*
 * Standard output on Windows is only written: it is never taken for a file, and redirecting it
 * fails with ERROR_NOT_SUPPORTED.
 */
#include "platform/stdout.h"

#include <windows.h>

#include "platform/win32_support.h"

namespace vantrel {

void write_stdout(std::string_view text) { write_standard_handle(STD_OUTPUT_HANDLE, text); }

std::optional<std::uint64_t> stdout_file_size() { return std::nullopt; }

bool stdout_is_file_at(const std::filesystem::path&) { return false; }

std::expected<void, int> redirect_output_to(const std::filesystem::path&) {
    return std::unexpected(static_cast<int>(ERROR_NOT_SUPPORTED));
}

}  // namespace vantrel
