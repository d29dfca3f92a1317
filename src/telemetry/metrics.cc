/*
 * Builds the gateway's instrument catalogue on a meter and turns each Metrics operation into
 * measurements on it. newInstruments tries every synchronous instrument, returns the first
 * creation error if any occurred, and otherwise registers four observable gauges whose callbacks
 * run when metrics are collected. The resulting Instruments sits, read-only, behind every Metrics
 * copy. Each recording method returns at once when the handle is absent or disabled; otherwise it
 * clips label values through attrValue, then adds to a counter or records seconds or counts into a
 * histogram. PolicyVersion is the one piece of state written after construction: the activation
 * methods replace it and the version gauges read it.
 */
#include "telemetry/metrics.h"

#include <array>

#include "telemetry/instruments.h"
#include "telemetry/sdk/error_handler.h"

namespace gw::telemetry {
namespace internal {

namespace {

// Label values longer than this many bytes are cut by attrValue, so a 200-byte tenant name is
// recorded as its first 128 bytes.
constexpr size_t kMaxAttrValue = 128;

// Converts the whole seconds and the nanosecond remainder separately and adds them: 1,500,000,000
// ns gives 1 + 0.5 = 1.5. A negative duration comes out negative, since duration_cast truncates
// toward zero.
double Seconds(std::chrono::nanoseconds d) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  return static_cast<double>(whole.count()) + static_cast<double>((d - whole).count()) / 1e9;
}

// The five generative-AI attributes, then room for the token type.
struct GenAIAttributes {
  // Slots 0 to 4 hold the fixed labels in the order five() exposes them; slot 5 is rewritten by
  // withTokenType for each point.
  std::array<sdk::KeyValue, 6> kv;

  // The request-model label goes through requestModelLabel before clipping, so a client-chosen
  // name that matches neither the served model nor "auto" is stored as "other".
  GenAIAttributes(std::string_view operation, std::string_view provider, std::string_view requested,
                  std::string_view served, std::string_view tenant)
      : kv{{{"gen_ai.operation.name", attrValue(operation)},
            {"gen_ai.provider.name", attrValue(provider)},
            {"gen_ai.request.model", attrValue(requestModelLabel(requested, served))},
            {"gen_ai.response.model", attrValue(served)},
            {"tenant", attrValue(tenant)},
            {"gen_ai.token.type", ""}}} {}

  // A view over the first five slots that points into kv, so this object must outlive the Record
  // call that uses the view.
  sdk::Attributes five() const { return sdk::Attributes(kv.data(), 5); }
  // Overwrites the token-type slot on each call, so a view returned earlier now shows the new
  // type; TokensUsed records each view before asking for the next.
  sdk::Attributes withTokenType(std::string_view type) {
    kv[5].Value = type;
    return sdk::Attributes(kv.data(), 6);
  }
};

}  // namespace

// Returns a view into `value` or into the literal, so the result is valid only while the caller's
// text is. Example: "" gives "unset", and a 300-byte model name gives its first 128 bytes.
std::string_view attrValue(std::string_view value) {
  if (value.empty()) return "unset";
  return value.substr(0, kMaxAttrValue);
}

// Example: 503 becomes "503".
std::string statusValue(int code) { return code == 0 ? "unset" : std::to_string(code); }

// Returns `requested` itself, possibly empty, which attrValue later turns into "unset". Example:
// requested "m1" and served "m1" give "m1"; requested "alias" and served "m1" give "other".
std::string_view requestModelLabel(std::string_view requested, std::string_view served) {
  if (requested.empty() || requested == "auto" || requested == served) return requested;
  return "other";
}

// Allocates the new state before taking the lock, so the lock guards only the pointer swap; a
// reader still holding the previous snapshot keeps it alive until it lets go.
void PolicyVersion::Set(std::string_view hash, std::string_view kind) {
  auto next = std::make_shared<const PolicyVersionState>(PolicyVersionState{std::string(hash), std::string(kind)});
  std::lock_guard<std::mutex> lock(mu_);
  state_ = std::move(next);
}

// Copies the pointer under the lock, so the caller gets a consistent hash and kind pair even while
// Set runs on another thread.
std::shared_ptr<const PolicyVersionState> PolicyVersion::Get() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_;
}

Result<Metrics> newInstruments(const sdk::Meter& meter, std::shared_ptr<sdk::MeterProvider> provider,
                               std::string_view version, std::string_view commit, bool enabled) {
  // Shared, so every Metrics copy built from the result refers to one instrument set.
  auto inst = std::make_shared<Instruments>();
  inst->provider = std::move(provider);
  std::optional<Error> first;
  // Keeps the first creation error and goes on with the rest.
  const auto record = [&first](auto created, auto& field) {
    if (created) {
      field = *created;
    } else if (!first) {
      first = created.error();
    }
  };
  const auto counter = [&](std::string_view name, std::string_view description, sdk::Counter& field) {
    record(meter.Int64Counter(name, description), field);
  };
  // Every histogram made through this helper has unit "s"; callers convert their durations with
  // Seconds.
  const auto seconds = [&](std::string_view name, std::string_view description, sdk::Float64Histogram& field) {
    record(meter.Float64Histogram(name, description, "s"), field);
  };
  // Takes the unit before the description, the reverse of the meter call it forwards to; the
  // catalogue lines below pass them in this order.
  const auto intHistogram = [&](std::string_view name, std::string_view unit, std::string_view description,
                                sdk::Int64Histogram& field) {
    record(meter.Int64Histogram(name, description, unit), field);
  };

  counter("gateway.requests", "Requests by terminal outcome, counted once per request.", inst->requests);
  // Made as an up-down counter because RequestReleased subtracts from it; the counter helper only
  // makes counters.
  record(meter.Int64UpDownCounter("gateway.requests.in_flight",
                                  "Requests currently being processed, the saturation signal."),
         inst->requestsInFlight);
  seconds("gateway.stage.duration", "Time spent in each pipeline stage.", inst->stageDuration);
  seconds("gateway.extproc.overhead", "Latency the gateway adds per ext_proc phase.", inst->extProcOverhead);
  counter("gateway.extproc.stream.errors", "ext_proc transport failures that bypass every pipeline stage.",
          inst->extProcStreamErrors);
  intHistogram("gateway.request.body", "By", "Request body size; bodies are buffered, so this drives memory.",
               inst->requestBody);
  counter("gateway.stream.aborts", "Streamed responses that ended without completing.", inst->streamAborts);
  intHistogram("gen_ai.client.token.usage", "{token}", "Tokens billed for a request, split by token type.",
               inst->tokenUsage);
  seconds("gen_ai.server.request.duration", "Provider exchange duration, from routed request to completed response.",
          inst->requestDuration);
  seconds("gen_ai.server.time_to_first_token", "Time to the first streamed token, the perceived-responsiveness SLI.",
          inst->timeToFirstToken);
  seconds("gen_ai.server.time_per_output_token", "Mean inter-token latency across a streamed response.",
          inst->timePerOutputToks);
  counter("gateway.pii.detections",
          "PII detections by type and action; types and actions only, never the matched value.", inst->piiDetections);
  counter("gateway.retries", "Upstream retry attempts, watchable against total requests.", inst->retries);
  counter("gateway.upstream.errors", "Normalized provider errors by type and code; never the provider's message.",
          inst->upstreamErrors);
  counter("gateway.identity.resolutions", "Identity resolutions by source; a fallback is a security-posture event.",
          inst->identityResolutions);
  counter("gateway.refusals", "Requests the gateway refused itself, by reason; never the caller's text.",
          inst->refusals);
  seconds("gateway.policy.activation", "Time from receiving a policy to enforcing it.", inst->policyActivation);
  counter("gateway.config.reloads", "Config reloads by outcome; a failed reload leaves stale policy enforcing.",
          inst->configReloads);
  counter("gateway.limits.decisions", "Admission decisions of token budgets and rate limits, by outcome and limit.",
          inst->limitsDecisions);
  counter("gateway.limits.store.errors",
          "Failed or late calls to the limits counter store; the rule's OnStoreError decides.",
          inst->limitsStoreErrors);
  // Made directly rather than through the counter helper, because it needs the "{token}" unit and
  // the helper passes none.
  record(meter.Int64Counter("gateway.limits.estimated_tokens",
                            "Tokens charged to budgets by estimate because an exchange reported no usage.", "{token}"),
         inst->limitsEstimatedTokens);
  // Any failed creation ends the build here, before any gauge is registered, and the caller sees
  // only the first error.
  if (first) return *first;

  // Computed once: the build never changes while the process runs.
  const std::string versionLabel(attrValue(version));
  // The labels are copied into strings and captured by value, because attrValue returns views into
  // `version` and `commit`, which the caller owns and which may be gone when the callback runs.
  const std::string commitLabel(attrValue(commit));
  Status st =
      meter.Int64ObservableGauge("gateway.build.info", "Always 1; labels carry the running build's version and commit.",
                                 [versionLabel, commitLabel](sdk::Observer& o) {
                                   const sdk::KeyValue kv[] = {{"version", versionLabel}, {"commit", commitLabel}};
                                   o.Observe(1, kv);
                                 });
  if (!st.ok()) return st.error();

  st = meter.Int64ObservableGauge(
      "gateway.policy.version.info", "Always 1; labels carry the hash of the policy currently enforcing.",
      [policy = inst->policyVersion](sdk::Observer& o) {
        // Holding the snapshot keeps hash and kind alive while the labels view them, even if Set
        // replaces the state during collection.
        const auto current = policy->Get();
        // Before the first PolicyActivated the gauge reports no point at all, rather than a
        // placeholder label.
        if (!current) return;
        const sdk::KeyValue kv[] = {{"hash", attrValue(current->hash)}, {"kind", attrValue(current->kind)}};
        o.Observe(1, kv);
      });
  if (!st.ok()) return st.error();

  st = meter.Int64ObservableGauge("gateway.limits.version.info",
                                  "Always 1; labels carry the hash of the limits currently enforcing.",
                                  [limits = inst->limitsVersion](sdk::Observer& o) {
                                    const auto current = limits->Get();
                                    if (!current) return;
                                    // Carries only the hash: every state stored here has kind
                                    // "limits".
                                    const sdk::KeyValue kv[] = {{"hash", attrValue(current->hash)}};
                                    o.Observe(1, kv);
                                  });
  if (!st.ok()) return st.error();

  // A count kept by the error handler, which exporters reach without the
  // catalogue: failed OTLP pushes are otherwise only logged.
  st = meter.Int64ObservableGauge(
      "gateway.telemetry.errors",
      "Telemetry errors since start: failed exports and ignored settings, also logged as telemetry export error.",
      [enabled](sdk::Observer& o) {
        // `enabled` is captured by value when the catalogue is built, so a disabled catalogue
        // registers this gauge but never reports a point.
        if (enabled) o.Observe(ReportedErrors(), {});
      });
  if (!st.ok()) return st.error();

  // Set only after every instrument and gauge exists; each earlier return yields an error and no
  // Metrics.
  inst->enabled = enabled;
  return Metrics(std::move(inst));
}

}  // namespace internal

using internal::attrValue;
using internal::GenAIAttributes;
using internal::Seconds;
using internal::statusValue;

bool Metrics::on() const { return inst_ != nullptr && inst_->enabled; }

void Metrics::RequestFinished(const Context&, const RequestOutcome& o) const {
  if (!on()) return;
  // Held in a local so the text lives until Add returns; status 0 is recorded as "unset".
  const std::string status = statusValue(o.Status);
  const sdk::KeyValue kv[] = {{"outcome", attrValue(o.Outcome)},
                              {"status", status},
                              {"provider", attrValue(o.Provider)},
                              {"model", attrValue(o.Model)},
                              {"tenant", attrValue(o.Tenant)}};
  inst_->requests.Add(1, kv);
}

// Each admission adds one and each release subtracts one, so callers must pair them for the
// in-flight value to return to zero.
void Metrics::RequestAdmitted(const Context&) const {
  if (!on()) return;
  inst_->requestsInFlight.Add(1);
}

void Metrics::RequestReleased(const Context&) const {
  if (!on()) return;
  inst_->requestsInFlight.Add(-1);
}

void Metrics::StageCompleted(const Context&, std::string_view stage, std::chrono::nanoseconds elapsed) const {
  if (!on()) return;
  const sdk::KeyValue kv[] = {{"stage", attrValue(stage)}};
  // Recorded in seconds: an elapsed 2,500,000 ns becomes 0.0025.
  inst_->stageDuration.Record(Seconds(elapsed), kv);
}

void Metrics::ExtProcOverhead(const Context&, std::string_view phase, std::chrono::nanoseconds elapsed) const {
  if (!on()) return;
  const sdk::KeyValue kv[] = {{"phase", attrValue(phase)}};
  inst_->extProcOverhead.Record(Seconds(elapsed), kv);
}

void Metrics::ExtProcStreamError(const Context&, std::string_view phase, std::string_view kind) const {
  if (!on()) return;
  const sdk::KeyValue kv[] = {{"phase", attrValue(phase)}, {"kind", attrValue(kind)}};
  inst_->extProcStreamErrors.Add(1, kv);
}

void Metrics::RequestBodySize(const Context&, int64_t bytes) const {
  if (!on()) return;
  // Carries no attributes, so all body sizes fall into one series.
  inst_->requestBody.Record(bytes);
}

void Metrics::StreamAborted(const Context&, std::string_view reason) const {
  if (!on()) return;
  const sdk::KeyValue kv[] = {{"reason", attrValue(reason)}};
  inst_->streamAborts.Add(1, kv);
}

void Metrics::TokensUsed(const Context&, const TokenUsage& u) const {
  if (!on()) return;
  GenAIAttributes attrs(u.Operation, u.Provider, u.RequestedModel, u.ServedModel, u.Tenant);
  if (u.Estimated) {
    // Estimated counts are told apart by one more label; reported usage
    // keeps its series as they were.
    const auto record = [&](int64_t tokens, std::string_view type) {
      // A zero or negative count produces no point, so an estimate with no completion tokens adds
      // nothing under "output".
      if (tokens <= 0) return;
      const sdk::Attributes base = attrs.withTokenType(type);
      // Copies the six labels into a larger array and appends a seventh, because the six-slot
      // array in GenAIAttributes has no room for "estimated".
      std::array<sdk::KeyValue, 7> kv;
      std::copy(base.begin(), base.end(), kv.begin());
      kv[6] = {"estimated", "true"};
      inst_->tokenUsage.Record(tokens, sdk::Attributes(kv.data(), kv.size()));
    };
    record(u.PromptTokens, "input");
    record(u.CompletionTokens, "output");
    return;
  }
  // Example: 120 prompt and 0 completion tokens give one point of 120 with gen_ai.token.type
  // "input".
  if (u.PromptTokens > 0) inst_->tokenUsage.Record(u.PromptTokens, attrs.withTokenType("input"));
  if (u.CompletionTokens > 0) inst_->tokenUsage.Record(u.CompletionTokens, attrs.withTokenType("output"));
}

void Metrics::ProviderCallCompleted(const Context&, const ProviderExchange& e) const {
  if (!on()) return;
  const GenAIAttributes attrs(e.Operation, e.Provider, e.RequestedModel, e.ServedModel, e.Tenant);
  // The exchange duration is recorded every time, even when zero; the two per-token timings only
  // when positive, so an exchange that leaves them at zero adds no points to those histograms.
  inst_->requestDuration.Record(Seconds(e.Duration), attrs.five());
  if (e.TimeToFirstToken.count() > 0) inst_->timeToFirstToken.Record(Seconds(e.TimeToFirstToken), attrs.five());
  if (e.TimePerOutputToken.count() > 0) {
    inst_->timePerOutputToks.Record(Seconds(e.TimePerOutputToken), attrs.five());
  }
}

void Metrics::PIIDetected(const Context&, std::string_view type, std::string_view scope,
                          std::string_view action) const {
  if (!on()) return;
  const sdk::KeyValue kv[] = {{"type", attrValue(type)}, {"scope", attrValue(scope)}, {"action", attrValue(action)}};
  inst_->piiDetections.Add(1, kv);
}

void Metrics::RetriesObserved(const Context&, std::string_view outcome, int64_t count) const {
  // A non-positive count records nothing, so a request with no retries causes no series update.
  if (!on() || count <= 0) return;
  const sdk::KeyValue kv[] = {{"outcome", attrValue(outcome)}};
  inst_->retries.Add(count, kv);
}

void Metrics::UpstreamError(const Context&, std::string_view provider, std::string_view error_type, int code) const {
  if (!on()) return;
  // Code 0 becomes "unset", the same rule as the request status.
  const std::string codeText = statusValue(code);
  const sdk::KeyValue kv[] = {
      {"provider", attrValue(provider)}, {"error_type", attrValue(error_type)}, {"code", codeText}};
  inst_->upstreamErrors.Add(1, kv);
}

void Metrics::IdentityResolved(const Context&, std::string_view source, std::string_view outcome) const {
  if (!on()) return;
  const sdk::KeyValue kv[] = {{"source", attrValue(source)}, {"outcome", attrValue(outcome)}};
  inst_->identityResolutions.Add(1, kv);
}

void Metrics::Refused(const Context&, std::string_view reason) const {
  if (!on()) return;
  const sdk::KeyValue kv[] = {{"reason", attrValue(reason)}};
  inst_->refusals.Add(1, kv);
}

void Metrics::PolicyActivated(const Context&, std::string_view kind, std::string_view hash,
                              std::chrono::nanoseconds elapsed) const {
  if (!on()) return;
  const sdk::KeyValue kv[] = {{"kind", attrValue(kind)}};
  // Records into the histogram LimitsActivated also uses, told apart by kind, then replaces the
  // snapshot the policy-version gauge reports at its next collection.
  inst_->policyActivation.Record(Seconds(elapsed), kv);
  inst_->policyVersion->Set(hash, kind);
}

void Metrics::ConfigReloaded(const Context&, std::string_view kind, std::string_view outcome) const {
  if (!on()) return;
  const sdk::KeyValue kv[] = {{"kind", attrValue(kind)}, {"outcome", attrValue(outcome)}};
  inst_->configReloads.Add(1, kv);
}

void Metrics::LimitsDecided(const Context&, std::string_view tenant, std::string_view outcome,
                            std::string_view kind) const {
  if (!on()) return;
  const sdk::KeyValue kv[] = {
      {"outcome", attrValue(outcome)}, {"kind", attrValue(kind)}, {"tenant", attrValue(tenant)}};
  inst_->limitsDecisions.Add(1, kv);
}

void Metrics::LimitsStoreFailed(const Context&, std::string_view operation, std::string_view reason) const {
  if (!on()) return;
  const sdk::KeyValue kv[] = {{"operation", attrValue(operation)}, {"reason", attrValue(reason)}};
  inst_->limitsStoreErrors.Add(1, kv);
}

void Metrics::LimitsEstimated(const Context&, std::string_view tenant, int64_t tokens) const {
  // A non-positive estimate is dropped, as a non-positive retry count is.
  if (!on() || tokens <= 0) return;
  const sdk::KeyValue kv[] = {{"tenant", attrValue(tenant)}};
  inst_->limitsEstimatedTokens.Add(tokens, kv);
}

void Metrics::LimitsActivated(const Context&, std::string_view hash, std::chrono::nanoseconds elapsed) const {
  if (!on()) return;
  // Shares the activation histogram with PolicyActivated under kind "limits", while the hash goes
  // to the separate limits-version gauge.
  const sdk::KeyValue kv[] = {{"kind", "limits"}};
  inst_->policyActivation.Record(Seconds(elapsed), kv);
  inst_->limitsVersion->Set(hash, "limits");
}

}  // namespace gw::telemetry
