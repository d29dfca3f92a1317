#pragma once

// Exports finished spans to an OpenTelemetry collector over OTLP/gRPC
// (the collector's TraceService.Export).

#include <chrono>
#include <memory>
#include <string>

#include "errors/error.h"
#include "telemetry/sdk/resource.h"
#include "telemetry/sdk/trace/span_data.h"

namespace gw::telemetry {

struct OTLPTraceExporterOptions {
  std::string Endpoint;   // host:port
  bool Insecure = false;  // plaintext; otherwise TLS with the system trust store
  // The longest one export may take, retries included.
  std::chrono::milliseconds Timeout{30000};
  // The wait before the first retry of a failed export; each later wait
  // doubles, up to 30 s.
  std::chrono::milliseconds FirstBackoff{5000};
  telemetry::Resource Resource;  // stamped on every batch
  std::string ScopeName;         // the instrumentation scope of every span
};

// Builds the exporter. Nothing is connected yet: an unreachable collector
// shows up as export errors later, never here. A failed export is retried
// while time remains when the collector's answer says a retry may succeed:
// CANCELLED, DEADLINE_EXCEEDED, ABORTED, OUT_OF_RANGE, UNAVAILABLE,
// DATA_LOSS, and RESOURCE_EXHAUSTED only when it carries retry information.
Result<std::unique_ptr<SpanExporter>> NewOTLPTraceExporter(OTLPTraceExporterOptions options);

// Builds the request body for `batch`, exposed for tests: every text is
// made valid UTF-8 (invalid bytes become U+FFFD), because collectors refuse
// a whole batch over one bad string.
std::string SerializeTraceRequest(const std::vector<SpanData>& batch, const Resource& resource,
                                  std::string_view scope_name);

}  // namespace gw::telemetry
