/*
 * Runs the downstream side of one exchange: it vets the client's request and only reads the
 * answer. handleRequestHeaders resolves the caller's identity, refuses any unserved endpoint and
 * marks the stream in flight. It also fills the tenant label that stampedHeaders later copies.
 * handleRequestBody prepares and redacts the body, chooses header or body-model routing, and
 * passes to promoteModelRequestBody, which applies the limits reservation and builds the
 * mutations. The response handlers move step_ forward and put the answer's facts on the stream
 * span; complete reports to the limiter and release undoes the in-flight count.
 */
#include "extproc/downstream.h"

#include <utility>

#include "extproc/correlation.h"
#include "llm/chat.h"

namespace gw::extproc {

// ---- Request headers: identity and the served endpoint ----

pb::ProcessingResponse DownstreamExchange::handleRequestHeaders(const Attributes&, const Backend& backend) {
  const telemetry::Metrics& metrics = core_.metrics_;
  // A non-empty adapter here means the Exchange saw no upstream host attribute, so the stream
  // still gets every downstream check; the metadata is only warned about.
  if (!backend.adapter.empty()) {
    core_.log_.Warn(
        "backend metadata on a stream without an upstream host; treating it as downstream",
        {{"provider", backend.adapter}, {"hint", "give the downstream ext_proc filter xds.listener_metadata only"}});
  }
  // The span starts before identity so the identity stage nests under the stream context; the
  // tenant is unknown yet and is added as span attributes once resolved.
  core_.startStreamSpan();  // binds trace_id to the stream's logger
  core_.log_.Debug("downstream ext_proc stream");

  const telemetry::Context& ctx = core_.streamCtx_;
  const telemetry::Started stage = core_.tracer_.Stage(ctx, "identity");
  const auto resolveStart = ExchangeCore::Clock::now();
  Result<identity::TenantContext> caller = core_.deps_->resolver.Resolve(core_.headers_);
  metrics.StageCompleted(stage.Context, "identity", ExchangeCore::Clock::now() - resolveStart);
  stage.Span.End(caller.ok() ? nullptr : &caller.error());

  if (!caller) {
    // Any error other than ErrNoIdentity counts as invalid_identity; both reasons answer 403 with
    // the reason as the message.
    const std::string_view reason =
        caller.error().Is(identity::ErrNoIdentity()) ? "missing_identity" : "invalid_identity";
    core_.log_.Warn("identity resolution failed", {{"reason", reason}, {"error", caller.error()}});
    metrics.IdentityResolved(ctx, "svid", "failure");
    // refuse records denyStatus_, so finishExchange reports the exchange as denied; inFlight_
    // stays false, so release later does nothing.
    return core_.refuse(403, reason, errorEnvelope(reason, "forbidden"));
  }

  const identity::TenantContext& who = *caller;
  const std::string_view source = who.FallbackUsed ? "fallback" : "svid";
  metrics.IdentityResolved(ctx, source, "success");
  core_.labels_.tenant = tenantLabel(who.Partition, who.Namespace);
  core_.streamSpan_.SetAttrs({"tenant", core_.labels_.tenant, "spiffe_id", who.SPIFFEID});
  // The endpoint check comes after identity, so an unauthenticated caller gets 403 before any 404
  // or 405.
  if (std::optional<pb::ProcessingResponse> refused = refuseUnservedEndpoint()) return *std::move(refused);
  core_.limits_.OnCaller(core_.limitsText_, who);
  // Counted once however many request-headers messages a stream carries:
  // release takes it back once.
  if (!inFlight_) {
    metrics.RequestAdmitted(ctx);
    inFlight_ = true;
  }
  core_.log_.Info("request admitted", {{"service", who.Service},
                                       {"partition", who.Partition},
                                       {"namespace", who.Namespace},
                                       {"spiffe_id", who.SPIFFEID},
                                       {"identity_source", source}});

  pb::ProcessingResponse answer;
  auto* mutation = answer.mutable_request_headers()->mutable_response()->mutable_header_mutation();
  // Removing the routing headers keeps a client from choosing its own route.
  for (std::string_view name : kStripRoutingHeaders) mutation->add_remove_headers(std::string(name));
  // A client never sets its own reservation.
  LimitsGate::StripClientReservation(core_.headers_, *mutation);
  return answer;
}

std::optional<pb::ProcessingResponse> DownstreamExchange::refuseUnservedEndpoint() {
  const std::string_view method = headerValue(core_.headers_, kMethodHeader);
  const std::string_view path = headerValue(core_.headers_, kPathHeader);
  const EndpointVerdict verdict = endpointFor(method, path);
  if (verdict == EndpointVerdict::kServed) return std::nullopt;
  // The target is the caller's text: logged cut short, never echoed back.
  constexpr size_t kLoggedTarget = 256;
  const bool unknown = verdict == EndpointVerdict::kUnknownPath;
  core_.log_.Warn("endpoint not served", {{"method", method.substr(0, kLoggedTarget)},
                                          {"path", path.substr(0, kLoggedTarget)},
                                          {"status", unknown ? 404 : 405}});
  if (unknown) {
    return core_.refuse(404, "unknown_path",
                        errorEnvelope("unknown path: this gateway serves POST /v1/chat/completions only", "not_found"));
  }
  pb::ProcessingResponse answer = core_.refuse(
      405, "method_not_allowed",
      errorEnvelope("method not allowed: this gateway serves POST /v1/chat/completions only", "method_not_allowed"));
  *answer.mutable_immediate_response()->mutable_headers()->add_set_headers() =
      overwriteHeader(kAllowHeader, kServedMethod);
  return answer;
}

// ---- Request body: check, redact, stamp and route ----

pb::ProcessingResponse DownstreamExchange::handleRequestBody(std::string_view body) {
  // step_ only moves forward: a body that arrives after the answer's headers leaves the later step
  // alone.
  if (step_ < Step::kResponseHeaders) step_ = Step::kResponseHeaders;
  const log::Logger& log = core_.log_;
  const telemetry::Context& ctx = core_.streamCtx_;
  ExchangeLabels& labels = core_.labels_;

  core_.metrics_.RequestBodySize(ctx, static_cast<int64_t>(body.size()));
  Result<pipeline::PreparedRequest> prepared = core_.deps_->proc->PrepareRequest(ctx, body, core_.pii_.get());
  if (!prepared) {
    pb::ProcessingResponse answer = core_.errorResponse(prepared.error());
    // errorResponse notes the reason but not the status; setting denyStatus_ here makes a pipeline
    // failure count as denied.
    core_.denyStatus_ = immediateStatus(&answer);
    return answer;
  }
  labels.model = prepared->Model;
  log.Debug("downstream request", {{"model", labels.model}});

  if (core_.headers_.find(kSpecializationHeader) != core_.headers_.end()) {
    // The header route passes kAutoModel, so promoteModelRequestBody adds no model header and
    // leaves Envoy's route cache alone.
    return promoteModelRequestBody(llm::kAutoModel, std::move(prepared->Body), stampedHeaders());
  }
  if (!core_.bodyModelRouting_) {
    log.Warn("no x-inference-specialization header; body-model routing is not enabled", {{"model", labels.model}});
    return core_.refuse(400, "no_route",
                        errorEnvelope("send an x-inference-specialization header \xe2\x80\x94 body-model routing is "
                                      "not enabled on this gateway",
                                      kInvalidRequest));
  }
  // With body routing on, an empty model or the auto model gives Envoy nothing to route on, so the
  // request is refused with 400.
  if (labels.model.empty() || labels.model == llm::kAutoModel) {
    log.Warn("body-model routing is on but no concrete model in the body", {{"model", labels.model}});
    return core_.refuse(400, "no_model",
                        errorEnvelope("specify a concrete model in the request body, or send an "
                                      "x-inference-specialization header",
                                      kInvalidRequest));
  }
  log.Debug("body-model routing: promoting model to x-inference-model", {{"model", labels.model}});
  return promoteModelRequestBody(labels.model, std::move(prepared->Body), stampedHeaders());
}

pb::ProcessingResponse DownstreamExchange::promoteModelRequestBody(std::string_view model, std::string body,
                                                                   const Headers& stamped) {
  // The limits check runs first, so a refused request gets no header or body mutation.
  if (std::optional<pb::ProcessingResponse> refused = core_.limits_.OnRequestBody(body)) {
    core_.denyReason_ = core_.limits_.RefusalReason();
    core_.denyStatus_ = immediateStatus(&*refused);
    core_.log_.Warn("request refused by limits", {{"reason", core_.denyReason_}, {"status", core_.denyStatus_}});
    return *std::move(refused);
  }
  pb::ProcessingResponse answer;
  pb::CommonResponse* common = answer.mutable_request_body()->mutable_response();
  auto* mutation = common->mutable_header_mutation();
  *mutation->add_set_headers() = contentLengthHeader(body.size());
  if (!model.empty() && model != llm::kAutoModel) {
    *mutation->add_set_headers() = modelHeader(model);
    // Clearing the route cache makes Envoy pick the route again using the model header just set.
    common->set_clear_route_cache(true);
  }
  // Walking kStampedHeaderOrder fixes the order of the set headers; an empty or absent stamped
  // value is skipped.
  for (std::string_view name : kStampedHeaderOrder) {
    if (std::string_view value = headerValue(stamped, name); !value.empty()) {
      *mutation->add_set_headers() = overwriteHeader(name, value);
    }
  }
  // The reservation travels to the upstream hop, which settles it.
  core_.limits_.StampRequest(*mutation);
  // The body is moved only after its size was taken for the content length.
  common->mutable_body_mutation()->set_body(std::move(body));
  return answer;
}

Headers DownstreamExchange::stampedHeaders() const {
  const ExchangeLabels& labels = core_.labels_;
  Headers stamped;
  // Trace headers go in first, so a trace header that shares a name with a later entry is
  // overwritten by it.
  if (auto trace = core_.tracer_.TraceHeaders(core_.streamCtx_)) stamped.insert(trace->begin(), trace->end());
  // The request id is always stamped; tenant and model only when known.
  stamped[std::string(kAIRequestIDHeader)] = labels.requestID;
  if (!labels.tenant.empty()) stamped[std::string(kTenantHeader)] = labels.tenant;
  if (!labels.model.empty()) stamped[std::string(kRequestedModelHeader)] = labels.model;
  return stamped;
}

// ---- Response phases: the canonical answer is only read ----

pb::ProcessingResponse DownstreamExchange::handleResponseHeaders(const pb::HttpHeaders& message) {
  const ResponseHead head = readResponseHead(message);
  eventStream_ = head.eventStream;
  // Once the body's end has been seen, a later headers message does not reopen the step.
  if (step_ != Step::kDone) step_ = eventStream_ ? Step::kEventStream : Step::kWholeBody;
  core_.limits_.OnAnswerHead(head.status, eventStream_);  // a retried request is charged here
  pb::ProcessingResponse answer = continueResponseHeaders();
  core_.limits_.OnResponseHeaders(answer);  // the admission's x-ratelimit-* headers
  return answer;
}

pb::ProcessingResponse DownstreamExchange::handleResponseBody(const pb::HttpBody& message) {
  // The step is read before an ending message sets kDone, so the last chunk is still processed
  // under its own step.
  const Step reading = step_;
  const bool end = message.end_of_stream();
  if (end) step_ = Step::kDone;
  // The limiter sees each chunk until the body ends, even when the span is not recording.
  if (reading != Step::kDone) core_.limits_.OnAnswerBody(message.body());
  if (reading == Step::kDone || !core_.streamSpan_.Recording()) return continueResponseBody();
  const bool capture = core_.tracer_.CaptureContent();
  const std::string& body = message.body();

  if (reading == Step::kEventStream) {
    streamFacts_.SetCaptureContent(capture);
    streamFacts_.Add(body);
    if (!end) return continueResponseBody();
    llm::CanonicalFacts facts = streamFacts_.Facts();
    // A "stream" that carried no canonical event, such as an error body.
    if (facts.empty()) facts = llm::CanonicalFactsFrom(body, capture);
    observeFacts(facts);
    return continueResponseBody();
  }
  // A whole answer in one ending message is parsed directly without copying. Chunked answers are
  // collected in body_. With three 400 KB chunks, the third takes the total to about 1.2 MB, past
  // kCaptureLimit (1,048,576). The buffer then overflows and is released, and no facts are
  // observed.
  if (!end || !body_.Bytes().empty() || body_.Overflowed()) {
    body_.Remember(body);
    if (end && !body_.Overflowed()) {
      observeFacts(llm::CanonicalFactsFrom(body_.Bytes(), capture));
      body_.Release();
    }
    return continueResponseBody();
  }
  observeFacts(llm::CanonicalFactsFrom(body, capture));
  return continueResponseBody();
}

void DownstreamExchange::observeFacts(const llm::CanonicalFacts& facts) const {
  telemetry::ChatResponseMetadata meta;
  meta.ResponseID = facts.ID;
  meta.FinishReason = facts.FinishReason;
  // A tool call count is set only when the facts report tool calls, leaving it unset otherwise.
  if (facts.HasToolCalls) meta.ToolCallCount = facts.ToolCallCount;
  meta.ToolCalls = facts.ToolCalls;
  meta.ToolCallsTruncated = facts.ToolCallsTruncated;
  meta.ErrorType = facts.ErrorType;
  core_.streamSpan_.ObserveChatResponse(meta);
}

// ---- Completion ----

RoleCompletion DownstreamExchange::complete(const Error&, ExchangeCore::Clock::time_point) {
  // An event stream cut before its last message still leaves its facts on
  // the stream span. The downstream role reports no outcome of its own and
  // counts no aborts: the upstream stream of the same exchange does.
  if (step_ == Step::kEventStream && core_.streamSpan_.Recording()) observeFacts(streamFacts_.Facts());
  // The reserving hop is done: whether the whole answer went through it
  // tells the limiter whether an attempt may still settle.
  core_.limits_.OnStreamEnd(step_ == Step::kDone);
  // The outcome stays default with counted false, so a completion record appears only when
  // denyStatus_ makes finishExchange report a denial.
  RoleCompletion report;
  report.streamed = eventStream_;
  return report;
}

void DownstreamExchange::release() {
  // The inFlight_ check pairs each release with the single RequestAdmitted count, so a second call
  // changes nothing.
  if (!inFlight_) return;
  core_.metrics_.RequestReleased(core_.streamCtx_);
  inFlight_ = false;
}

}  // namespace gw::extproc
