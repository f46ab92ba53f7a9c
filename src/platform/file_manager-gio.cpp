// The session bus's part of showing an item (platform/file_manager.h): the module vantrel-bus.so,
// the only code that links GIO, loaded beside the program at the first reveal that has a bus to
// ask (platform/program_module.h). It needs nothing of the program.
#include <gio/gio.h>

#include <type_traits>

#include "platform/file_manager.h"

namespace vantrel {

namespace {

// The file managers' common interface on the session bus (GNOME Files, Dolphin, Nemo, Caja,
// Thunar and others): ShowItems shows each item selected in its folder.
constexpr const char* FILE_MANAGER_NAME = "org.freedesktop.FileManager1";
constexpr const char* FILE_MANAGER_PATH = "/org/freedesktop/FileManager1";

// Connecting, and the file manager's answer (which may include its start by the bus): past
// this the folder is opened instead.
constexpr guint SHOW_ITEMS_LIMIT_MS = 4000;

// Asynchronous GIO steps run to their end on a main context of this call's own (the thread's
// default while it lasts), so that the GTK thread's context is never touched and a bus or file
// manager that does not answer is given up on at the limit: the timer cancels whatever is then
// under way.
class BusSteps {
public:
    BusSteps() : context_(g_main_context_new()), cancellable_(g_cancellable_new()) {
        g_main_context_push_thread_default(context_);
        timer_ = g_timeout_source_new(SHOW_ITEMS_LIMIT_MS);
        g_source_set_callback(
            timer_,
            [](gpointer cancellable) -> gboolean {
                g_cancellable_cancel(G_CANCELLABLE(cancellable));
                return G_SOURCE_REMOVE;
            },
            cancellable_, nullptr);
        g_source_attach(timer_, context_);
    }
    ~BusSteps() {
        if (GAsyncResult* unused = take_result()) g_object_unref(unused);
        // What the closed connection left queued here (its last signals) is run, so that
        // nothing of it stays held by a context that is never run again.
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_source_destroy(timer_);
        g_source_unref(timer_);
        g_main_context_pop_thread_default(context_);
        g_object_unref(cancellable_);
        g_main_context_unref(context_);
    }
    BusSteps(const BusSteps&) = delete;
    BusSteps& operator=(const BusSteps&) = delete;

    GCancellable* cancellable() const { return cancellable_; }
    static void on_done(GObject*, GAsyncResult* result, gpointer self) {
        static_cast<BusSteps*>(self)->result_ = G_ASYNC_RESULT(g_object_ref(result));
    }
    // The result of the step started with on_done and this object, once it has come (cancelled
    // steps end too); the caller unrefs it.
    GAsyncResult* wait() {
        while (!result_) g_main_context_iteration(context_, TRUE);
        return take_result();
    }

private:
    GAsyncResult* take_result() {
        GAsyncResult* result = result_;
        result_ = nullptr;
        return result;
    }

    GMainContext* context_;
    GCancellable* cancellable_;
    GSource* timer_ = nullptr;
    GAsyncResult* result_ = nullptr;
};

}  // namespace

}  // namespace vantrel

// Asks the session's file manager on the bus at `address` to show the file selected in its
// folder; false when there is no file manager on it, or no answer in time. The item goes as a
// file URI, a typed value on the bus: nothing parses it as a command.
extern "C" [[gnu::visibility("default")]] bool vantrel_show_item_over_bus(const char* address, const char* file) {
    using namespace vantrel;
    gchar* uri = g_filename_to_uri(file, nullptr, nullptr);
    if (!uri) return false;

    BusSteps steps;
    g_dbus_connection_new_for_address(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, steps.cancellable(), &BusSteps::on_done, &steps);
    GAsyncResult* connected = steps.wait();
    GDBusConnection* connection = g_dbus_connection_new_for_address_finish(connected, nullptr);
    g_object_unref(connected);
    if (!connection) {
        g_free(uri);
        return false;
    }

    const gchar* const uris[] = {uri, nullptr};
    // Without a file manager the bus answers at once that nobody owns the name (or has none to
    // start for it); a file manager answers with an empty reply once it has taken the request.
    g_dbus_connection_call(connection, FILE_MANAGER_NAME, FILE_MANAGER_PATH, FILE_MANAGER_NAME, "ShowItems",
                           g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                           static_cast<gint>(SHOW_ITEMS_LIMIT_MS), steps.cancellable(), &BusSteps::on_done, &steps);
    GAsyncResult* answered = steps.wait();
    GVariant* reply = g_dbus_connection_call_finish(connection, answered, nullptr);
    g_object_unref(answered);
    const bool shown = reply != nullptr;
    if (reply) g_variant_unref(reply);

    // The connection's messages are all answered; closing is a local matter, and a failure of
    // it changes nothing for the reveal.
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    g_free(uri);
    return shown;
}

static_assert(std::is_same_v<decltype(&vantrel_show_item_over_bus), vantrel::ShowItemOverBus>);
