#pragma once

// Internal to the telemetry folder: the instrument set behind a Metrics
// handle, and the builder that makes it.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "telemetry/metrics.h"
#include "telemetry/sdk/metrics/meter.h"

namespace gw::telemetry::internal {

// The policy currently enforcing, as the version gauge reports it.
struct PolicyVersionState {
  std::string hash;
  std::string kind;
};

// Replaced by PolicyActivated, read by the version gauge's callback on the
// collecting thread. Shared by both, so neither outlives it.
class PolicyVersion {
 public:
  void Set(std::string_view hash, std::string_view kind);
  // Absent before the first activation.
  std::shared_ptr<const PolicyVersionState> Get() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const PolicyVersionState> state_;
};

// The gateway's instruments, in catalogue order. Handles from a no-op
// meter record nothing; `enabled` false short-cuts every operation.
class Instruments {
 public:
  bool enabled = false;
  sdk::Counter requests;
  sdk::UpDownCounter requestsInFlight;
  sdk::Float64Histogram stageDuration;
  sdk::Float64Histogram extProcOverhead;
  sdk::Counter extProcStreamErrors;
  sdk::Int64Histogram requestBody;
  sdk::Counter streamAborts;
  sdk::Int64Histogram tokenUsage;
  sdk::Float64Histogram requestDuration;
  sdk::Float64Histogram timeToFirstToken;
  sdk::Float64Histogram timePerOutputToks;
  sdk::Counter piiDetections;
  sdk::Counter retries;
  sdk::Counter upstreamErrors;
  sdk::Counter identityResolutions;
  sdk::Counter refusals;
  sdk::Float64Histogram policyActivation;
  sdk::Counter configReloads;
  sdk::Counter limitsDecisions;
  sdk::Counter limitsStoreErrors;
  sdk::Counter limitsEstimatedTokens;

  std::shared_ptr<PolicyVersion> policyVersion = std::make_shared<PolicyVersion>();
  std::shared_ptr<PolicyVersion> limitsVersion = std::make_shared<PolicyVersion>();

  // Keeps the instruments' storage alive as long as the handle set.
  std::shared_ptr<sdk::MeterProvider> provider;
};

// Builds the catalogue on `meter` (newInstruments): the synchronous
// instruments in catalogue order, remembering only the first creation
// error, then the build-info and policy-version gauges. `provider` owns the
// meter's storage (null for the no-op meter).
Result<Metrics> newInstruments(const sdk::Meter& meter, std::shared_ptr<sdk::MeterProvider> provider,
                               std::string_view version, std::string_view commit, bool enabled);

// A metric attribute value: empty becomes "unset", a longer one is cut to
// its first 128 bytes. The result views `value` or a literal.
std::string_view attrValue(std::string_view value);

// "unset" for 0, otherwise the decimal text.
std::string statusValue(int code);

// The gen_ai.request.model label of metrics and provider-call spans alike:
// the requested model when empty, "auto" (the placeholder llm::kAutoModel
// names; telemetry sits below llm), or equal to the served model; "other"
// otherwise, so a client-chosen name becomes a label only when it names a
// real model.
std::string_view requestModelLabel(std::string_view requested, std::string_view served);

}  // namespace gw::telemetry::internal
