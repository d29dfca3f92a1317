#pragma once

// The telemetry provider: turns the observability configuration into
// working pipelines (metrics pulled by Prometheus and/or pushed over OTLP,
// spans pushed over OTLP), owns the resource and the histogram layouts, and
// shuts everything it started down in order.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "log/logger.h"
#include "telemetry/config.h"
#include "telemetry/export/prometheus.h"
#include "telemetry/metrics.h"
#include "telemetry/sdk/resource.h"

namespace gw::telemetry {

using Deadline = std::chrono::steady_clock::time_point;

// The histogram bucket layouts, one view per unit ("s", "By", "{token}").
std::vector<sdk::View> HistogramViews();

// Provider is made once by New and lives as long as the process. Its
// fields are fixed after New.
class Provider {
 public:
  // The handle the rest of the gateway records through.
  const telemetry::Telemetry& Telemetry() const { return telemetry_; }

  // The Prometheus scrape, absent unless the pull exporter is on.
  const std::shared_ptr<const prometheus::Registry>& Handler() const { return handler_; }
  // ":" and the scrape port; empty unless the pull exporter is on.
  const std::string& Addr() const { return addr_; }
  // "/metrics" while metrics are enabled, empty when they are disabled.
  const std::string& Path() const { return path_; }

  // Runs every shutdown entry in registration order (the metric pipeline,
  // then the trace pipeline), each within `deadline`, going on after
  // failures; the failures joined by line breaks. The instruments and the
  // tracer stay callable afterwards; nothing more is exported.
  Status Shutdown(Deadline deadline);

  // The provider's metrics core, absent when metrics are disabled. Tests
  // read recorded values through it.
  const std::shared_ptr<sdk::MeterProvider>& meterProvider() const { return meterProvider_; }

 private:
  friend Result<std::unique_ptr<Provider>> newProvider(const std::optional<config::Observability>&, std::string_view,
                                                       std::string_view, std::string_view, const log::Logger&, bool,
                                                       const EnvLookup&);
  Status setupMetrics(const std::optional<config::Metrics>& cfg, const Resource& resource, std::string_view version,
                      std::string_view commit, const log::Logger& logger, const EnvLookup& env);

  telemetry::Telemetry telemetry_;
  std::shared_ptr<const prometheus::Registry> handler_;
  std::string addr_;
  std::string path_;
  bool mcp_ = false;
  std::shared_ptr<sdk::MeterProvider> meterProvider_;
  std::vector<std::function<Status(Deadline)>> shutdown_;
};

// Shutdown on an absent provider returns no error.
Status Shutdown(Provider* provider, Deadline deadline);

// New builds the provider for `cfg` (absent means the defaults: metrics on
// with the Prometheus pull exporter on port 9105, tracing off). `service`
// defaults to "ostrel-inference-gateway". Installs the process-wide
// telemetry error handler with `logger` on first use.
Result<std::unique_ptr<Provider>> New(const std::optional<config::Observability>& cfg, std::string_view service,
                                      std::string_view version, std::string_view commit, const log::Logger& logger);

// New with the protocol-instrument flag (never set by this gateway) and
// the environment to read OTEL_* variables from.
Result<std::unique_ptr<Provider>> newProvider(const std::optional<config::Observability>& cfg, std::string_view service,
                                              std::string_view version, std::string_view commit,
                                              const log::Logger& logger, bool mcp, const EnvLookup& env);

}  // namespace gw::telemetry
