#include "platform/child_keeper.h"

#include <windows.h>

#include <atomic>

#include "platform/os_error.h"
#include "platform/win32_support.h"

namespace vantrel {

namespace {

// The job that the kept children belong to; null while there is none. Set once, by
// start_child_keeper, and never closed: the system closes it as the program ends, however it
// ends, which ends the job's processes.
std::atomic<HANDLE> keeper_job{nullptr};

}  // namespace

std::expected<void, std::string> start_child_keeper() {
    if (keeper_job.load()) return {};
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (!job) return std::unexpected(os_error_text(last_error()));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        const int error = last_error();
        CloseHandle(job);
        return std::unexpected(os_error_text(error));
    }
    keeper_job.store(job);
    return {};
}

void keep_child(std::uint32_t pid) {
    HANDLE job = keeper_job.load();
    if (!job) return;
    HANDLE process = OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE, pid);
    if (!process) return;
    // A failure leaves the child outside the job: it runs all the same, as without a keeper.
    (void)AssignProcessToJobObject(job, process);
    CloseHandle(process);
}

// A process leaves its job when it ends.
void release_child(std::uint32_t) {}

}  // namespace vantrel
