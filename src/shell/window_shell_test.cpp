#include "shell/window_shell.h"

#include <gtk/gtk.h>
#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/ui_shell.h"
#include "testing/test_files.h"
#include "testing/test_http_server.h"
#include "testing/xvfb.h"

namespace vantrel {
namespace {

using testing_support::LoopbackHttpServer;

// The page drives the checks: it calls commands, listens for an event, tries to reach the
// network and to navigate away, and reports what it saw through the commands themselves.
std::string test_page(const std::string& outside) {
    return R"(<!doctype html><html><head><title>t</title></head><body><script>
(async () => {
  const v = window.vantrel, seen = {};
  seen.frozen = Object.isFrozen(v);
  try { window.vantrel = null; } catch (e) {}
  seen.kept = window.vantrel === v;
  seen.echo = await v.invoke("echo", { list: [1, "é", null] });
  seen.fail = await v.invoke("fail", {}).then(() => "resolved", (e) => e);
  seen.unknown = await v.invoke("nope").then(() => "resolved", (e) => e);
  seen.fetch = await fetch(")" + outside + R"(/fetched").then(() => "fetched", () => "blocked");
  const event = new Promise((resolve) => v.listen("local-incident", resolve));
  seen.threaded = await v.invoke("emit_from_thread", {});
  seen.event = await event;
  await v.invoke("report", seen);
  location.href = ")" + outside + R"(/navigated";
  window.open(")" + outside + R"(/opened");
  setTimeout(() => v.invoke("still_here", { href: location.href }), 700);
})();
</script></body></html>)";
}

// GTK belongs for good to the first thread of a process that starts it, and other tests of this
// binary may have started it on theirs: each window test runs alone in a process of its own,
// this binary started again for that one test (gtest's "threadsafe" style of death tests). Its
// failures are reported there and make it exit non-zero.
[[noreturn]] void run_alone(void (*test)()) {
    {
        testing::ScopedEnv gsettings{"GSETTINGS_BACKEND", "memory"};
        testing::ScopedEnv no_at_bridge{"NO_AT_BRIDGE", "1"};
        test();
    }
#ifdef __SANITIZE_ADDRESS__
    // _Exit skips the leak check a sanitizer build makes at exit: it is made here.
    if (__lsan_do_recoverable_leak_check() != 0) ADD_FAILURE() << "leaks, reported above";
#endif
    std::fflush(nullptr);
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

// Set while the test runs in its own process: that process uses the display of the one that
// started it, which holds the display lock.
constexpr const char* ALONE = "VANTREL_WINDOW_TEST_ALONE";

void run_window_test(void (*test)()) {
    std::optional<testing::Xvfb> xvfb;
    if (!std::getenv(ALONE)) {
        auto started = testing::Xvfb::start();
        if (!started) GTEST_SKIP() << "Xvfb is needed for the window test";
        xvfb.emplace(std::move(*started));
    }
    testing::ScopedEnv alone{ALONE, "1"};
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run_alone(test), ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}

void page_commands_events_and_what_the_page_may_not_do() {
    LoopbackHttpServer outside([](const std::string&) { return LoopbackHttpServer::response("200 OK", "x"); });

    std::string page = test_page("http://127.0.0.1:" + std::to_string(outside.port()));
    AppContext context = build_app_context();
    context.assets = {PageAsset{"/index.html", page, "text/html; charset=utf-8"}};
    auto shell = make_window_shell(context);
    ASSERT_TRUE(shell) << "GTK could not start";

    std::vector<RunEvent> events;
    std::shared_ptr<AppHandle> handle;
    nlohmann::json seen, final_href;
    ShellHooks hooks;
    hooks.on_run_event = [&](RunEvent e) { events.push_back(e); };
    hooks.setup = [&](std::shared_ptr<AppHandle> app) {
        handle = app;
        // A test that goes wrong ends rather than hanging.
        g_timeout_add_seconds(90, [](gpointer) { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
    };
    const std::thread::id gtk_thread = std::this_thread::get_id();  // the shell's GTK runs on this thread
    hooks.invoke = [&](CommandCall& call) {
        EXPECT_EQ(std::this_thread::get_id(), gtk_thread);
        if (call.name == "echo") call.respond(call.args);
        else if (call.name == "fail") call.respond(std::unexpected(std::string("it failed")));
        else if (call.name == "emit_from_thread") {
            std::thread([app = call.app, respond = call.respond] {
                app->emit("local-incident", {{"id", "20250101T000000Z"}});
                respond(nlohmann::json("replied from another thread"));
            }).detach();
        } else if (call.name == "report") {
            seen = call.args;
            call.respond(nullptr);
        } else if (call.name == "still_here") {
            final_href = call.args["href"];
            call.respond(nullptr);
            auto window = call.app->has_window("main") ? static_cast<UiAppHandle&>(*call.app).window("main") : nullptr;
            auto* native = window ? static_cast<GtkWidget*>(*window->native_handle()) : nullptr;
            if (native) g_idle_add([](gpointer window) { gtk_widget_destroy(GTK_WIDGET(window)); return G_SOURCE_REMOVE; }, native);
        } else {
            return false;
        }
        return true;
    };
    EXPECT_EQ(shell->run(std::move(hooks)), 0);

    ASSERT_TRUE(handle);
    EXPECT_THAT(events, ::testing::ElementsAre(RunEvent::Ready, RunEvent::ExitRequested, RunEvent::Exit));
    EXPECT_FALSE(handle->has_window("main"));
    EXPECT_EQ(seen["frozen"], true);
    EXPECT_EQ(seen["kept"], true);
    EXPECT_EQ(seen["echo"], (nlohmann::json{{"list", {1, "é", nullptr}}}));
    EXPECT_EQ(seen["fail"], "it failed");
    EXPECT_EQ(seen["unknown"], "command nope not found");
    EXPECT_EQ(seen["fetch"], "blocked");
    EXPECT_EQ(seen["threaded"], "replied from another thread");
    EXPECT_EQ(seen["event"], (nlohmann::json{{"event", "local-incident"}, {"payload", {{"id", "20250101T000000Z"}}}}));
    EXPECT_EQ(final_href, "vantrel://localhost/index.html");
    EXPECT_TRUE(outside.requests().empty()) << outside.requests().front();
}

TEST(WindowShell, PageCommandsEventsAndWhatThePageMayNotDo) {
    run_window_test(page_commands_events_and_what_the_page_may_not_do);
}

// The web process takes its time before the page's first frame; until then the window shows
// the page's own dark ground, never the toolkit's light grey. This page never draws a frame:
// its script does not end.
void the_window_shows_the_pages_ground_before_the_page_paints() {
    AppContext context = build_app_context();
    // The ground given to the window is the real page's own.
    const PageAsset* real_page = find_asset(context, "/");
    ASSERT_TRUE(real_page);
    EXPECT_NE(real_page->bytes.find("html { background: " + context.window.background + "; }"), std::string::npos);
    context.assets = {PageAsset{"/index.html", "<!doctype html><html><body><script>for (;;) {}</script></body></html>",
                                "text/html; charset=utf-8"}};
    auto shell = make_window_shell(context);
    ASSERT_TRUE(shell) << "GTK could not start";

    struct Seen {
        GtkWidget* window = nullptr;
        std::optional<std::array<int, 3>> centre;
    } seen;
    ShellHooks hooks;
    hooks.setup = [&](std::shared_ptr<AppHandle> app) {
        g_timeout_add_seconds(90, [](gpointer) { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
        auto window = static_cast<UiAppHandle&>(*app).window("main");
        ASSERT_TRUE(window);
        seen.window = static_cast<GtkWidget*>(*window->native_handle());
        // Once a frame has been drawn (this one is asked for after the handler is in place),
        // the screen's pixels at the window's centre, as a user sees them.
        g_signal_connect_after(seen.window, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer data) {
            g_idle_add([](gpointer data) {
                auto* seen = static_cast<Seen*>(data);
                if (seen->centre || !seen->window) return G_SOURCE_REMOVE;
                int width = gtk_widget_get_allocated_width(seen->window);
                int height = gtk_widget_get_allocated_height(seen->window);
                GdkPixbuf* shot = gdk_pixbuf_get_from_window(gtk_widget_get_window(seen->window), width / 2,
                                                             height / 2, 1, 1);
                if (shot) {
                    const guchar* pixel = gdk_pixbuf_get_pixels(shot);
                    seen->centre = std::array<int, 3>{pixel[0], pixel[1], pixel[2]};
                    g_object_unref(shot);
                }
                GtkWidget* window = seen->window;
                seen->window = nullptr;
                gtk_widget_destroy(window);
                return G_SOURCE_REMOVE;
            }, data);
            return FALSE;
        }), &seen);
        gtk_widget_queue_draw(seen.window);
    };
    EXPECT_EQ(shell->run(std::move(hooks)), 0);

    ASSERT_TRUE(seen.centre) << "the window was never drawn";
    EXPECT_EQ(*seen.centre, (std::array<int, 3>{0x0a, 0x0b, 0x0d}));
}

TEST(WindowShell, TheWindowShowsThePagesGroundBeforeThePagePaints) {
    run_window_test(the_window_shows_the_pages_ground_before_the_page_paints);
}

// A GTK desktop says "less motion" as GTK's gtk-enable-animations off; its settings daemon
// (XSETTINGS, GNOME's "Reduce animation") changes it while programs run, as this test does. The
// real page, its commands unanswered: its badge turns, stands still once the user asks for less
// motion while the window is open, and turns again when the user takes the wish back.
struct MotionWatch {
    GtkWidget* window = nullptr;
    std::vector<std::string> seen;  // "moves", "still", in the order seen
    std::string last;               // the badge's pixels at the last look
    gint64 same_since = 0;          // when they last changed
};

gboolean look_at_the_badge(gpointer data) {
    auto* watch = static_cast<MotionWatch*>(data);
    if (!watch->window) return G_SOURCE_REMOVE;
    int width = gtk_widget_get_allocated_width(watch->window);
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gtk_widget_get_window(watch->window), width / 2 - 70, 0, 140, 140);
    if (!shot) return G_SOURCE_CONTINUE;
    std::string pixels(reinterpret_cast<const char*>(gdk_pixbuf_read_pixels(shot)), gdk_pixbuf_get_byte_length(shot));
    g_object_unref(shot);
    const gint64 now = g_get_monotonic_time();
    const bool changed = !watch->last.empty() && pixels != watch->last;
    if (pixels != watch->last) watch->same_since = now;
    watch->last = std::move(pixels);
    const bool wants_still = watch->seen.size() == 1;
    // Still: unchanged over more than five of the badge's 200 ms steps.
    if (wants_still ? now - watch->same_since < 1'200'000 : !changed) return G_SOURCE_CONTINUE;
    watch->seen.push_back(wants_still ? "still" : "moves");
    if (watch->seen.size() < 3) {
        g_object_set(gtk_settings_get_default(), "gtk-enable-animations", gboolean(watch->seen.size() == 2), nullptr);
        return G_SOURCE_CONTINUE;
    }
    GtkWidget* window = watch->window;
    watch->window = nullptr;
    gtk_widget_destroy(window);
    return G_SOURCE_REMOVE;
}

void the_badge_follows_the_desktops_wish_for_less_motion() {
    auto shell = make_window_shell(build_app_context());
    ASSERT_TRUE(shell) << "GTK could not start";
    MotionWatch watch;
    ShellHooks hooks;
    hooks.setup = [&](std::shared_ptr<AppHandle> app) {
        g_timeout_add_seconds(90, [](gpointer) { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
        auto window = static_cast<UiAppHandle&>(*app).window("main");
        ASSERT_TRUE(window);
        watch.window = static_cast<GtkWidget*>(*window->native_handle());
        g_timeout_add(50, look_at_the_badge, &watch);
    };
    hooks.invoke = [](CommandCall&) { return false; };
    EXPECT_EQ(shell->run(std::move(hooks)), 0);
    EXPECT_EQ(watch.seen, (std::vector<std::string>{"moves", "still", "moves"}));
}

TEST(WindowShell, TheBadgeFollowsTheDesktopsWishForLessMotion) {
    run_window_test(the_badge_follows_the_desktops_wish_for_less_motion);
}

}  // namespace
}  // namespace vantrel
