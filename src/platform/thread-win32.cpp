#include "platform/thread.h"

#include <windows.h>
#include <process.h>

#include <system_error>
#include <thread>

#include "platform/os_error.h"
#include "platform/win32_support.h"

namespace vantrel {

namespace {

struct Job {
    std::function<void()> work;
    bool ok = false;
};

unsigned __stdcall run_job(void* arg) {
    auto* job = static_cast<Job*>(arg);
    try {
        job->work();
        job->ok = true;
    } catch (...) {
        job->ok = false;
    }
    return 0;
}

}  // namespace

std::expected<bool, std::string> run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> work) {
    Job job{std::move(work)};
    // The size is reserved, not committed: the stack grows into it as the work needs.
    auto handle = reinterpret_cast<HANDLE>(
        _beginthreadex(nullptr, static_cast<unsigned>(stack_bytes), run_job, &job, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
    if (!handle) return std::unexpected(os_error_text(last_error()));
    WaitForSingleObject(handle, INFINITE);
    CloseHandle(handle);
    return job.ok;
}

std::expected<void, std::string> start_named_thread(const std::string& name, std::function<void()> work) {
    try {
        // Windows 10 1607 and later show the description in debuggers and crash dumps; where
        // the call is missing the thread simply stays unnamed. Named by the thread itself before
        // its work runs, so that the work never sees it unnamed.
        using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
        static const auto set_description = reinterpret_cast<SetDescription>(
            reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
        std::thread thread([description = to_wide(name), work = std::move(work)] {
            if (set_description) set_description(GetCurrentThread(), description.c_str());
            work();
        });
        thread.detach();
        return {};
    } catch (const std::system_error& e) {
        return std::unexpected(os_error_text(e.code()));
    }
}

}  // namespace vantrel
