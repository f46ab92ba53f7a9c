/*
 * Forwards the status record, the caller-checked status and the blocking port check to the
 * process-wide supervision and the real environment.
 */
#include "local/sidecar_status.h"

#include "local/sidecar_supervision.h"

namespace vantrel {

nlohmann::json sidecar_status_record() { return sidecar_supervision().status_record(); }

SidecarStatus sidecar_status(bool port_open) { return sidecar_supervision().status(port_open); }

bool sidecar_port_open() { return real_sidecar_env().port_open(); }

}  // namespace vantrel
