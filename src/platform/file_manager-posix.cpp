#include "platform/file_manager.h"

#include <gio/gio.h>

#include <optional>
#include <system_error>

#include "platform/env.h"
#include "platform/process.h"

namespace vantrel {

namespace {

namespace fs = std::filesystem;

// The file managers' common interface on the session bus (GNOME Files, Dolphin, Nemo, Caja,
// Thunar and others): ShowItems shows each item selected in its folder.
constexpr const char* FILE_MANAGER_NAME = "org.freedesktop.FileManager1";
constexpr const char* FILE_MANAGER_PATH = "/org/freedesktop/FileManager1";

// Connecting, and the file manager's answer (which may include its start by the bus): past
// this the folder is opened instead.
constexpr guint SHOW_ITEMS_LIMIT_MS = 4000;

// The session bus as the session names it, else the per-user bus socket. GLib's own look-up
// would, failing both, start a bus of its own for the display (dbus-launch), which would then
// outlive us; a session without a bus simply has no file manager on it.
std::optional<std::string> session_bus_address() {
    if (auto named = env_os_text("DBUS_SESSION_BUS_ADDRESS"); named && !named->empty()) return named;
    const auto runtime = env_os_text("XDG_RUNTIME_DIR");
    if (!runtime || runtime->empty()) return std::nullopt;
    const fs::path socket = fs::path(*runtime) / "bus";
    std::error_code ec;
    if (fs::status(socket, ec).type() != fs::file_type::socket) return std::nullopt;
    gchar* escaped = g_dbus_address_escape_value(socket.c_str());
    std::string address = std::string("unix:path=") + escaped;
    g_free(escaped);
    return address;
}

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

// Asks the session's file manager to show the file selected in its folder; false when there is
// no bus, no file manager on it, or no answer in time. The item goes as a file URI, a typed
// value on the bus: nothing parses it as a command.
bool show_item_over_bus(const fs::path& file) {
    const auto address = session_bus_address();
    if (!address) return false;
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    if (!uri) return false;

    BusSteps steps;
    g_dbus_connection_new_for_address(
        address->c_str(),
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

// xdg-open hands a folder to the desktop's program for folders. The trailing slash makes the
// path name a folder only: should the folder be swapped for a file before xdg-open looks, the
// name no longer resolves, and the file is not opened with the application of its type.
std::expected<void, std::string> open_folder(const fs::path& folder) {
    std::string argument = folder.native();
    if (argument.empty() || argument.back() != '/') argument += '/';
    auto started = spawn_detached(ProcessSpec{{"xdg-open", std::move(argument)}});
    if (!started) return std::unexpected(started.error());
    return {};
}

}  // namespace

std::expected<void, std::string> show_in_file_manager(const fs::path& target) {
    std::error_code ec;
    // Not followed: a link is shown as the item it is, in its folder.
    const auto type = fs::symlink_status(target, ec).type();
    if (type == fs::file_type::directory) return open_folder(target);
    if (type != fs::file_type::not_found && type != fs::file_type::none && show_item_over_bus(target)) return {};
    // A missing item, or no file manager to show it selected: its folder.
    return open_folder(target.parent_path());
}

}  // namespace vantrel
