#include "extproc/exchange.h"

#include <google/protobuf/util/json_util.h>
#include <grpcpp/support/status.h>

#include <map>
#include <vector>

#include "extproc/correlation.h"
#include "extproc/downstream.h"
#include "extproc/upstream.h"
#include "pipeline/pipeline.h"
#include "providers/common.h"
#include "transport/guards.h"

namespace gw::extproc {
namespace {

// The three counts of `usage` as log attributes; nothing when absent.
void appendUsageFields(std::vector<log::Attr>& attrs, const std::optional<metering::Usage>& usage) {
  if (!usage) return;
  attrs.emplace_back("prompt_tokens", usage->PromptTokens);
  attrs.emplace_back("completion_tokens", usage->CompletionTokens);
  attrs.emplace_back("total_tokens", usage->TotalTokens);
}

}  // namespace

std::string_view phaseLabel(StreamRole role) {
  switch (role) {
    case StreamRole::kDownstream:
      return "downstream";
    case StreamRole::kUpstream:
      return "upstream";
    case StreamRole::kUnclassified:
      break;
  }
  return "unclassified";
}

const Error& ErrEndOfStream() {
  static const Error err("EOF");
  return err;
}

bool isStreamCanceled(const Error& err) {
  if (err.Is(ErrCanceled())) return true;
  const auto code = err.Code();
  return code && (*code == grpc::StatusCode::CANCELLED || *code == grpc::StatusCode::UNAVAILABLE);
}

void CaptureBuffer::Remember(std::string_view chunk) {
  if (overflow_ || chunk.empty()) return;
  if (bytes_.size() + chunk.size() > kCaptureLimit) {
    overflow_ = true;
    Release();
    return;
  }
  bytes_.append(chunk);
}

// ---- The shared core ----

ExchangeCore::ExchangeCore(std::shared_ptr<const Dependencies> deps)
    : deps_(std::move(deps)),
      metrics_(deps_->tel.Metrics),
      tracer_(deps_->tel.Tracer),
      log_(deps_->logger),
      limits_(deps_->limitsStore, deps_->limiter.get()),
      startedAt_(Clock::now()) {}

void ExchangeCore::startStreamSpan() {
  telemetry::StreamStart start;
  start.Phase = std::string(phaseLabel(role_));
  start.RequestID = labels_.requestID;
  // The headers only matter to a recording tracer (trace context, links).
  if (tracer_.on()) start.Headers = std::map<std::string, std::string>(headers_.begin(), headers_.end());
  start.Provider = labels_.provider;
  start.Cluster = labels_.cluster;
  start.Tenant = labels_.tenant;
  // The stream's own gRPC context carries no span: the stream span is a
  // root unless the headers continue a trace.
  telemetry::Started started = tracer_.StartStream(telemetry::Context(), start);
  streamCtx_ = std::move(started.Context);
  streamSpan_ = std::move(started.Span);
  if (const std::string traceID = telemetry::TraceIDs(streamCtx_).first; !traceID.empty()) {
    log_ = log_.With({{"trace_id", traceID}});
  }
}

pb::ProcessingResponse ExchangeCore::refuse(int status, std::string_view reason, std::string_view body) {
  pb::ProcessingResponse answer = immediateResponse(status, body);
  denyReason_ = reason;
  denyStatus_ = immediateStatus(&answer);
  return answer;
}

pb::ProcessingResponse ExchangeCore::errorResponse(const Error& err) {
  struct Class {
    int status;
    std::string_view type;
    std::string_view message;
    std::string_view reason;  // as a refusal is counted
  };
  Class c{502, "gateway_error", "gateway error processing request", "gateway_error"};
  if (err.Is(pipeline::ErrMissingModel())) {
    c = {400, kInvalidRequest, "missing required field \"model\"", "missing_model"};
  } else if (err.Is(pipeline::ErrInvalidBody())) {
    c = {400, kInvalidRequest, "invalid request body", "invalid_body"};
  } else if (err.Is(pipeline::ErrPIIBlocked())) {
    c = {403, "pii_blocked", "request blocked by content policy", "pii_blocked"};
  }
  // A request the provider's format cannot carry (n above 1 for a provider
  // with one choice): the client is told why, and nothing is sent upstream.
  const std::string unsupported = providers::UnsupportedRequestReason(err);
  if (!unsupported.empty()) c = {400, "invalid_request_error", unsupported, "unsupported_request"};
  denyReason_ = c.reason;
  log_.Warn("request error", {{"kind", c.type}, {"provider", labels_.provider}, {"error", err}});
  return immediateResponse(c.status, errorEnvelope(c.message, c.type));
}

// ---- The stream handler ----

Exchange::Exchange(std::shared_ptr<const Dependencies> deps) : core_(std::move(deps)) {}

Exchange::~Exchange() = default;

Result<pb::ProcessingResponse> Exchange::Handle(const pb::ProcessingRequest& message) {
  const auto start = Clock::now();
  struct AddElapsed {
    Clock::time_point start;
    std::chrono::nanoseconds& total;
    ~AddElapsed() { total += Clock::now() - start; }
  } addElapsed{start, handlerTime_};

  switch (message.request_case()) {
    case pb::ProcessingRequest::kRequestHeaders:
      return handleRequestHeaders(message.request_headers(), message.attributes());
    case pb::ProcessingRequest::kRequestBody:
      return handleRequestBody(message.request_body());
    case pb::ProcessingRequest::kResponseHeaders:
      return role().handleResponseHeaders(message.response_headers());
    case pb::ProcessingRequest::kResponseBody:
      return handleResponseBody(message.response_body());
    default:
      core_.deps_->logger.Debug("unhandled processing request type, passing through");
      return pb::ProcessingResponse();
  }
}

pb::ProcessingResponse Exchange::handleRequestHeaders(const pb::HttpHeaders& message, const Attributes& attributes) {
  core_.headers_ = headersToMap(message.has_headers() ? &message.headers() : nullptr);

  ListenerPolicy listener = policyFromListenerMetadata(attributes);

  // A stream is upstream when its backend names an adapter and Envoy has
  // picked an upstream host. Envoy hands the downstream filter a cluster's
  // metadata whenever the headers alone select a route, if it is asked for
  // the backend attributes; the host attribute exists only behind the
  // router. Requiring both keeps a misconfigured downstream filter under
  // identity checks, redaction and stamping instead of trusting the client.
  Backend backend;
  backend.metadata = selectedBackendMetadata(attributes);
  backend.adapter = structString(backend.metadata ? &*backend.metadata : nullptr, "adapter");
  chooseRole(!backend.adapter.empty() && hasUpstreamHostAttribute(attributes));
  const bool upstream = core_.role_ == StreamRole::kUpstream;

  core_.labels_.requestID = ensureRequestID(core_.headers_, upstream);
  core_.log_ = core_.log_.With({{"request_id", core_.labels_.requestID}});

  if (!attributes.empty() && core_.deps_->logger.Enabled(log::kDebug)) {
    for (const auto& [name, value] : attributes) {
      std::string json;
      if (!google::protobuf::util::MessageToJsonString(value, &json).ok()) continue;
      core_.log_.Debug("ext_proc request attribute", {{"name", name}, {"value", json}});
    }
  }

  if (core_.deps_->policy && (listener.found || !upstream)) {
    core_.bodyModelRouting_ = listener.bodyModelRouting;
    core_.pii_ = core_.deps_->policy.Apply(listener.pii, listener.bodyModelRouting);
  }
  // The limits are the downstream hop's: the upstream one only settles the
  // reservation it is handed.
  if (!upstream) core_.limitsText_ = std::move(listener.limits);
  return role_->handleRequestHeaders(attributes, backend);
}

void Exchange::chooseRole(bool upstream) {
  // Envoy sends one request-headers message per stream; should another
  // come, it is read under the role the first one chose.
  if (core_.role_ != StreamRole::kUnclassified) return;
  core_.role_ = upstream ? StreamRole::kUpstream : StreamRole::kDownstream;
  if (upstream) {
    role_ = std::make_unique<UpstreamExchange>(core_);
  } else if (!role_) {
    role_ = std::make_unique<DownstreamExchange>(core_);
  }
}

ExchangeRole& Exchange::role() {
  if (!role_) role_ = std::make_unique<DownstreamExchange>(core_);
  return *role_;
}

pb::ProcessingResponse Exchange::handleRequestBody(const pb::HttpBody& message) {
  if (!message.end_of_stream()) {
    core_.log_.Warn("request body streamed across chunks; expected requestBodyMode: BUFFERED",
                    {{"role", static_cast<int>(core_.role_)}});
    return core_.refuse(400, "body_streaming", errorEnvelope("request body streaming not supported", kInvalidRequest));
  }
  return role().handleRequestBody(message.body());
}

pb::ProcessingResponse Exchange::handleResponseBody(const pb::HttpBody& message) {
  // A message with neither bytes nor the end of the body has nothing to
  // look at. One that ends the body is the end of the exchange even when
  // empty: Envoy ends nearly every streamed answer that way.
  if (message.body().empty() && !message.end_of_stream()) return continueResponseBody();
  return role().handleResponseBody(message);
}

// ---- Completion ----

// Every stream ends with exactly one Finish, which decides the exchange's
// outcome, writes "request completed", records the end-of-stream metrics
// and ends the spans.
void Exchange::Finish(const Error& streamEnd) noexcept {
  if (finished_) return;
  finished_ = true;
  try {
    finishExchange(streamEnd, Clock::now());
  } catch (...) {
    // Finish hands out what outlives the stream; a fault in one of its
    // steps must not take the process down with it.
    core_.log_.Error("request completion failed", {{"error", transport::DescribeCurrentException()}});
  }
}

void Exchange::finishExchange(const Error& streamEnd, Clock::time_point endedAt) {
  const telemetry::Context& ctx = core_.streamCtx_;
  const telemetry::Metrics& metrics = core_.metrics_;

  const RoleCompletion report = role_ ? role_->complete(streamEnd, endedAt) : RoleCompletion{};
  const Outcome outcome = core_.denyStatus_ != 0 ? Outcome{"denied", core_.denyStatus_, true} : report.outcome;

  if (outcome.counted) {
    const ExchangeLabels& labels = core_.labels_;
    const bool denied = outcome.outcome == "denied";
    metrics.RequestFinished(ctx, {std::string(outcome.outcome), outcome.status, labels.provider,
                                  denied ? std::string() : labels.model, labels.tenant});
    if (denied) {
      metrics.Refused(ctx, core_.denyReason_.empty() ? std::string_view("other") : core_.denyReason_);
    }
    logCompletion(outcome, report);
  }

  if (report.abort) metrics.StreamAborted(ctx, *report.abort);
  metrics.ExtProcOverhead(ctx, phaseLabel(core_.role_), handlerTime_);
  if (role_) role_->release();
  core_.streamSpan_.EndStream(outcome.outcome, outcome.status);
}

void Exchange::logCompletion(const Outcome& outcome, const RoleCompletion& report) const {
  const ExchangeLabels& labels = core_.labels_;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - core_.startedAt_);
  std::vector<log::Attr> attrs = {
      {"outcome", outcome.outcome},  {"status", outcome.status},
      {"provider", labels.provider}, {"cluster", labels.cluster},
      {"model", labels.model},       {"tenant", labels.tenant},
      {"streamed", report.streamed}, {"duration_ms", static_cast<int64_t>(elapsed.count())}};
  appendUsageFields(attrs, report.usage);
  // Only an estimated charge says so: records of reported usage stay as
  // they are.
  if (report.usageEstimated) attrs.emplace_back("usage_estimated", true);
  if (report.abort) attrs.emplace_back("abort_reason", *report.abort);
  if (report.attempt) attrs.emplace_back("attempt", *report.attempt);
  core_.log_.Log(log::kInfo, "request completed", attrs);
}

}  // namespace gw::extproc
