#pragma once

// The trace half of the telemetry provider's set-up: from the tracing
// settings to a Tracer and the operation that stops its pipeline.

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "errors/error.h"
#include "log/logger.h"
#include "telemetry/config.h"
#include "telemetry/sdk/resource.h"
#include "telemetry/tracer.h"

namespace gw::telemetry {

struct TraceSetup {
  telemetry::Tracer Tracer;
  // Flushes what is queued and stops the span pipeline within the deadline;
  // empty when tracing is off (there is nothing to stop). The provider runs
  // it after the meter provider's shutdown.
  std::function<Status(std::chrono::steady_clock::time_point deadline)> Shutdown;
};

// Tracing off: a disabled Tracer that still names `service`. Tracing on:
// an OTLP/gRPC exporter for the configured collector (30 s per export), a
// batch span processor (queue, batch size and delay at the OpenTelemetry
// defaults, adjustable with the OTEL_BSP_* variables of `env`; 30 s per
// batch export), a parent-based sampler with the
// configured root ratio, and the INFO record "tracing enabled". Export
// failures later go to the process-wide telemetry error handler.
Result<TraceSetup> SetupTracing(const std::optional<config::Tracing>& tracing, const Resource& resource,
                                std::string_view service, const log::Logger& logger,
                                const EnvLookup& env = ProcessEnv());

}  // namespace gw::telemetry
