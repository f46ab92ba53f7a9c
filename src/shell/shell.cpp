#include "shell/shell.h"

#include <thread>

#include "platform/folders.h"
#include "text/path_text.h"

namespace vantrel {

void AppHandle::emit(const std::string&, const nlohmann::json&) {}

void AppHandle::spawn(std::function<void()> task) { std::thread(std::move(task)).detach(); }

std::expected<std::filesystem::path, std::string> AppHandle::app_cache_dir() const {
    auto root = user_cache_root();
    if (!root) return std::unexpected("unknown path");
    return *root / path_from_utf8(identifier_);
}

std::expected<std::filesystem::path, std::string> AppHandle::app_data_dir() const {
    auto root = user_data_root();
    if (!root) return std::unexpected("unknown path");
    return *root / path_from_utf8(identifier_);
}

}  // namespace vantrel
