#pragma once

// The meter bridge: a usage-metering sink that records each settled
// exchange's token counts in the gateway metrics
// (gen_ai.client.token.usage). The process places it beside the no-op
// sink in a fan-out. It lives here, above telemetry, so that telemetry
// knows nothing of metering.

#include <memory>

#include "metering/meter.h"
#include "telemetry/metrics.h"

namespace gw::metering {

// A sink over `metrics` (which may be absent or switched off: the sink then
// records nothing). The request id, cluster, streaming flag and total of a
// record are not part of the measurement.
std::shared_ptr<Meter> NewMetricsMeter(telemetry::Metrics metrics);

}  // namespace gw::metering
