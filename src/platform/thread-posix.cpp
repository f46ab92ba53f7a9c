#include "platform/thread.h"

#include <pthread.h>

#include <system_error>
#include <thread>

#include "platform/os_error.h"

namespace vantrel {

namespace {
struct Job {
    std::function<void()> work;
    bool ok = false;
};

void* run_job(void* arg) {
    auto* job = static_cast<Job*>(arg);
    try {
        job->work();
        job->ok = true;
    } catch (...) {
        job->ok = false;
    }
    return nullptr;
}
}  // namespace

std::expected<bool, std::string> run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> work) {
    Job job{std::move(work)};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t thread;
    if (rc == 0) rc = pthread_create(&thread, &attr, run_job, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) return std::unexpected(os_error_text(rc));
    pthread_join(thread, nullptr);
    return job.ok;
}

std::expected<void, std::string> start_named_thread(const std::string& name, std::function<void()> work) {
    try {
        // Named by the thread itself before its work runs, so that the work never sees the name
        // it was started under. Linux keeps 15 bytes of a thread's name; a longer one is refused
        // outright.
        std::thread thread([name = name.substr(0, 15), work = std::move(work)] {
            ::pthread_setname_np(::pthread_self(), name.c_str());
            work();
        });
        thread.detach();
        return {};
    } catch (const std::system_error& e) {
        return std::unexpected(os_error_text(e.code()));
    }
}

}  // namespace vantrel
