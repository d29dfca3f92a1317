#pragma once

// The meter bridge: a usage-metering sink that records each settled
// exchange's token counts in the gateway metrics
// (gen_ai.client.token.usage). The process places it beside the no-op
// sink in a fan-out.

#include <memory>

#include "metering/meter.h"
#include "telemetry/metrics.h"

namespace gw::telemetry {

// A sink over `metrics` (which may be absent or switched off: the sink then
// records nothing). The request id, cluster, streaming flag and total of a
// record are not part of the measurement.
std::shared_ptr<metering::Meter> NewMeter(Metrics metrics);

}  // namespace gw::telemetry
