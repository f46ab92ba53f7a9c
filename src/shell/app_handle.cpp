#include "shell/app_handle.h"

#include <atomic>

namespace vantrel {

namespace {
std::atomic<std::shared_ptr<AppHandle>>& app_handle_cell() {
    static std::atomic<std::shared_ptr<AppHandle>> cell;
    return cell;
}
}  // namespace

bool publish_app_handle(std::shared_ptr<AppHandle> handle) {
    std::shared_ptr<AppHandle> empty;
    return app_handle_cell().compare_exchange_strong(empty, std::move(handle));
}

std::shared_ptr<AppHandle> published_app_handle() { return app_handle_cell().load(); }

}  // namespace vantrel
