#pragma once

// How one exchange is recognised across Envoy's two filters and the
// provider: the request id, the caller's tenant label and the headers the
// downstream filter stamps for the upstream one.

#include <array>
#include <string>
#include <string_view>

#include "extproc/headers.h"
#include "telemetry/tracer.h"

namespace gw::extproc {

// The order in which stamped headers are written: the correlation headers,
// then the trace headers.
inline constexpr std::array<std::string_view, 6> kStampedHeaderOrder = {kAIRequestIDHeader,
                                                                        kTenantHeader,
                                                                        kRequestedModelHeader,
                                                                        telemetry::kTraceHeaderKeys[0],
                                                                        telemetry::kTraceHeaderKeys[1],
                                                                        telemetry::kTraceHeaderKeys[2]};

// The exchange's request id. The upstream filter takes the one the
// downstream filter stamped (x-ai-request-id); either side otherwise takes
// Envoy's x-request-id, and generates one when that is missing too. The
// downstream side never trusts a client's x-ai-request-id.
std::string ensureRequestID(const Headers& headers, bool upstream);

// 16 bytes from the system's secure random source as 32 lower-case hex
// digits; "unknown" if the source fails.
std::string generateRequestID();

// "partition/namespace" when at least one of them is not empty, else empty.
std::string tenantLabel(std::string_view partition, std::string_view ns);

}  // namespace gw::extproc
