#include "shell/app_context.h"

#include <algorithm>
#include <cmath>

namespace vantrel {

std::string_view embedded_index_html();  // generated from dist-bridge/index.html at build time

namespace {

// window.vantrel, the page's one way to the program. Commands travel as JSON text over the
// WebKit message channel "vantrel", whose reply settles the page's promise; events arrive
// through __emit, called by the shell. The object is frozen and cannot be replaced, so a
// script of the page cannot put itself between the page and the program.
constexpr std::string_view PAGE_SCRIPT = R"JS((() => {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.vantrel;
  if (!channel || window.vantrel) return;
  const post = channel.postMessage.bind(channel);
  const listeners = new Map();
  const failure = (e) => (e && e.message) ? String(e.message) : String(e);
  function invoke(command, args) {
    let message;
    try {
      message = JSON.stringify({ command: String(command), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(failure(e));
    }
    return post(message).then((text) => {
      const reply = JSON.parse(text);
      if (Object.prototype.hasOwnProperty.call(reply, "error")) throw reply.error;
      return reply.value;
    }, (e) => { throw failure(e); });
  }
  function listen(event, handler) {
    if (typeof handler !== "function") return Promise.reject("listen: the handler is not a function");
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    const entry = (e) => handler(e);
    listeners.get(name).add(entry);
    return Promise.resolve(() => { listeners.get(name).delete(entry); });
  }
  function emit(event, payload) {
    for (const entry of Array.from(listeners.get(event) || [])) {
      try { entry({ event, payload }); } catch (e) { console.error(e); }
    }
  }
  Object.defineProperty(window, "vantrel", {
    value: Object.freeze({ invoke, listen, __emit: emit }),
    writable: false, configurable: false, enumerable: false,
  });
})();)JS";

// A violet disc with a soft edge on transparent ground.
std::vector<std::uint8_t> draw_icon() {
    constexpr int SIZE = 32;
    std::vector<std::uint8_t> rgba(SIZE * SIZE * 4);
    for (int y = 0; y < SIZE; ++y) {
        for (int x = 0; x < SIZE; ++x) {
            double dx = x + 0.5 - SIZE / 2.0, dy = y + 0.5 - SIZE / 2.0;
            double edge = std::clamp(15.0 - std::sqrt(dx * dx + dy * dy), 0.0, 1.0);
            double light = std::clamp(1.0 - (dx + dy) / 40.0, 0.6, 1.4);
            auto* p = &rgba[(y * SIZE + x) * 4];
            p[0] = static_cast<std::uint8_t>(std::clamp(0x6d * light, 0.0, 255.0));
            p[1] = static_cast<std::uint8_t>(std::clamp(0x5b * light, 0.0, 255.0));
            p[2] = static_cast<std::uint8_t>(std::clamp(0xd0 * light, 0.0, 255.0));
            p[3] = static_cast<std::uint8_t>(edge * 255);
        }
    }
    return rgba;
}

}  // namespace

AppContext build_app_context() {
    AppContext context;
    context.assets.push_back(PageAsset{"/index.html", embedded_index_html(), "text/html; charset=utf-8"});
    context.icon_rgba = draw_icon();
    context.page_script = PAGE_SCRIPT;
    return context;
}

const PageAsset* find_asset(const AppContext& context, std::string_view path) {
    std::string wanted = (path.empty() || path == "/") ? "/" + context.window.page : std::string(path);
    for (const auto& asset : context.assets)
        if (asset.path == wanted) return &asset;
    return nullptr;
}

}  // namespace vantrel
