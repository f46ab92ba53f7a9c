#include "shell/window_shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>

#include "log/bridge_log.h"
#include "platform/gtk_thread.h"
#include "platform/process_info.h"
#include "platform/signals.h"
#include "shell/ui_shell.h"

namespace vantrel {

namespace {

constexpr const char* PAGE_SCHEME = "vantrel";
constexpr const char* MESSAGE_CHANNEL = "vantrel";
// A page whose web process keeps dying is not reloaded for ever.
constexpr int MAX_PAGE_RELOADS = 3;

bool is_own_page(const char* uri) {
    if (!uri) return false;
    std::string_view text(uri);
    return text.starts_with(PAGE_ORIGIN) && text.size() > PAGE_ORIGIN.size() && text[PAGE_ORIGIN.size()] == '/';
}

// Until the page's first frame the view draws nothing and the window's own background shows
// through; both get the page's ground so the window is dark from its first frame on.
void paint_ground(GtkWindow* window, WebKitWebView* view, const std::string& colour) {
    GdkRGBA ground;
    if (!gdk_rgba_parse(&ground, colour.c_str())) return;
    webkit_web_view_set_background_color(view, &ground);
    GtkCssProvider* css = gtk_css_provider_new();
    std::string rule = "window { background-color: " + colour + "; }";
    if (gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr))
        gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)), GTK_STYLE_PROVIDER(css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
}

std::string json_text(const nlohmann::json& value) {
    // ASCII only: the text is also put into script source, where U+2028 and invalid bytes
    // must not appear raw.
    return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

std::string reply_text(const CommandReply& reply) {
    if (reply) return json_text(nlohmann::json{{"value", *reply}});
    return json_text(nlohmann::json{{"error", reply.error()}});
}

// The page's promise of one command call, settled on the GTK thread.
class PendingReply {
public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}

    ~PendingReply() {
        // Nobody answered: the page learns it rather than waiting for ever.
        if (!answered_.exchange(true)) settle(std::unexpected(std::string("the command ended without a reply")));
    }

    void answer(CommandReply reply) {
        if (answered_.exchange(true)) return;
        settle(std::move(reply));
    }

private:
    struct Delivery {
        WebKitScriptMessageReply* reply;
        JSCContext* context;
        std::string text;
    };

    static void deliver(const Delivery& d) {
        JSCValue* value = jsc_value_new_string(d.context, d.text.c_str());
        webkit_script_message_reply_return_value(d.reply, value);
        g_object_unref(value);
        webkit_script_message_reply_unref(d.reply);
        g_object_unref(d.context);
    }

    void settle(CommandReply reply) {
        Delivery d{reply_, context_, reply_text(reply)};
        reply_ = nullptr;
        context_ = nullptr;
        if (on_gtk_thread()) deliver(d);
        else post_to_gtk_thread([d] { deliver(d); });
    }

    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
    std::atomic<bool> answered_{false};
};

class GtkShell;

class GtkWindowHandle : public ShellWindow {
public:
    explicit GtkWindowHandle(GtkWindow* window) : window_(window) {}
    std::expected<void, std::string> show() override {
        gtk_widget_show(GTK_WIDGET(window_));
        return {};
    }
    std::expected<void, std::string> unminimize() override {
        gtk_window_deiconify(window_);
        return {};
    }
    std::expected<void, std::string> set_always_on_top(bool on) override {
        gtk_window_set_keep_above(window_, on);
        return {};
    }
    std::expected<void, std::string> set_focus() override {
        gtk_window_present(window_);
        return {};
    }
    std::expected<void*, std::string> native_handle() override { return static_cast<void*>(window_); }

private:
    GtkWindow* window_;
};

class GtkAppHandle : public UiAppHandle {
public:
    GtkAppHandle(std::string identifier, GtkShell& shell)
        : UiAppHandle(std::move(identifier)), shell_(shell) {}

    bool has_window(const std::string& label) const override;
    void emit(const std::string& event, const nlohmann::json& payload) override;
    bool run_on_ui_thread(std::function<void()> job) override { return run_on_gtk_thread(std::move(job)); }
    std::shared_ptr<ShellWindow> window(const std::string& label) override;

private:
    GtkShell& shell_;
};

class GtkShell : public Shell {
public:
    explicit GtkShell(AppContext context) : context_(std::move(context)) {}
    ~GtkShell() override {
        set_display_lost_action(nullptr);
        // The process ends right after the shell: a late request has nothing left to reach.
        (void)on_termination_request([](int) {});
    }

    int run(ShellHooks hooks) override;

    // The live window and view; null once the window is gone. GTK thread only.
    GtkWindow* window() const { return window_; }
    WebKitWebView* view() const { return view_; }
    bool window_alive() const { return window_alive_; }

private:
    void create_window();
    static void serve_page(WebKitURISchemeRequest* request, gpointer self);
    static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                               gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer);
    static void on_web_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self);
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, char* uri, GError* error, gpointer);
    static void on_destroy(GtkWidget*, gpointer self);
    static gboolean on_ready(gpointer self);
    static gboolean on_termination_signal(gpointer self);

    void handle_message(JSCValue* message, WebKitScriptMessageReply* reply);
    void quit();

    AppContext context_;
    ShellHooks hooks_;
    std::shared_ptr<GtkAppHandle> handle_;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::atomic<bool> window_alive_{false};
    int reloads_ = 0;
    bool quitting_ = false;
};

bool GtkAppHandle::has_window(const std::string& label) const { return label == MAIN_WINDOW && shell_.window_alive(); }

void GtkAppHandle::emit(const std::string& event, const nlohmann::json& payload) {
    std::string script = "window.vantrel && window.vantrel.__emit(" + json_text(event) + ", " + json_text(payload) + ");";
    GtkShell* shell = &shell_;
    post_to_gtk_thread([shell, script = std::move(script)] {
        if (auto* view = shell->view())
            webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    });
}

std::shared_ptr<ShellWindow> GtkAppHandle::window(const std::string& label) {
    if (label != MAIN_WINDOW || !shell_.window()) return nullptr;
    return std::make_shared<GtkWindowHandle>(shell_.window());
}

void GtkShell::serve_page(WebKitURISchemeRequest* request, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const PageAsset* asset = is_own_page(webkit_uri_scheme_request_get_uri(request))
                                 ? find_asset(shell->context_, path ? path : "/")
                                 : nullptr;
    if (!asset) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The bytes are the program's own and live as long as it: no copy, nothing to free.
    GInputStream* stream = g_memory_input_stream_new_from_data(asset->bytes.data(),
                                                               static_cast<gssize>(asset->bytes.size()), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, asset->mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", std::string(PAGE_CONTENT_SECURITY_POLICY).c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

gboolean GtkShell::on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                              gpointer self) {
    static_cast<GtkShell*>(self)->handle_message(message, reply);
    return TRUE;
}

void GtkShell::handle_message(JSCValue* message, WebKitScriptMessageReply* reply) {
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
    // Only the page that the program serves itself may call its commands.
    if (!view_ || !is_own_page(webkit_web_view_get_uri(view_))) {
        pending->answer(std::unexpected(std::string("refused: commands are only for the program's own page")));
        return;
    }
    nlohmann::json request;
    if (jsc_value_is_string(message)) {
        char* text = jsc_value_to_string(message);
        request = nlohmann::json::parse(text, nullptr, false);
        g_free(text);
    }
    if (!request.is_object() || !request.contains("command") || !request["command"].is_string()) {
        pending->answer(std::unexpected(std::string("malformed command call")));
        return;
    }
    CommandCall call{request["command"].get<std::string>(),
                     request.contains("args") ? request["args"] : nlohmann::json::object(), handle_,
                     [pending](CommandReply r) { pending->answer(std::move(r)); }};
    bool handled = false;
    try {
        handled = hooks_.invoke && hooks_.invoke(call);
    } catch (const std::exception& e) {
        // A command that throws has failed; the page gets the failure rather than a dead promise.
        pending->answer(std::unexpected(std::string("command ") + call.name + " failed: " + e.what()));
        return;
    }
    if (!handled) pending->answer(std::unexpected("command " + call.name + " not found"));
}

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer) {
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            auto* action = webkit_navigation_policy_decision_get_navigation_action(
                WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (is_own_page(uri)) webkit_policy_decision_use(decision);
            else webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            webkit_policy_decision_ignore(decision);
            return TRUE;
        default:
            return FALSE;
    }
}

void GtkShell::on_web_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    if (shell->quitting_) return;
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED             ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory"
                                                                           : "was ended";
    if (shell->reloads_ >= MAX_PAGE_RELOADS) {
        bridge_log(std::string("window: the page's web process ") + why +
                   " again — the window stays empty; the bridge and the local services run on");
        return;
    }
    ++shell->reloads_;
    bridge_log(std::string("window: the page's web process ") + why + " — reloading the page");
    webkit_web_view_reload(view);
}

gboolean GtkShell::on_load_failed(WebKitWebView*, WebKitLoadEvent, char* uri, GError* error, gpointer) {
    // A refused navigation ends the load it would have started; only our own page matters here.
    if (is_own_page(uri) && !g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED))
        bridge_log(std::string("window: the page could not be loaded — ") + error->message);
    return FALSE;
}

void GtkShell::on_destroy(GtkWidget*, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    shell->window_alive_ = false;
    shell->window_ = nullptr;
    shell->view_ = nullptr;
    shell->quit();
}

gboolean GtkShell::on_ready(gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    if (shell->hooks_.on_run_event) shell->hooks_.on_run_event(RunEvent::Ready);
    if (shell->hooks_.setup) shell->hooks_.setup(shell->handle_);
    return G_SOURCE_REMOVE;
}

gboolean GtkShell::on_termination_signal(gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    // A termination request ends the program as closing the window does.
    if (shell->window_) gtk_widget_destroy(GTK_WIDGET(shell->window_));
    else shell->quit();
    return G_SOURCE_CONTINUE;
}

void GtkShell::quit() {
    if (quitting_) return;
    quitting_ = true;
    // The program ends with its window: a question still open is closed unanswered, so its
    // caller goes on. Those over the window go with it anyway; this also reaches one that
    // opened on its own while the window was minimised.
    GList* windows = gtk_window_list_toplevels();
    for (GList* each = windows; each; each = each->next)
        if (GTK_IS_MESSAGE_DIALOG(each->data)) gtk_widget_destroy(GTK_WIDGET(each->data));
    g_list_free(windows);
    if (hooks_.on_run_event) hooks_.on_run_event(RunEvent::ExitRequested);
    gtk_main_quit();
}

void GtkShell::create_window() {
    // Nothing of the page is kept on disk: no cookies, caches or storage outlive the process.
    WebKitWebContext* web_context = webkit_web_context_new_ephemeral();
    webkit_web_context_set_sandbox_enabled(web_context, TRUE);
    webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(web_context, PAGE_SCHEME, serve_page, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    // Secure: the page gets the APIs of a secure context (the clipboard among them).
    webkit_security_manager_register_uri_scheme_as_secure(security, PAGE_SCHEME);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* script = webkit_user_script_new(
        std::string(context_.page_script).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    g_signal_connect(content, (std::string("script-message-with-reply-received::") + MESSAGE_CHANNEL).c_str(),
                     G_CALLBACK(on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, MESSAGE_CHANNEL, nullptr);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    // Drawn in software. Without a GPU (a virtual display, a machine without a GL driver) the
    // accelerated mode composites the whole window in software GL at every frame: each step of
    // the badge's motion and each frame of the overlay scroll bar's fade after the window opens
    // or is scrolled cost about a fifth of a processor. In software only the part of this small
    // page that changed is painted again (the badge's steps: a few per cent of a processor).
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                         content, "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_object_unref(web_context);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_ended), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
    // The page has no drop handling: nothing dropped onto the window is taken (WebKit would
    // otherwise open a dropped file as a page).
    if (!context_.window.file_drop) gtk_drag_dest_unset(GTK_WIDGET(view_));

    const WindowConfig& config = context_.window;
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_widget_set_name(GTK_WIDGET(window_), config.label.c_str());
    gtk_window_set_title(window_, config.title.c_str());
    gtk_window_set_default_size(window_, config.width, config.height);
    GdkGeometry limits{};
    limits.min_width = config.min_width;
    limits.min_height = config.min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &limits, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(window_, config.resizable);
    gtk_window_set_decorated(window_, config.decorations);
    gtk_window_set_deletable(window_, config.closable);
    if (config.centered) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    if (context_.icon_rgba.size() == 32 * 32 * 4) {
        GdkPixbuf* icon = gdk_pixbuf_new_from_data(context_.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32,
                                                   32 * 4, nullptr, nullptr);
        gtk_window_set_icon(window_, icon);
        g_object_unref(icon);
    }
    paint_ground(window_, view_, config.background);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);

    std::string page_uri = std::string(PAGE_ORIGIN) + "/" + config.page;
    webkit_web_view_load_uri(view_, page_uri.c_str());
    if (config.visible) gtk_widget_show_all(GTK_WIDGET(window_));
    if (config.focused) gtk_window_present(window_);
    window_alive_ = true;
}

int GtkShell::run(ShellHooks hooks) {
    hooks_ = std::move(hooks);
    handle_ = std::make_shared<GtkAppHandle>(context_.identifier, *this);
    // Termination requests (also those that arrived before this point: main blocked them at its
    // start) wait for the loop, which ends the program as closing the window does. A request
    // during the exit step finds no loop running and is dropped: the exit step goes on.
    auto receiving = on_termination_request([this](int) {
        (void)post_to_gtk_thread([this] { on_termination_signal(this); });
    });
    if (!receiving)
        bridge_log("window: cannot receive termination requests (" + receiving.error() +
                   ") — SIGINT or SIGTERM will end the program without stopping the local services");
    // The display going away (a log-out) takes the window with it: the program ends as if the
    // window had been closed, stopping the local services on the way.
    set_display_lost_action([this] {
        bridge_log("window: the display connection was lost — ending as if the window had been closed");
        if (hooks_.on_run_event) hooks_.on_run_event(RunEvent::Exit);
        exit_process_now(0);
    });
    create_window();
    g_idle_add(on_ready, this);
    gtk_main();
    if (hooks_.on_run_event) hooks_.on_run_event(RunEvent::Exit);
    return 0;
}

}  // namespace

std::unique_ptr<Shell> make_gtk_window_shell(AppContext context) {
    // Names the window's class after the program, so desktops match it with its launcher entry.
    g_set_prgname(context.identifier.c_str());
    if (!init_gtk_on_this_thread()) return nullptr;
    gdk_set_program_class(context.product_name.c_str());
    return std::make_unique<GtkShell>(std::move(context));
}

}  // namespace vantrel
