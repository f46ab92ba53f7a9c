// The application configuration built into the program: the product's identity, its one
// window, the embedded page and the script that the shell puts into it. Every value is fixed
// when the program is built; nothing is read from a file or the environment. Built once per
// windowed run (on a thread with a large stack, see main/startup.h), then read-only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

inline constexpr std::string_view APP_IDENTIFIER = "com.vantrel.desktop";
inline constexpr std::string_view APP_VERSION = VANTREL_VERSION;
inline constexpr std::string_view WINDOW_TITLE = "Vantrel — Local Bridge";
inline constexpr std::string_view MAIN_WINDOW = "main";

struct WindowConfig {
    std::string label{MAIN_WINDOW};
    std::string page = "index.html";
    std::string title{WINDOW_TITLE};
    int width = 440, height = 600;          // inner size, logical pixels
    int min_width = 360, min_height = 520;  // no maximum
    bool centered = true;
    bool resizable = true, maximizable = true, minimizable = true, closable = true;
    bool decorations = true, visible = true, focused = true;
    bool file_drop = false;  // the page has no drop handling: drops are refused outright
    // The page's own ground (the background of its html element), given to the window and the
    // view from the start: the web process takes seconds to paint the first frame, and the
    // window would show the toolkit's light grey until then.
    std::string background = "#0a0b0d";
};

// One file of the embedded frontend: its path under the page's origin and its bytes.
struct PageAsset {
    std::string path;  // "/index.html"
    std::string_view bytes;
    std::string mime;
};

struct AppContext {
    std::string product_name = "Vantrel";
    std::string version{APP_VERSION};
    std::string identifier{APP_IDENTIFIER};
    std::string package_name = "vantrel-desktop";
    std::string package_description =
        "Vantrel desktop thin client — native file access + local cache over the hosted truth.";
    std::vector<std::string> package_authors;
    WindowConfig window;
    std::vector<PageAsset> assets;
    // The window icon: 32 × 32 pixels, RGBA, rows top to bottom (4,096 bytes).
    std::vector<std::uint8_t> icon_rgba;
    // Put into the page before its own script runs: defines window.vantrel.
    std::string_view page_script;
};

AppContext build_app_context();

// The asset at `path` ("/" means the window's page), or null.
const PageAsset* find_asset(const AppContext& context, std::string_view path);

}  // namespace vantrel
