#include "platform/folders.h"

#include "platform/env.h"

namespace vantrel {

std::optional<std::filesystem::path> local_app_data_root() {
    if (env_present("LOCALAPPDATA")) {
        auto value = env_text("LOCALAPPDATA");
        if (!value) return std::nullopt;
        return std::filesystem::path(*value);
    }
    // The XDG rules: a relative XDG_DATA_HOME is invalid and ignored.
    if (auto xdg = env_text("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
        return std::filesystem::path(*xdg);
    }
    if (auto home = env_text("HOME"); home && !home->empty()) {
        return std::filesystem::path(*home) / ".local" / "share";
    }
    return std::nullopt;
}

}  // namespace vantrel
