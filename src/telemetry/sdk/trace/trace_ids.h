#pragma once

// Trace and span ids from a cryptographically secure source, so ids are
// unpredictable to anyone who sees other ids of this process.

#include "telemetry/sdk/trace/span_context.h"

namespace gw::telemetry {

// A random non-zero id. Safe for concurrent use.
TraceID NewTraceID();
SpanID NewSpanID();

}  // namespace gw::telemetry
