// The body of the window command `write_file`: a script in the window writes a text file into a
// granted folder under the same token and grant checks as POST /v1/fs/write, without a bridge
// request. Runs synchronously on the caller's thread; the grant store's lock is held only for
// the grant check, never during the write.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vantrel {

// The written path as text, or the error text for the window.
std::expected<std::string, std::string> write_file_command(std::string_view token, std::string_view grant,
                                                           std::string_view path, std::string_view contents);

}  // namespace vantrel
