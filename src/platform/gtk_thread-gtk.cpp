#include "platform/gtk_thread.h"

#include <gtk/gtk.h>
#include <pthread.h>

#include <exception>
#include <future>
#include <mutex>
#include <thread>

#include "platform/env.h"

namespace vantrel {

namespace {

// Serialises the start of the thread; `ready` once GTK runs on it. A failed start leaves it
// unset, so a later call tries again (the display may have come up since).
std::mutex start_mutex;
bool ready = false;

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
            initialised.set_value(ok);
            if (ok) gtk_main();
        }).detach();
    } catch (const std::system_error&) {
        return false;
    }
    ready = outcome.get();
    return ready;
}

struct Call {
    std::function<void()> job;
    std::promise<void> done;
};

gboolean run_call(gpointer data) {
    auto* call = static_cast<Call*>(data);
    try {
        call->job();
        call->done.set_value();
    } catch (...) {
        call->done.set_exception(std::current_exception());
    }
    delete call;
    return G_SOURCE_REMOVE;
}

}  // namespace

bool display_named() { return env_present("DISPLAY") || env_present("WAYLAND_DISPLAY"); }

bool run_on_gtk_thread(std::function<void()> job) {
    if (!display_named() || !ensure_started()) return false;
    auto* call = new Call{std::move(job), {}};
    auto done = call->done.get_future();
    g_idle_add(run_call, call);
    done.get();  // rethrows what the job threw
    return true;
}

}  // namespace vantrel
