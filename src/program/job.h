// Jobs: blocking work whose fault (an exception that escapes it) fails the job instead of ending
// the process, as the bridge's local-tier routes need. The failure text is "task {n} panicked
// with message {message in its debug form}", or "task {n} panicked" for a fault without a
// message; the fault is also logged as "PANIC: " and its panic text, as the panic hook logs one.
// Jobs are numbered from 1 in the order they start. Safe on any thread; the work runs on the
// caller's thread, which must be one that may block.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace vantrel {

namespace job_detail {
std::uint64_t next_job_number();
// Call only inside a catch block: logs the fault and gives the job's failure text.
std::string job_failure(std::uint64_t number);
}  // namespace job_detail

template <class Work>
auto run_job(Work&& work) -> std::expected<decltype(std::forward<Work>(work)()), std::string> {
    const auto number = job_detail::next_job_number();
    try {
        return std::forward<Work>(work)();
    } catch (...) {
        return std::unexpected(job_detail::job_failure(number));
    }
}

}  // namespace vantrel
