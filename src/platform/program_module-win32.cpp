#include "platform/program_module.h"

namespace vantrel {

// The Windows build links what it needs directly (the window is left out there): no module is
// ever looked for.
std::expected<void*, std::string> load_module_entry(std::string_view file_name, const char*) {
    return std::unexpected(std::string(file_name) + ": modules are not used on Windows");
}

}  // namespace vantrel
