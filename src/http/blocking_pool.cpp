#include "http/blocking_pool.h"

#include <algorithm>
#include <system_error>

namespace vantrel {

BlockingPool::BlockingPool(unsigned max_threads)
    : keep_running_(boost::asio::make_work_guard(context_)), max_threads_(std::max(1u, max_threads)) {}

BlockingPool::~BlockingPool() { join(); }

void BlockingPool::job_queued() {
    const std::lock_guard lock(mutex_);
    ++jobs_;
    // A thread that is not running a job is waiting for one, so the new job needs a new thread
    // only when there are as many jobs as threads or more.
    if (jobs_ <= threads_.size() || threads_.size() >= max_threads_) return;
    try {
        threads_.emplace_back([this] { context_.run(); });
    } catch (const std::system_error&) {
        // No thread to be had now (the system's limit): the job waits for one of the threads
        // there are. With none at all it cannot run, and the caller is told so.
        if (threads_.empty()) {
            --jobs_;
            throw;
        }
    }
}

void BlockingPool::job_ended() {
    const std::lock_guard lock(mutex_);
    --jobs_;
}

std::size_t BlockingPool::threads_started() {
    const std::lock_guard lock(mutex_);
    return threads_.size();
}

void BlockingPool::join() {
    keep_running_.reset();
    std::vector<std::thread> threads;
    {
        const std::lock_guard lock(mutex_);
        threads.swap(threads_);
    }
    for (auto& thread : threads)
        if (thread.joinable()) thread.join();
}

}  // namespace vantrel
