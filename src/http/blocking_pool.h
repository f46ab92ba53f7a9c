// The pool that runs a server's blocking work (file work, child processes, dialogs) off its
// event loops. Its threads start as work arrives: one more whenever a job is queued and every
// thread is busy, up to the pool's maximum, so a server that is never asked for blocking work
// starts none and a fresh start is not held up creating them. Threads, once started, stay until
// the pool is joined.
#pragma once

#include <cstddef>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantrel {

class BlockingPool {
public:
    explicit BlockingPool(unsigned max_threads);
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Runs work() on a pool thread and resumes the caller on its own executor with the result.
    template <class Work>
    boost::asio::awaitable<std::invoke_result_t<Work&>> run(Work work) {
        using Result = std::invoke_result_t<Work&>;
        job_queued();
        co_return co_await boost::asio::co_spawn(
            context_.get_executor(),
            [this, &work]() -> boost::asio::awaitable<Result> {
                const JobEnd end{*this};
                co_return work();
            },
            boost::asio::use_awaitable);
    }

    // Waits for the queued work to end and the threads with it. Nothing may be queued after.
    void join();

    std::size_t threads_started();

private:
    struct JobEnd {
        BlockingPool& pool;
        ~JobEnd() { pool.job_ended(); }
    };
    void job_queued();
    void job_ended();

    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_running_;
    std::mutex mutex_;
    std::vector<std::thread> threads_;  // under mutex_
    std::size_t jobs_ = 0;              // queued or running, under mutex_
    const std::size_t max_threads_;
};

}  // namespace vantrel
