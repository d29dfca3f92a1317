/*
 * Decodes the observability JSON into private mirror structs through json bindings, then
 * ParseConfig checks them one field at a time and copies the accepted values into the public
 * Metrics and Tracing records. Nested objects sit in a Section whose value is created once and
 * then read into again, so a repeated object merges with the earlier one. SplitHostPort and
 * validateOTLP check collector endpoints, and FormatFloatV prints numbers inside error texts.
 * Checks return the first error found, with metric checks before tracing checks.
 */
#include "telemetry/config.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "errors/quote.h"
#include "json/reader.h"

namespace gw::telemetry::config {
namespace {

// The input document. Sections are merged when repeated, so they are read
// through Section rather than std::optional (which would start afresh).
template <typename T>
struct Section {
  // Absent until the member appears; a later JSON null makes it absent again.
  std::optional<T> Value;
};

// Null clears the section; otherwise an existing value is read into in place rather than replaced,
// so a second occurrence of the member only overwrites the fields it names.
template <typename T>
Status ReadInto(json::Reader& r, Section<T>& out) {
  if (r.ConsumeNull()) {
    out.Value.reset();
    return {};
  }
  if (!out.Value) out.Value.emplace();
  return ReadInto(r, *out.Value);
}

struct OTLPBlock {
  std::string Endpoint;
  bool Insecure = false;
};

struct PrometheusBlock {
  // Optional so that an unset port can be told apart from an explicit 0, which disables the pull
  // exporter.
  std::optional<int32_t> Port;
  std::string Path;
};

struct MetricsBlock {
  std::optional<bool> Enabled;
  Section<PrometheusBlock> Prometheus;
  Section<OTLPBlock> OTLP;
  std::string SemconvSchema;
  std::vector<std::string> CustomLabels;
  std::optional<int64_t> CardinalityLimit;
};

struct TracingBlock {
  bool Enabled = false;
  Section<OTLPBlock> OTLP;
  double SampleRatio = 0;
  bool CaptureContent = false;
};

struct ObservabilityBlock {
  Section<MetricsBlock> Metrics;
  Section<TracingBlock> Tracing;
};

// Binds only the two collector fields; the endpoint's form is checked later by validateOTLP.
Status ReadInto(json::Reader& r, OTLPBlock& out) {
  return json::StaticBinding<OTLPBlock>([](json::Binding<OTLPBlock>& b) {
           b.Field("Endpoint", &OTLPBlock::Endpoint).Field("Insecure", &OTLPBlock::Insecure);
         })
      .Read(r, out);
}

Status ReadInto(json::Reader& r, PrometheusBlock& out) {
  return json::StaticBinding<PrometheusBlock>([](json::Binding<PrometheusBlock>& b) {
           b.Field("Port", &PrometheusBlock::Port).Field("Path", &PrometheusBlock::Path);
         })
      .Read(r, out);
}

Status ReadInto(json::Reader& r, MetricsBlock& out) {
  return json::StaticBinding<MetricsBlock>([](json::Binding<MetricsBlock>& b) {
           b.Field("Enabled", &MetricsBlock::Enabled)
               .Field("Prometheus", &MetricsBlock::Prometheus)
               .Field("OTLP", &MetricsBlock::OTLP)
               .Field("SemconvSchema", &MetricsBlock::SemconvSchema)
               .Field("CustomLabels", &MetricsBlock::CustomLabels)
               .Field("CardinalityLimit", &MetricsBlock::CardinalityLimit);
         })
      .Read(r, out);
}

Status ReadInto(json::Reader& r, TracingBlock& out) {
  return json::StaticBinding<TracingBlock>([](json::Binding<TracingBlock>& b) {
           b.Field("Enabled", &TracingBlock::Enabled)
               .Field("OTLP", &TracingBlock::OTLP)
               .Field("SampleRatio", &TracingBlock::SampleRatio)
               .Field("CaptureContent", &TracingBlock::CaptureContent);
         })
      .Read(r, out);
}

Status ReadInto(json::Reader& r, ObservabilityBlock& out) {
  return json::StaticBinding<ObservabilityBlock>([](json::Binding<ObservabilityBlock>& b) {
           b.Field("Metrics", &ObservabilityBlock::Metrics).Field("Tracing", &ObservabilityBlock::Tracing);
         })
      .Read(r, out);
}

// The same six characters that isspace accepts in the C locale, without depending on the current
// locale.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A present section is copied even when its endpoint is empty; validateOTLP then turns a blank
// endpoint into absent.
std::optional<OTLPExport> ToExport(const Section<OTLPBlock>& in) {
  if (!in.Value) return std::nullopt;
  return OTLPExport{in.Value->Endpoint, in.Value->Insecure};
}

Error ConfigError(std::string_view text) { return Error("observability config: " + std::string(text)); }

}  // namespace

// Takes the shortest round-trip digits from to_chars, strips the sign and point, and lays them out
// again by the decimal exponent. Example: 1500 gives "1.5e+03", so the digits are "15" and the
// exponent is 3, which prints as "1500".
std::string FormatFloatV(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e[+-]x.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e = sci.find('e');
  const int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  std::string_view mantissa = sci.substr(0, e);
  const bool neg = !mantissa.empty() && mantissa.front() == '-';
  if (neg) mantissa.remove_prefix(1);
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  std::string out = neg ? "-" : "";
  // Covers both zeros: -0.0 compares equal to 0 and keeps its sign, giving "-0".
  if (d == 0) return out + "0";
  // Example: 1e6 has exponent 6 and prints as "1e+06"; 0.0001 has exponent -4 and stays plain.
  if (exp < -4 || exp >= 6) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exp < 0 ? "e-" : "e+";
    const int mag = std::abs(exp);
    // The exponent always has at least two digits, so 1e-5 gives "1e-05".
    if (mag < 10) out += "0";
    out += std::to_string(mag);
    return out;
  }
  // Example: 0.001 has digits "1" and exponent -3, giving "0." followed by two zeros and then "1".
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    return out + digits;
  }
  const size_t intDigits = static_cast<size_t>(exp) + 1;
  // All digits are in the integer part, so zeros pad it out: digits "15" with exponent 3 give
  // "1500".
  if (digits.size() <= intDigits) return out + digits + std::string(intDigits - digits.size(), '0');
  // Example: 12.5 has digits "125" and exponent 1; two integer digits give "12.5".
  out.append(digits, 0, intDigits);
  out += '.';
  out.append(digits, intDigits);
  return out;
}

// The port is always what follows the last colon and may be empty: "[::1]:" passes here, and the
// empty port is refused by validateOTLP.
Status SplitHostPort(std::string_view hostport, std::string& host, std::string& port) {
  const auto fail = [&](std::string_view why) -> Status {
    return Error("address " + std::string(hostport) + ": " + std::string(why));
  };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  const size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return fail(kMissingPort);
  size_t j = 0, k = 0;
  std::string_view h;
  if (hostport.front() == '[') {
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail(kMissingPort);
    // Example: "[::1]80" puts the last colon inside the brackets, so the character after ']' is
    // '8' and the error is the missing port.
    if (end + 1 != i) return fail(hostport[end + 1] == ':' ? kTooManyColons : kMissingPort);
    h = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    h = hostport.substr(0, i);
    if (h.find(':') != std::string_view::npos) return fail(kTooManyColons);
  }
  // For a bracketed host, j and k skip the opening '[' and the matching ']'; for a plain host both
  // searches start at 0, so any bracket fails.
  if (hostport.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  host = std::string(h);
  port = std::string(hostport.substr(i + 1));
  return {};
}

// A whitespace-only endpoint counts as absent. Split failures keep the SplitHostPort error as the
// cause. ":4317" splits cleanly but fails here on its empty host. The endpoint is returned
// untrimmed.
Result<std::optional<OTLPExport>> validateOTLP(std::string_view scope, const std::optional<OTLPExport>& otlp) {
  if (!otlp || TrimSpace(otlp->Endpoint).empty()) return std::optional<OTLPExport>();
  std::string host, port;
  const std::string prefix =
      std::string(scope) + ".OTLP.Endpoint " + Quote(otlp->Endpoint) + " is invalid (want host:port)";
  if (Status st = SplitHostPort(otlp->Endpoint, host, port); !st.ok()) {
    return Error::Wrapping("observability config: " + prefix + ": " + st.error().message(), st.error());
  }
  if (host.empty() || port.empty()) return ConfigError(prefix);
  return otlp;
}

// Only an explicit Enabled false turns metrics off; an absent block means on.
bool MetricsEnabled(const std::optional<Metrics>& m) { return !m || !m->Enabled || *m->Enabled; }

bool TracingEnabled(const std::optional<Tracing>& t) { return t && t->Enabled; }

// The result is absent only for blank text; "{}" gives a present Observability with both sections
// absent.
Result<std::optional<Observability>> ParseConfig(std::string_view text) {
  if (TrimSpace(text).empty()) return std::optional<Observability>();
  Result<ObservabilityBlock> block = json::Decode<ObservabilityBlock>(text);
  if (!block) return Error::Wrap("invalid observability JSON", block.error());

  Observability out;
  if (const auto& in = block->Metrics.Value) {
    Metrics m;
    m.Enabled = in->Enabled;
    const auto& prom = in->Prometheus.Value;
    // Port 0 passes this check; it is the value that disables the pull exporter.
    if (prom && prom->Port && (*prom->Port < 0 || *prom->Port > 65535)) {
      return ConfigError("Observability.Metrics.Prometheus.Port " + std::to_string(*prom->Port) +
                         " is invalid (0 disables, otherwise 1-65535)");
    }
    // An empty path is accepted and means the fixed path; only a different non-empty path is
    // refused.
    if (prom && !prom->Path.empty() && prom->Path != kMetricsPath) {
      return ConfigError("Observability.Metrics.Prometheus.Path " + Quote(prom->Path) +
                         " is not configurable; the scrape path is fixed at " + std::string(kMetricsPath));
    }
    // Prometheus is recorded only when a port was given; a block with just a Path leaves it
    // absent.
    if (prom && prom->Port) m.Prometheus = MetricsPrometheus{*prom->Port};
    if (!in->SemconvSchema.empty() && in->SemconvSchema != kSemconvSchema) {
      return ConfigError("Observability.Metrics.SemconvSchema " + Quote(in->SemconvSchema) +
                         " is not supported (only " + std::string(kSemconvSchema) + " is implemented)");
    }
    if (!in->CustomLabels.empty()) {
      return ConfigError(
          "Observability.Metrics.CustomLabels is not implemented; remove it (no promoted labels are emitted)");
    }
    Result<std::optional<OTLPExport>> otlp = validateOTLP("Observability.Metrics", ToExport(in->OTLP));
    if (!otlp) return otlp.error();
    m.OTLP = *otlp;
    // The bounds are inclusive: 2 and 1000000 are accepted, 1 is refused.
    if (const auto& limit = in->CardinalityLimit;
        limit && (*limit < kMinCardinalityLimit || *limit > kMaxCardinalityLimit)) {
      return ConfigError("Observability.Metrics.CardinalityLimit " + std::to_string(*limit) + " is invalid (" +
                         std::to_string(kMinCardinalityLimit) + "-" + std::to_string(kMaxCardinalityLimit) +
                         " series per instrument)");
    }
    m.CardinalityLimit = in->CardinalityLimit;
    out.Metrics = std::move(m);
  }

  const auto& in = block->Tracing.Value;
  // Without a tracing section the metric result is returned as it is.
  if (!in) return std::optional<Observability>(std::move(out));
  // Written so that NaN, which no comparison admits, is refused too.
  if (!(in->SampleRatio >= 0 && in->SampleRatio <= 1)) {
    return ConfigError("Observability.Tracing.SampleRatio " + FormatFloatV(in->SampleRatio) + " must be in [0,1]");
  }
  Result<std::optional<OTLPExport>> otlp = validateOTLP("Observability.Tracing", ToExport(in->OTLP));
  if (!otlp) return otlp.error();
  // Disabled tracing may still carry an endpoint; enabled tracing must have one, because traces
  // have no pull path.
  if (in->Enabled && !*otlp) {
    return ConfigError(
        "Observability.Tracing.Enabled is true but no OTLP.Endpoint is set (tracing has no pull endpoint)");
  }
  out.Tracing = Tracing{in->Enabled, *otlp, in->SampleRatio, in->CaptureContent};
  return std::optional<Observability>(std::move(out));
}

}  // namespace gw::telemetry::config
