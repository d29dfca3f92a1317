#pragma once

#include <memory>

#include "limits/metrics.h"
#include "telemetry/metrics.h"

namespace gw::limits {

// The limits measurements recorded in the gateway's metric catalogue:
// gateway.limits.decisions, gateway.limits.store.errors,
// gateway.limits.estimated_tokens, gateway.limits.version.info, and the
// reloads and activation times of the limits text beside the PII policy's
// (kind "limits"). An absent catalogue records nothing.
std::shared_ptr<const Metrics> NewTelemetryMetrics(telemetry::Metrics metrics);

}  // namespace gw::limits
