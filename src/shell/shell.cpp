/*
 * Default parts of AppHandle: emit drops the event, spawn starts a named background thread, and
 * each folder joins a user root with the identifier.
 */
#include "shell/shell.h"

#include "platform/folders.h"
#include "program/background_thread.h"
#include "text/path_text.h"

namespace vantrel {

void AppHandle::emit(const std::string&, const nlohmann::json&) {}

std::expected<void, std::string> AppHandle::spawn(std::function<void()> task) {
    return start_background_thread("qv-app-task", std::move(task));
}

std::expected<std::filesystem::path, std::string> AppHandle::app_cache_dir() const {
    auto root = user_cache_root();
    if (!root) return std::unexpected("unknown path");
    // For example, root /r and identifier x give /r/x.
    return *root / path_from_utf8(identifier_);
}

std::expected<std::filesystem::path, std::string> AppHandle::app_data_dir() const {
    auto root = user_data_root();
    if (!root) return std::unexpected("unknown path");
    return *root / path_from_utf8(identifier_);
}

}  // namespace vantrel
