// The observability block comes from the command line: whatever it holds,
// ParseConfig returns a configuration or an error, never crashes, and what
// it accepts keeps the promises the provider relies on.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "telemetry/config.h"

namespace {

using namespace gw::telemetry::config;

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckEndpoint(const std::optional<OTLPExport>& otlp) {
  if (!otlp) return;
  std::string host, port;
  Check(SplitHostPort(otlp->Endpoint, host, port).ok());
  Check(!host.empty() && !port.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto got = ParseConfig(text);
  auto again = ParseConfig(text);
  Check(got.ok() == again.ok());
  if (!got.ok()) {
    Check(!got.error().message().empty());
    Check(got.error().message() == again.error().message());
    return 0;
  }
  Check(*got == *again);
  if (!got->has_value()) return 0;
  const Observability& o = **got;
  if (o.Metrics) {
    if (o.Metrics->Prometheus) Check(o.Metrics->Prometheus->Port >= 0 && o.Metrics->Prometheus->Port <= 65535);
    CheckEndpoint(o.Metrics->OTLP);
  }
  if (o.Tracing) {
    Check(std::isfinite(o.Tracing->SampleRatio) && o.Tracing->SampleRatio >= 0 && o.Tracing->SampleRatio <= 1);
    CheckEndpoint(o.Tracing->OTLP);
    if (TracingEnabled(o.Tracing)) Check(o.Tracing->OTLP.has_value());
  }
  return 0;
}
