/*
 * Runs work so that an exception leaving it becomes a "PANIC:" log line and is not passed on.
 * start_background_thread runs work wrapped this way on a named, detached thread.
 */
#include "program/background_thread.h"

#include "log/bridge_log.h"
#include "log/panic.h"
#include "platform/thread.h"

namespace vantrel {

bool run_as_background_work(const std::function<void()>& work) {
    try {
        work();
        return true;
    } catch (...) {
        bridge_log("PANIC: " + current_fault_description());
        return false;
    }
}

std::expected<void, std::string> start_background_thread(const std::string& name, std::function<void()> work) {
    // The wrapper catches every exception, so none reaches start_named_thread, where one would end
    // the process.
    return start_named_thread(name, [work = std::move(work)] { (void)run_as_background_work(work); });
}

}  // namespace vantrel
