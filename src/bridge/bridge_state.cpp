#include "bridge/bridge_state.h"

#include "program/set_once_cell.h"

namespace vantrel {

namespace {
// bridge_state_cell: set by serve_bridge, read by the window's write_file command.
SetOnceCell<BridgeState>& bridge_state_cell() {
    static SetOnceCell<BridgeState> cell;
    return cell;
}
}  // namespace

bool publish_bridge_state(std::shared_ptr<BridgeState> state) { return bridge_state_cell().set(std::move(state)); }

std::shared_ptr<BridgeState> published_bridge_state() { return bridge_state_cell().get(); }

}  // namespace vantrel
