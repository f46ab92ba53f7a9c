#include "bridge/bridge_state.h"

#include <atomic>

namespace vantrel {

namespace {
// bridge_state_cell: written once by serve_bridge, read by the window's write_file command.
std::atomic<std::shared_ptr<BridgeState>>& bridge_state_cell() {
    static std::atomic<std::shared_ptr<BridgeState>> cell;
    return cell;
}
}  // namespace

bool publish_bridge_state(std::shared_ptr<BridgeState> state) {
    std::shared_ptr<BridgeState> empty;
    return bridge_state_cell().compare_exchange_strong(empty, std::move(state));
}

std::shared_ptr<BridgeState> published_bridge_state() { return bridge_state_cell().load(); }

}  // namespace vantrel
