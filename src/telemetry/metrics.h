#pragma once

// The gateway's fixed catalogue of instruments and the only way the rest of
// the gateway records measurements. A default Metrics is absent and records
// nothing; one built with metrics disabled is present with recording off.
// Every operation first checks that recording is on, so a disabled catalogue
// costs one check and builds no attributes.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "telemetry/tracer.h"

namespace gw::telemetry {

namespace internal {
class Instruments;  // the instrument set: defined by the metrics core
}  // namespace internal

struct RequestOutcome {
  std::string Outcome{};  // "served", "error" or "denied"
  int Status = 0;
  std::string Provider{};
  std::string Model{};
  std::string Tenant{};
};

struct ProviderExchange {
  std::string Operation{};
  std::string Provider{};
  std::string RequestedModel{};
  std::string ServedModel{};
  std::string Tenant{};
  std::chrono::nanoseconds Duration{0};
  std::chrono::nanoseconds TimeToFirstToken{0};
  std::chrono::nanoseconds TimePerOutputToken{0};
};

struct TokenUsage {
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  // The counts are the gateway's estimate (no usage was reported): the
  // points carry estimated="true". Reported usage carries no such label.
  bool Estimated = false;
  std::string Operation{};
  std::string Provider{};
  std::string RequestedModel{};
  std::string ServedModel{};
  std::string Tenant{};
};

class Metrics {
 public:
  Metrics() = default;
  explicit Metrics(std::shared_ptr<const internal::Instruments> inst) : inst_(std::move(inst)) {}

  // Every operation takes the caller's context first (exemplars may be drawn
  // from the span it carries).
  void RequestFinished(const Context& ctx, const RequestOutcome& outcome) const;
  void RequestAdmitted(const Context& ctx) const;
  void RequestReleased(const Context& ctx) const;
  void StageCompleted(const Context& ctx, std::string_view stage, std::chrono::nanoseconds elapsed) const;
  void ExtProcOverhead(const Context& ctx, std::string_view phase, std::chrono::nanoseconds elapsed) const;
  void ExtProcStreamError(const Context& ctx, std::string_view phase, std::string_view kind) const;
  void RequestBodySize(const Context& ctx, int64_t bytes) const;
  void StreamAborted(const Context& ctx, std::string_view reason) const;
  void TokensUsed(const Context& ctx, const TokenUsage& usage) const;
  void ProviderCallCompleted(const Context& ctx, const ProviderExchange& exchange) const;
  void PIIDetected(const Context& ctx, std::string_view type, std::string_view scope, std::string_view action) const;
  void RetriesObserved(const Context& ctx, std::string_view outcome, int64_t count) const;
  void UpstreamError(const Context& ctx, std::string_view provider, std::string_view error_type, int code) const;
  void IdentityResolved(const Context& ctx, std::string_view source, std::string_view outcome) const;
  // One request the gateway answered itself with a refusal, by why.
  void Refused(const Context& ctx, std::string_view reason) const;
  void PolicyActivated(const Context& ctx, std::string_view kind, std::string_view hash,
                       std::chrono::nanoseconds elapsed) const;
  void ConfigReloaded(const Context& ctx, std::string_view kind, std::string_view outcome) const;

  // Token budgets and rate limits. One admission decision: `outcome`
  // "admitted", "refused", "unavailable" or "unchecked"; `kind` the refused
  // limit or "none".
  void LimitsDecided(const Context& ctx, std::string_view tenant, std::string_view outcome,
                     std::string_view kind) const;
  // A failed or late counter-store call.
  void LimitsStoreFailed(const Context& ctx, std::string_view operation, std::string_view reason) const;
  // Tokens charged by estimate because no usage arrived.
  void LimitsEstimated(const Context& ctx, std::string_view tenant, int64_t tokens) const;
  // Limits with `hash` are in force (their own version gauge; the policy
  // gauge keeps the PII policy's hash).
  void LimitsActivated(const Context& ctx, std::string_view hash, std::chrono::nanoseconds elapsed) const;

  // Present and recording.
  bool on() const;
  const internal::Instruments* instruments() const { return inst_.get(); }

 private:
  std::shared_ptr<const internal::Instruments> inst_;
};

// Telemetry is the handle the rest of the gateway reaches the instrument
// set and the tracer through. A default handle is absent: both are absent.
struct Telemetry {
  telemetry::Metrics Metrics;
  telemetry::Tracer Tracer;

  const telemetry::Metrics& MetricsOrNil() const { return Metrics; }
  const telemetry::Tracer& TracerOrNil() const { return Tracer; }
};

}  // namespace gw::telemetry
