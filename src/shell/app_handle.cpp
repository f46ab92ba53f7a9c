/*
 * Keeps the shell's application handle in one function-local set-once cell, made on first use,
 * that publishing and reading share.
 */
#include "shell/app_handle.h"

#include "program/set_once_cell.h"

namespace vantrel {

namespace {
SetOnceCell<AppHandle>& app_handle_cell() {
    static SetOnceCell<AppHandle> cell;
    return cell;
}
}  // namespace

bool publish_app_handle(std::shared_ptr<AppHandle> handle) { return app_handle_cell().set(std::move(handle)); }

std::shared_ptr<AppHandle> published_app_handle() { return app_handle_cell().get(); }

}  // namespace vantrel
