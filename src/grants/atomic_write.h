// The one writer of files in granted folders: a temporary sibling, flushed, renamed over the
// target (and an in-place write when the rename fails). It neither checks nor resolves paths.
// Failures are IoFailure values; the bridge turns them into replies.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/file_system.h"

namespace vantrel {

// An I/O failure: an operating-system error code, or a fixed text when there is none
// ("stream did not contain valid UTF-8", "failed to write whole buffer").
struct IoFailure {
    int os_code = 0;         // 0 when the failure carries no system error code
    std::string fixed_text;  // used when os_code is 0

    std::string description() const;  // "{message} (os error {code})" or the fixed text
};

// The failure for a system error code of the file system (platform/file_system.h), the write
// that made no progress included.
IoFailure io_failure(int code);

std::expected<void, IoFailure> write_file_atomic(const std::filesystem::path& target, std::string_view content,
                                                 FileSystem& files = system_file_system());

}  // namespace vantrel
