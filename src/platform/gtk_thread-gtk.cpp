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


namespace vantrel {

namespace {

struct Call {
    std::function<void()> job;
    std::promise<void> done;
};

// Serialises the start of GTK; `ready` once GTK runs on its thread. A failed start leaves it
// unset, so a later call tries again (the display may have come up since). `lost` once the
// display connection broke: GTK cannot be used again in this process.
std::mutex start_mutex;
bool ready = false;
std::atomic<bool> lost{false};
std::thread::id gtk_thread_id;
// Set once by the shell before its loop runs; read only on the GTK thread.
std::function<void()> display_lost_action;
// The call running on the GTK thread, if any; only that thread touches it.
Call* running = nullptr;

// GDK ends the whole process when the X connection breaks (the X server went away, for instance
// at log-out). The bridge must outlive that: the running call fails, later calls are refused,
// and the GTK thread, which cannot go on, either ends the program the shell's way or stays
// parked here for good.
int on_display_lost(void*) {
    lost = true;
    if (running) {
        running->done.set_exception(std::make_exception_ptr(std::runtime_error("display connection lost")));
        running = nullptr;
    }
    if (display_lost_action) display_lost_action();
    for (;;) ::pause();
}

void keep_process_on_display_loss() {
    // Xlib is loaded with GTK; looked up at run time so that only GTK is linked. The window
    // module, and GTK with it, is loaded with local symbols, out of the global look-up's reach:
    // Xlib is asked for by its own name, and only when it is already loaded.
    using Handler = int (*)(void*);
    using SetHandler = Handler (*)(Handler);
    void* xlib = ::dlopen("libX11.so.6", RTLD_LAZY | RTLD_NOLOAD);
    if (!xlib) return;
    if (auto set = reinterpret_cast<SetHandler>(::dlsym(xlib, "XSetIOErrorHandler"))) set(on_display_lost);
    ::dlclose(xlib);  // only the reference just taken: GTK keeps Xlib loaded
}

bool init_here() {
    // Our texts (system error messages among them) stay in the C locale.
    gtk_disable_setlocale();
    bool ok = gtk_init_check(nullptr, nullptr);
    if (ok) {
        keep_process_on_display_loss();
        gtk_thread_id = std::this_thread::get_id();
    }
    return ok;
}

bool ensure_started() {
    std::lock_guard lock(start_mutex);
    if (ready) return true;
    std::promise<bool> initialised;
    auto outcome = initialised.get_future();
    try {
        std::thread([initialised = std::move(initialised)]() mutable {
            pthread_setname_np(pthread_self(), "qv-gtk");
            bool ok = init_here();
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
    return G_SOURCE_REMOVE;
}

gboolean run_posted(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

// Hands `data` to the GTK main loop, which owns it from then on: GLib frees it through the
// destroy notify after `run` has run, and also when the source goes without running (a loop that
// ended first), so a job is neither freed twice nor left behind. A Call freed unrun breaks its
// promise, which ends its caller's wait.
template <class T>
void hand_to_gtk_loop(GSourceFunc run, T* data) {
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, run, data, [](gpointer owned) { delete static_cast<T*>(owned); });
}

bool usable() { return display_named() && !lost && ensure_started() && !lost; }

}  // namespace

bool init_gtk_on_this_thread() {
    if (!display_named()) return false;
    std::lock_guard lock(start_mutex);
    if (ready) return false;
    ready = init_here();
    return ready;
}

void set_display_lost_action(std::function<void()> action) { display_lost_action = std::move(action); }

bool gtk_display_lost() { return lost; }

bool on_gtk_thread() {
    std::lock_guard lock(start_mutex);
    return ready && std::this_thread::get_id() == gtk_thread_id;
}

bool run_on_gtk_thread(std::function<void()> job) {
    if (!usable()) return false;
    if (on_gtk_thread()) {
        job();
        return true;
    }
    auto* call = new Call{std::move(job), {}};
    auto done = call->done.get_future();
    hand_to_gtk_loop(run_call, call);
    done.get();  // rethrows what the job threw
    return true;
}

bool post_to_gtk_thread(std::function<void()> job) {
    if (!usable()) return false;
    hand_to_gtk_loop(run_posted, new std::function<void()>(std::move(job)));
    return true;
}

}  // namespace vantrel
