#pragma once

// The observability block: every telemetry setting the gateway takes, as
// one JSON document given on the command line. ParseConfig reads and
// validates it; the telemetry provider consumes the result. Messages name
// fields by their path in the control plane's configuration entry
// ("Observability.Metrics.Prometheus.Port").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace gw::telemetry::config {

// The scrape path, the only one accepted.
inline constexpr std::string_view kMetricsPath = "/metrics";
// The default Prometheus scrape port.
inline constexpr int32_t kDefaultPrometheusPort = 9105;
// Series each metric instrument keeps (the overflow series included) when
// the block names no limit, and the bounds a named one must keep to.
inline constexpr int64_t kDefaultCardinalityLimit = 10000;
inline constexpr int64_t kMinCardinalityLimit = 2;
inline constexpr int64_t kMaxCardinalityLimit = 1000000;
// The one semantic-convention version implemented.
inline constexpr std::string_view kSemconvSchema = "1.37.0";

// An OTLP/gRPC collector. A record produced by ParseConfig has an endpoint
// that splits into a non-empty host and a non-empty port.
struct OTLPExport {
  std::string Endpoint;  // host:port, kept exactly as written
  bool Insecure = false;

  friend bool operator==(const OTLPExport&, const OTLPExport&) = default;
};

struct MetricsPrometheus {
  int32_t Port = 0;  // 0..65535; 0 disables the pull exporter

  friend bool operator==(const MetricsPrometheus&, const MetricsPrometheus&) = default;
};

// The metric settings (not the instrument set).
struct Metrics {
  std::optional<bool> Enabled{};  // absent and true both mean on
  std::optional<MetricsPrometheus> Prometheus{};
  std::optional<OTLPExport> OTLP{};
  // Series per instrument, the overflow series included; absent means
  // kDefaultCardinalityLimit. Within the bounds above.
  std::optional<int64_t> CardinalityLimit{};

  friend bool operator==(const Metrics&, const Metrics&) = default;
};

// The trace settings. A record produced by ParseConfig with Enabled true
// has an OTLP record; SampleRatio lies in [0, 1].
struct Tracing {
  bool Enabled = false;
  std::optional<OTLPExport> OTLP{};
  double SampleRatio = 0;
  bool CaptureContent = false;

  friend bool operator==(const Tracing&, const Tracing&) = default;
};

struct Observability {
  std::optional<config::Metrics> Metrics{};
  std::optional<config::Tracing> Tracing{};

  friend bool operator==(const Observability&, const Observability&) = default;
};

// Parses and validates the observability block. Empty or white-space text
// yields absent (the defaults) and no error. Member names match without
// regard to case, unknown members are ignored, null leaves a member absent,
// a repeated member wins over the earlier one (a repeated object is merged
// member by member). Checks run in a fixed order (all metric checks before
// all tracing checks) and the first failure is returned. No side effects.
Result<std::optional<Observability>> ParseConfig(std::string_view text);

// True when `m` is absent, or its Enabled is absent or true.
bool MetricsEnabled(const std::optional<Metrics>& m);

// True only when `t` is present with Enabled true.
bool TracingEnabled(const std::optional<Tracing>& t);

// Go-style host:port split: the port is everything after the last colon; a
// host starting with "[" must be a bracketed literal closed right before
// that colon. Fails with "address <hostport>: <reason>".
Status SplitHostPort(std::string_view hostport, std::string& host, std::string& port);

// Validates an optional collector setting under `scope`
// ("Observability.Metrics"): absent or a blank endpoint gives absent.
Result<std::optional<OTLPExport>> validateOTLP(std::string_view scope, const std::optional<OTLPExport>& otlp);

// A number as error texts print it: the shortest digits that read back to
// the same double, in exponent form ("1e+06", "1e-05") when the decimal
// exponent is below -4 or 6 and above, plain otherwise ("1.5", "-0.1", "2").
std::string FormatFloatV(double d);

}  // namespace gw::telemetry::config
