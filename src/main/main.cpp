#include "bridge/bridge_log.h"
#include "bridge/panic.h"

int main() {
    vantrel::install_panic_hook();
    vantrel::bridge_log("bridge process starting (v" VANTREL_VERSION ") — log at " +
                        vantrel::bridge_log_path().string());
    return 0;
}
