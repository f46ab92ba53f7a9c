/*
 * Starts the bridge. It gathers signing keys from every JWKS URL and the development key file,
 * publishes a BridgeState sized by the reply budget, and serves HTTP with a router that admits
 * each request head.
 */
#include "bridge/bridge_server.h"

#include <memory>
#include <optional>

#include "auth/jwks.h"
#include "bridge/bridge_state.h"
#include "bridge/router.h"
#include "log/bridge_log.h"
#include "platform/stderr.h"

namespace vantrel {

namespace {

std::optional<KeyList> load_keys() {
    KeyList collected;
    // A source that fails is logged to stderr and skipped; the other sources still load.
    auto take = [&collected](const std::string& source, const std::expected<KeyList, std::string>& keys) {
        if (!keys) {
            write_stderr("[bridge] JWKS skip " + source + ": " + keys.error() + "\n");
            return;
        }
        write_stderr("[bridge] JWKS loaded from " + source + " (" + std::to_string(keys->size()) + " key(s))\n");
        collected.insert(collected.end(), keys->begin(), keys->end());
    };
    for (const auto& url : jwks_urls()) take(url, fetch_jwks(url));
    if (auto file = development_jwks_path()) take(file->string(), read_jwks_file(*file));
    // With no key at all the result is nullopt rather than an empty list.
    if (collected.empty()) {
        bridge_log("no JWKS reachable (no JWKS reachable); FS endpoints 503 until a backend is up");
        return std::nullopt;
    }
    return collected;
}

}  // namespace

std::expected<void, std::string> serve_bridge(BoundListener listener, ServeOptions options) {
    const HttpLimits limits = options.limits ? *options.limits : http_limits_from_environment();
    // Written back so serve_http applies the same limits whose reply_budget sized the state.
    options.limits = limits;
    auto state = std::make_shared<BridgeState>(limits.reply_budget);
    state->keys = load_keys();
    // Published before serving; if a state was already set, the first one stays and the return is
    // ignored.
    publish_bridge_state(state);
    auto router = std::make_shared<const BridgeRouter>(state);
    // Replaces any on_listening the caller passed.
    options.on_listening = [] { bridge_log("listening on http://127.0.0.1:" + std::to_string(BRIDGE_PORT)); };
    auto served = serve_http(
        std::move(listener), [router](const RequestHead& head) { return router->admit(head); }, std::move(options));
    if (!served) return std::unexpected("bridge " + served.error());
    return {};
}

}  // namespace vantrel
