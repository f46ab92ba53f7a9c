#include "shell/app_handle.h"

#include <atomic>

namespace vantrel {

namespace {
// app_handle_cell: written once by the shell's setup step, read by the folder picker and the
// local tier's give-up flow.
std::atomic<std::shared_ptr<AppHandle>>& app_handle_cell() {
    static std::atomic<std::shared_ptr<AppHandle>> cell;
    return cell;
}
}  // namespace

bool set_app_handle(std::shared_ptr<AppHandle> handle) {
    if (!handle) return false;
    std::shared_ptr<AppHandle> empty;
    return app_handle_cell().compare_exchange_strong(empty, std::move(handle));
}

std::shared_ptr<AppHandle> app_handle() { return app_handle_cell().load(); }

}  // namespace vantrel
