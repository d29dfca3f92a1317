#pragma once

// OTLP/gRPC push of metrics on the official OTLP schema.

#include <memory>
#include <string>

#include "errors/error.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "telemetry/sdk/metrics/reader.h"

namespace gw::telemetry {

// One collection as an OTLP export request: one resource, one scope,
// cumulative sums (monotonic for counters), histograms with min and max,
// and gauges.
opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest ToOTLP(const sdk::ResourceMetrics& metrics);

// An exporter to the collector at `endpoint` (host:port): plaintext when
// `insecure`, otherwise TLS verified against the system trust store. The
// connection is made lazily: an unreachable collector fails exports, not this.
Result<std::unique_ptr<sdk::MetricExporter>> NewOTLPMetricExporter(const std::string& endpoint, bool insecure);

}  // namespace gw::telemetry
