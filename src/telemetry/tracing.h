#pragma once

// Building tracers: an enabled one over a span processor, or a disabled one
// whose every operation does nothing.

#include <memory>
#include <string>

#include "telemetry/sdk/trace/sampler.h"
#include "telemetry/sdk/trace/span_data.h"
#include "telemetry/tracer.h"

namespace gw::telemetry {

// An enabled tracer: spans are sampled by `sampler` and, when sampled,
// handed to `processor` as they end. `service` is stamped on stream and
// provider-call spans as mesh.extproc.processor when not empty.
Tracer NewTracer(std::shared_ptr<SpanProcessor> processor, Sampler sampler, std::string service, bool capture_content);

// A present tracer with tracing off: every operation is a no-op.
Tracer NewDisabledTracer(std::string service);

}  // namespace gw::telemetry
