/*
 * Builds the telemetry provider from the observability configuration. newProvider installs the
 * error handler, builds the resource, sets up metrics through setupMetrics and then tracing
 * through SetupTracing, adding a shutdown entry to shutdown_ for each push pipeline it starts.
 * Provider::Shutdown later runs those entries in that same order. If tracing set-up fails, the
 * metric pipeline already started is shut down before the error is returned.
 */
#include "telemetry/export/provider.h"

#include <cstdio>

#include "telemetry/export/otlp_metrics.h"
#include "telemetry/export/trace_setup.h"
#include "telemetry/instruments.h"
#include "telemetry/sdk/error_handler.h"
#include "telemetry/sdk/metrics/reader.h"

namespace gw::telemetry {

// Views are keyed by unit: seconds buckets run from 0.5 ms to 60 s, bytes from 256 B to 16 MiB in
// powers of four, tokens from 100 to one million.
std::vector<sdk::View> HistogramViews() {
  return {
      {"s", {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60}},
      {"By", {256, 1024, 4096, 16384, 65536, 262144, 1048576, 4194304, 16777216}},
      {"{token}", {100, 500, 1000, 2500, 5000, 10000, 25000, 50000, 100000, 250000, 500000, 1000000}},
  };
}

Status Provider::setupMetrics(const std::optional<config::Metrics>& cfg, const Resource& resource,
                              std::string_view version, std::string_view commit, const log::Logger& logger,
                              const EnvLookup& env) {
  // With metrics disabled the instruments are still built, on a default meter with no provider, so
  // callers record without checks; Path() becomes empty and no shutdown entry is added.
  if (!config::MetricsEnabled(cfg)) {
    Result<Metrics> noop = internal::newInstruments(sdk::Meter(), nullptr, version, commit, false);
    if (!noop) return Error::Wrap("observability: build no-op instruments", noop.error());
    telemetry_.Metrics = *noop;
    logger.Info("metrics disabled");
    path_.clear();
    return {};
  }

  // A configured limit wins; otherwise the package default applies.
  const int64_t limit = cfg && cfg->CardinalityLimit ? *cfg->CardinalityLimit : config::kDefaultCardinalityLimit;
  // Past the limit a new tenant's usage is counted only in the unlabelled
  // overflow series: say so once per instrument, so the operator can raise
  // the limit.
  sdk::OverflowCallback onOverflow = [logger](std::string_view instrument, size_t max) {
    logger.Warn("metric cardinality limit reached; new attribute sets are recorded in the overflow series",
                {{"instrument", instrument}, {"limit", static_cast<int64_t>(max)}});
  };
  meterProvider_ = std::make_shared<sdk::MeterProvider>(sdk::MeterProvider::Options{
      resource, std::string(kInstrumentationScope), HistogramViews(), static_cast<size_t>(limit), onOverflow});
  bool reader = false;

  const int32_t port = cfg && cfg->Prometheus ? cfg->Prometheus->Port : config::kDefaultPrometheusPort;
  // A port of zero or less turns the pull exporter off. The registry reads the same meter provider
  // on each scrape, so it needs no shutdown entry.
  if (port > 0) {
    // A private registry: the instruments, then the runtime and process
    // collectors (which read /proc and cannot fail to register).
    handler_ = std::make_shared<const prometheus::Registry>(
        meterProvider_, std::vector<prometheus::Collector>{prometheus::RuntimeSamples, prometheus::ProcessSamples});
    char addr[16];
    // ":%d" of any int fits in 16 bytes; port 9105 gives ":9105".
    std::snprintf(addr, sizeof addr, ":%d", static_cast<int>(port));
    addr_.assign(addr);
    path_ = std::string(config::kMetricsPath);
    reader = true;
  }

  const std::string endpoint = cfg && cfg->OTLP ? cfg->OTLP->Endpoint : "";
  if (!endpoint.empty()) {
    Result<std::unique_ptr<sdk::MetricExporter>> exporter = NewOTLPMetricExporter(endpoint, cfg->OTLP->Insecure);
    if (!exporter) return Error::Wrap("observability: build otlp metric exporter", exporter.error());
    // The reader's schedule comes from the environment; registering its shutdown lets
    // Provider::Shutdown stop the push pipeline.
    auto periodic = std::make_shared<sdk::PeriodicReader>(meterProvider_, std::move(*exporter),
                                                          sdk::PeriodicSchedule::FromEnv(env));
    shutdown_.push_back([periodic](Deadline deadline) { return periodic->Shutdown(deadline); });
    logger.Info("otlp metrics push enabled", {{"endpoint", endpoint}});
    reader = true;
  }

  // Instruments are built only after the readers exist, on the provider's own meter.
  Result<Metrics> metrics = internal::newInstruments(meterProvider_->GetMeter(), meterProvider_, version, commit, true);
  if (!metrics) return Error::Wrap("observability: build instruments", metrics.error());
  telemetry_.Metrics = *metrics;

  if (!reader) logger.Warn("metrics enabled but no exporter configured: set Prometheus.Port or OTLP.Endpoint");
  return {};
}

Status Provider::Shutdown(Deadline deadline) {
  std::string joined;
  std::optional<Error> first;
  // Every entry runs even after a failure. With failures "a" then "b" the result wraps the first
  // error in the text "a\nb"; a single failure comes back unchanged, since the joined text equals
  // its message.
  for (const auto& entry : shutdown_) {
    Status st = entry(deadline);
    if (st.ok()) continue;
    if (!first) first = st.error();
    if (!joined.empty()) joined += "\n";
    joined += st.error().message();
  }
  if (!first) return {};
  if (joined == first->message()) return *first;
  return Error::Wrapping(joined, *first);
}

Status Shutdown(Provider* provider, Deadline deadline) {
  if (provider == nullptr) return {};
  return provider->Shutdown(deadline);
}

Result<std::unique_ptr<Provider>> newProvider(const std::optional<config::Observability>& cfg, std::string_view service,
                                              std::string_view version, std::string_view commit,
                                              const log::Logger& logger, bool mcp, const EnvLookup& env) {
  if (service.empty()) service = kDefaultServiceName;
  const std::optional<config::Metrics> metrics = cfg ? cfg->Metrics : std::nullopt;
  const std::optional<config::Tracing> tracing = cfg ? cfg->Tracing : std::nullopt;

  InstallErrorHandler(logger);
  const Resource resource = ServiceResource(service, version, commit, env, ReportError);

  auto provider = std::unique_ptr<Provider>(new Provider());
  // Set before setupMetrics, which clears it again when metrics are disabled.
  provider->path_ = std::string(config::kMetricsPath);
  provider->mcp_ = mcp;
  // With `mcp` set no pipeline is started; the call fails at once.
  if (mcp) return Error("observability: protocol instruments are not built by this gateway");

  if (Status st = provider->setupMetrics(metrics, resource, version, commit, logger, env); !st.ok()) {
    return st.error();
  }

  // Trace set-up: a disabled tracer, or the OTLP span pipeline.
  Result<TraceSetup> traces = SetupTracing(tracing, resource, service, logger, env);
  if (!traces) {
    (void)provider->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    return traces.error();
  }
  provider->telemetry_.Tracer = traces->Tracer;
  // A disabled tracer has no shutdown function, so nothing is registered for it.
  if (traces->Shutdown) provider->shutdown_.push_back(traces->Shutdown);
  return provider;
}

Result<std::unique_ptr<Provider>> New(const std::optional<config::Observability>& cfg, std::string_view service,
                                      std::string_view version, std::string_view commit, const log::Logger& logger) {
  return newProvider(cfg, service, version, commit, logger, false, ProcessEnv());
}

}  // namespace gw::telemetry
