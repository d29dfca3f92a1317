#include "telemetry/metrics.h"

#include "telemetry/instruments.h"

namespace gw::telemetry {

// Until the metrics core lands, only absent catalogues exist: every
// operation below is the absent path.

bool Metrics::on() const { return false; }
void Metrics::RequestFinished(const Context&, const RequestOutcome&) const {}
void Metrics::RequestAdmitted(const Context&) const {}
void Metrics::RequestReleased(const Context&) const {}
void Metrics::StageCompleted(const Context&, std::string_view, std::chrono::nanoseconds) const {}
void Metrics::ExtProcOverhead(const Context&, std::string_view, std::chrono::nanoseconds) const {}
void Metrics::ExtProcStreamError(const Context&, std::string_view, std::string_view) const {}
void Metrics::RequestBodySize(const Context&, int64_t) const {}
void Metrics::StreamAborted(const Context&, std::string_view) const {}
void Metrics::TokensUsed(const Context&, const TokenUsage&) const {}
void Metrics::ProviderCallCompleted(const Context&, const ProviderExchange&) const {}
void Metrics::PIIDetected(const Context&, std::string_view, std::string_view, std::string_view) const {}
void Metrics::RetriesObserved(const Context&, std::string_view, int64_t) const {}
void Metrics::UpstreamError(const Context&, std::string_view, std::string_view, int) const {}
void Metrics::IdentityResolved(const Context&, std::string_view, std::string_view) const {}
void Metrics::PolicyActivated(const Context&, std::string_view, std::string_view, std::chrono::nanoseconds) const {}
void Metrics::ConfigReloaded(const Context&, std::string_view, std::string_view) const {}

}  // namespace gw::telemetry
