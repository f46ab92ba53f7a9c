#include "local/sidecar_status.h"

#include "local/sidecar_supervision.h"

namespace vantrel {

nlohmann::json sidecar_status_record() { return sidecar_supervision().status_record(); }

}  // namespace vantrel
