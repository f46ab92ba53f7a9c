#include "platform/program_module.h"

#include <dlfcn.h>

#include "platform/process_info.h"

namespace vantrel {

std::expected<void*, std::string> load_module_entry(std::string_view file_name, const char* entry) {
    auto executable = current_executable_path();
    if (!executable) return std::unexpected(std::string(file_name) + ": the program's own folder is unknown");
    const std::filesystem::path path = executable->parent_path() / file_name;
    // Every symbol bound now: a module that does not fit this program fails here, with the
    // missing name, rather than at its first use. Local: its libraries' names stay its own.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        const char* reason = ::dlerror();
        return std::unexpected(reason ? std::string(reason) : path.native() + ": cannot be loaded");
    }
    void* address = ::dlsym(module, entry);
    if (!address) {
        const char* reason = ::dlerror();
        return std::unexpected(reason ? std::string(reason) : path.native() + ": no " + entry);
    }
    return address;
}

}  // namespace vantrel
