#include "platform/gtk_thread.h"

#include <dlfcn.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/env.h"

namespace vantrel {

namespace {

struct Call {
    std::function<void()> job;
    std::promise<void> done;
};

// Serialises the start of the thread; `ready` once GTK runs on it. A failed start leaves it
// unset, so a later call tries again (the display may have come up since). `lost` once the
// display connection broke: GTK cannot be used again in this process.
std::mutex start_mutex;
bool ready = false;
std::atomic<bool> lost{false};
// The call running on the GTK thread, if any; only that thread touches it.
Call* running = nullptr;

// GDK ends the whole process when the X connection breaks (the X server went away, for instance
// at log-out). The bridge must outlive that: the running call fails, later calls are refused,
// and the GTK thread, which cannot go on, stays parked here for good.
int on_display_lost(void*) {
    lost = true;
    if (running) {
        running->done.set_exception(std::make_exception_ptr(std::runtime_error("display connection lost")));
        running = nullptr;
    }
    for (;;) ::pause();
}

void keep_process_on_display_loss() {
    // Xlib is loaded with GTK; looked up at run time so that only GTK is linked.
    using Handler = int (*)(void*);
    using SetHandler = Handler (*)(Handler);
    if (auto set = reinterpret_cast<SetHandler>(::dlsym(RTLD_DEFAULT, "XSetIOErrorHandler"))) set(on_display_lost);
}

bool ensure_started() {
    std::lock_guard lock(start_mutex);
    if (ready) return true;
    std::promise<bool> initialised;
    auto outcome = initialised.get_future();
    try {
        std::thread([initialised = std::move(initialised)]() mutable {
            pthread_setname_np(pthread_self(), "qv-gtk");
            // Our texts (system error messages among them) stay in the C locale.
            gtk_disable_setlocale();
            bool ok = gtk_init_check(nullptr, nullptr);
            if (ok) keep_process_on_display_loss();
            initialised.set_value(ok);
            if (ok) gtk_main();
        }).detach();
    } catch (const std::system_error&) {
        return false;
    }
    ready = outcome.get();
    return ready;
}

gboolean run_call(gpointer data) {
    auto* call = static_cast<Call*>(data);
    running = call;
    try {
        call->job();
        call->done.set_value();
    } catch (...) {
        call->done.set_exception(std::current_exception());
    }
    running = nullptr;
    delete call;
    return G_SOURCE_REMOVE;
}

}  // namespace

bool display_named() { return env_present("DISPLAY") || env_present("WAYLAND_DISPLAY"); }

bool run_on_gtk_thread(std::function<void()> job) {
    if (!display_named() || lost || !ensure_started() || lost) return false;
    auto* call = new Call{std::move(job), {}};
    auto done = call->done.get_future();
    g_idle_add(run_call, call);
    done.get();  // rethrows what the job threw
    return true;
}

}  // namespace vantrel
