#pragma once

// The Prometheus side of the metrics core: a private registry (the gateway's
// instruments plus the process collector) rendered in the text exposition
// format 0.0.4 or OpenMetrics 1.0.0, chosen by the scrape's Accept header.
// Names follow the OpenTelemetry-to-Prometheus rules: dots become
// underscores, unit suffixes ("_seconds" for "s", "_bytes" for "By", none
// for units in braces), "_total" on counters, histograms as
// "_bucket"/"_sum"/"_count", the resource as a `target_info` series, and
// `otel_scope_name` on every instrument series.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/sdk/metrics/meter.h"

namespace gw::telemetry::prometheus {

enum class Format { kText004, kOpenMetrics100 };

// OpenMetrics when the Accept header asks for application/openmetrics-text,
// the text format otherwise.
Format Negotiate(std::string_view accept);
std::string_view ContentType(Format format);

// One sample of a collector outside the metrics core (the process
// collector): written as is, without scope label.
struct Sample {
  std::string Name;  // the full sample name, "_total" included for counters
  std::string Help;
  bool Counter = false;
  double Value = 0;
};

// A source of extra samples, called on every scrape.
using Collector = std::function<std::vector<Sample>()>;

// The standard process collector: process_cpu_seconds_total,
// process_start_time_seconds, process_resident_memory_bytes,
// process_virtual_memory_bytes, process_open_fds, process_max_fds (from
// /proc; a value that cannot be read is left out).
std::vector<Sample> ProcessSamples();

// The runtime-statistics collector: process_threads, the number of
// operating-system threads of the process.
std::vector<Sample> RuntimeSamples();

// The Prometheus name of an instrument: sanitized, with its unit suffix and,
// for counters, "_total".
std::string MetricName(const sdk::MetricData& metric);

// Renders one collection and the extra samples.
std::string Write(const sdk::ResourceMetrics& metrics, const std::vector<Sample>& extra, Format format);

// The answer to one scrape.
struct Scrape {
  std::string ContentType;
  std::string Body;
};

// The scrape handler over a private registry: the provider's instruments
// and the given collectors, in order.
class Registry {
 public:
  Registry(std::shared_ptr<sdk::MeterProvider> provider, std::vector<Collector> collectors)
      : provider_(std::move(provider)), collectors_(std::move(collectors)) {}

  Scrape Serve(std::string_view accept) const;

 private:
  std::shared_ptr<sdk::MeterProvider> provider_;
  std::vector<Collector> collectors_;
};

}  // namespace gw::telemetry::prometheus
