/*
 * Numbers jobs and turns the fault that ended one into its logged panic line and its failure text.
 */
#include "program/job.h"

#include <atomic>
#include <exception>

#include "log/bridge_log.h"
#include "log/panic.h"
#include "text/text_forms.h"

namespace vantrel::job_detail {

std::uint64_t next_job_number() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1);
}

std::string job_failure(std::uint64_t number) {
    bridge_log("PANIC: " + current_fault_description());
    std::string text = "task " + std::to_string(number) + " panicked";
    try {
        // Rethrows the fault in hand to test its type: a std::exception adds its message, any
        // other fault leaves the bare text.
        throw;
    } catch (const std::exception& e) {
        text += " with message " + debug_quoted(e.what());
    } catch (...) {
    }
    return text;
}

}  // namespace vantrel::job_detail
