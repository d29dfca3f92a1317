#include "extproc/upstream.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "json/reader.h"
#include "llm/chat.h"
#include "llm/usage.h"
#include "pipeline/pipeline.h"
#include "providers/common.h"

namespace gw::extproc {
namespace {

// The part of a whole canonical body usage is read from.
struct UsageCarrier {
  std::optional<llm::Usage> Usage;
};

Status ReadInto(json::Reader& r, UsageCarrier& v) {
  return json::StaticBinding<UsageCarrier>([](auto& b) { b.Field("usage", &UsageCarrier::Usage); }).Read(r, v);
}

std::optional<metering::Usage> usageOf(std::string_view payload) {
  Result<UsageCarrier> read = json::Decode<UsageCarrier>(payload);
  if (!read || !read->Usage) return std::nullopt;
  return llm::UsageFromCanonical(*read->Usage);
}

// What the client is told when its answer was withheld.
constexpr std::string_view kWithheldResponseMessage = "upstream response withheld by policy";

// The upstream error class of a stream from which no event could be read.
constexpr std::string_view kUnreadableStreamClass = "unreadable_stream";

constexpr std::string_view kMeterStep = "meter";

// Envoy starts its request timeout before the upstream stream opens (the
// provider connection is set up in between), so a stream it cuts ends a
// little short of the announced timeout. An end within this much of it is
// taken for the timeout: a quarter of the timeout, at most a second.
constexpr std::chrono::milliseconds kTimeoutSlackCap{1000};

}  // namespace

const Error& errStreamEndedUnsettled() {
  static const Error err("stream ended before usage settled");
  return err;
}

std::string_view outcomeForStatus(int status) { return status < 400 ? "served" : "error"; }

std::string_view errorClass(int status) {
  if (status == 401 || status == 403) return "auth";
  if (status == 429) return "rate_limited";
  if (status < 500) return "client_error";
  return "server_error";
}

void ChunkTimings::Observe(Clock::time_point at) {
  if (!first_) {
    first_ = at;
    firstWall_ = std::chrono::system_clock::now();
  }
  last_ = at;
  ++count_;
}

std::chrono::nanoseconds ChunkTimings::TimeToFirstToken(std::optional<Clock::time_point> dispatchedAt) const {
  if (!first_ || !dispatchedAt) return std::chrono::nanoseconds(0);
  return *first_ - *dispatchedAt;
}

std::chrono::nanoseconds ChunkTimings::TimePerOutputToken() const {
  if (count_ <= 1 || !first_ || !last_) return std::chrono::nanoseconds(0);
  return (*last_ - *first_) / (count_ - 1);
}

// ---- Request headers: the backend, and what the provider may see ----

pb::ProcessingResponse UpstreamExchange::handleRequestHeaders(const Attributes& attributes, const Backend& backend) {
  ExchangeLabels& labels = core_.labels_;
  labels.tenant = std::string(headerValue(core_.headers_, kTenantHeader));
  labels.provider = backend.adapter;
  labels.cluster = clusterNameFromAttributes(attributes);
  labels.model = structString(backend.metadata ? &*backend.metadata : nullptr, "model");
  route_ = backendRoute(backend.metadata ? &*backend.metadata : nullptr);
  // The reservation the downstream hop stamped settles here.
  core_.limits_.OnUpstreamRequest(core_.headers_);
  core_.startStreamSpan();
  core_.log_.Debug("upstream ext_proc stream",
                   {{"provider", labels.provider}, {"cluster", labels.cluster}, {"model", labels.model}});
  return providerBoundHeaders();
}

pb::ProcessingResponse UpstreamExchange::providerBoundHeaders() const {
  pb::ProcessingResponse answer;
  const std::vector<std::string> removals = providerHeaderRemovals(core_.headers_);
  if (removals.empty()) {
    answer.mutable_request_headers();
    return answer;
  }
  auto* mutation = answer.mutable_request_headers()->mutable_response()->mutable_header_mutation();
  for (const std::string& name : removals) mutation->add_remove_headers(name);
  return answer;
}

// ---- Request body: translated for the provider Envoy routed to ----

pb::ProcessingResponse UpstreamExchange::handleRequestBody(std::string_view body) {
  if (step_ < Step::kResponseHeaders) step_ = Step::kResponseHeaders;
  ExchangeLabels& labels = core_.labels_;
  const telemetry::Context& ctx = core_.streamCtx_;

  dispatchedAt_ = Clock::now();
  telemetry::Started call =
      core_.tracer_.ProviderCall(ctx, {labels.provider, requestedModel(), labels.model, labels.cluster});
  providerSpan_ = std::move(call.Span);
  const pipeline::RequestProcessor& proc = *core_.deps_->proc;
  proc.ObserveUpstreamChat(call.Context, body);
  Result<pipeline::TransformedRequest> out = proc.TransformRequest(ctx, labels.provider, labels.model, body, route_);
  // Upstream a failed translation is a gateway error, not a refusal: the
  // exchange is reported as an error.
  if (!out) return core_.errorResponse(out.error());
  const pipeline::RoutingDecision& decision = out->Decision;
  labels.model = decision.Model;
  stripUsage_ = decision.StripForcedUsage;
  requestStreaming_ = decision.Streaming;
  core_.log_.Debug("upstream request", {{"provider", labels.provider},
                                        {"cluster", labels.cluster},
                                        {"model", decision.Model},
                                        {"streaming", decision.Streaming},
                                        {"path", decision.UpstreamPath}});
  return dispatchNativeBody(decision.UpstreamPath, std::move(out->Body));
}

pb::ProcessingResponse UpstreamExchange::dispatchNativeBody(std::string_view path, std::string body) {
  pb::ProcessingResponse answer;
  pb::CommonResponse* common = answer.mutable_request_body()->mutable_response();
  auto* mutation = common->mutable_header_mutation();
  *mutation->add_set_headers() = contentLengthHeader(body.size());
  if (!path.empty()) *mutation->add_set_headers() = pathHeader(path);
  for (std::string_view name : kInternalHeaders) mutation->add_remove_headers(std::string(name));
  common->mutable_body_mutation()->set_body(std::move(body));
  return answer;
}

// ---- Response headers: which kind of answer comes ----

bool UpstreamExchange::isErrorResponse() const { return !core_.labels_.provider.empty() && status_ >= 400; }

bool UpstreamExchange::providerAnswered() const { return status_ > 0 && status_ < 400; }

pb::ProcessingResponse UpstreamExchange::handleResponseHeaders(const pb::HttpHeaders& message) {
  const telemetry::Context& ctx = core_.streamCtx_;
  const telemetry::Metrics& metrics = core_.metrics_;
  if (dispatchedAt_) metrics.StageCompleted(ctx, "provider_call", Clock::now() - *dispatchedAt_);

  const ResponseHead head = readResponseHead(message);
  if (head.status) status_ = *head.status;
  // A stream is one by the request's word as well as by its label: a
  // provider that labels its events text/plain or JSON is still decoded,
  // redacted and metered. A provider's error answer gets exactly one
  // canonical error envelope, even when the provider labels it an event
  // stream: it is collected whole instead of being switched to chunks, and
  // the client is told it is JSON.
  const bool errorAnswer = isErrorResponse();
  eventStream_ = !errorAnswer && (head.eventStream || requestStreaming_);
  const Step body = errorAnswer ? Step::kErrorBody : eventStream_ ? Step::kEventStream : Step::kWholeBody;
  if (step_ != Step::kDone) step_ = body;

  providerSpan_.ObserveStreaming(eventStream_);
  if (const std::optional<int> attempt = attemptCount(core_.headers_); attempt && *attempt > 1) {
    metrics.RetriesObserved(ctx, outcomeForStatus(status_), 1);
  }

  if (errorAnswer) {
    pb::ProcessingResponse answer = dropContentLengthResponseHeaders();
    if (head.eventStream) {
      *answer.mutable_response_headers()->mutable_response()->mutable_header_mutation()->add_set_headers() =
          contentTypeHeader();
    }
    // A provider status clients do not know (an overloaded 529) is answered
    // with the adapter's standard one; metrics keep the provider's.
    if (const int client = core_.deps_->proc->ClientStatus(core_.labels_.provider, status_); client != status_) {
      *answer.mutable_response_headers()->mutable_response()->mutable_header_mutation()->add_set_headers() =
          overwriteHeader(kStatusHeader, std::to_string(client));
    }
    return answer;
  }
  if (!eventStream_) return dropContentLengthResponseHeaders();

  const ExchangeLabels& labels = core_.labels_;
  if (!labels.provider.empty()) {
    auto decoder = core_.deps_->proc->NewStreamDecoder(labels.provider, {labels.model, stripUsage_});
    if (!decoder) {
      core_.log_.Warn("no stream decoder, passing stream through",
                      {{"provider", labels.provider}, {"error", decoder.error()}});
    } else {
      decoder_ = std::move(*decoder);
    }
  }
  pb::ProcessingResponse answer = streamResponseHeaders();
  if (!head.eventStream && decoder_) {
    *answer.mutable_response_headers()->mutable_response()->mutable_header_mutation()->add_set_headers() =
        overwriteHeader(kContentTypeHeader, kEventStreamContentType);
  }
  return answer;
}

// ---- Response body: whole, streamed or an error ----

pb::ProcessingResponse UpstreamExchange::handleResponseBody(const pb::HttpBody& message) {
  switch (step_) {
    case Step::kErrorBody:
      return handleErrorBody(message);
    case Step::kEventStream:
      return handleStreamChunk(message);
    case Step::kDone:
      // Nothing follows the answer's last message.
      return continueResponseBody();
    case Step::kRequestBody:
    case Step::kResponseHeaders:
    case Step::kWholeBody:
      break;
  }
  return handleWholeBody(message);
}

pb::ProcessingResponse UpstreamExchange::handleWholeBody(const pb::HttpBody& message) {
  const bool end = message.end_of_stream();
  const std::string& body = message.body();
  if (end) step_ = Step::kDone;
  const ExchangeLabels& labels = core_.labels_;

  if (body.empty()) {
    // The end of a whole body that came in earlier messages.
    finishObservedUpstream(body, end);
    return continueResponseBody();
  }
  Result<std::string> canonical =
      core_.deps_->proc->TransformResponse(core_.streamCtx_, labels.provider, labels.model, body);
  if (!canonical && Is(canonical.error(), pipeline::ErrResponseWithheld())) {
    // Under a response policy an answer that could not be scanned, or was
    // blocked whole, never reaches the client; it is still metered.
    core_.log_.Warn("response withheld", {{"provider", labels.provider}, {"error", canonical.error()}});
    finishObservedUpstream(body, end);
    status_ = 502;
    return immediateResponse(502, errorEnvelope(kWithheldResponseMessage, "upstream_error"));
  }
  if (!canonical) {
    core_.log_.Warn("response transform failed, passing through",
                    {{"provider", labels.provider}, {"error", canonical.error()}});
    finishObservedUpstream(body, end);
    return continueResponseBody();
  }
  finishObservedUpstream(*canonical, end);
  return transformedResponseBody(std::move(*canonical));
}

pb::ProcessingResponse UpstreamExchange::handleStreamChunk(const pb::HttpBody& message) {
  const bool end = message.end_of_stream();
  const std::string& body = message.body();
  // The empty message that ends most streams carries no token: it
  // completes the stream without counting as a chunk.
  if (!body.empty()) chunks_.Observe(Clock::now());
  if (end) step_ = Step::kDone;
  if (decoder_) return handleDecodedChunk(message);

  // No decoder: the provider's stream reaches the client untouched.
  if (providerSpan_.Recording()) {
    streamFacts_.SetCaptureContent(core_.tracer_.CaptureContent());
    streamFacts_.Add(body);
  }
  if (end) {
    if (providerSpan_.Recording()) canonicalFacts_ = streamFacts_.Facts();
    meterOnce(std::nullopt);
  }
  return continueResponseBody();
}

pb::ProcessingResponse UpstreamExchange::handleDecodedChunk(const pb::HttpBody& message) {
  const std::string& provider = core_.labels_.provider;
  const bool recording = providerSpan_.Recording();
  if (recording) streamFacts_.SetCaptureContent(core_.tracer_.CaptureContent());

  providers::DecodeResult out;
  if (!message.body().empty()) out = decoder_->Decode(message.body());
  if (recording) streamFacts_.Add(out.Output);
  if (!out.ok()) {
    core_.log_.Warn("stream decode error, forwarding decoded frames only",
                    {{"provider", provider}, {"error", *out.Err}});
  }
  std::string send = std::move(out.Output);

  if (message.end_of_stream()) {
    providers::DecodeResult tail = decoder_->Flush();
    if (!tail.ok() && tail.Err->Is(providers::ErrNoStreamEvent())) {
      // Not one event could be read: the client gets the canonical error
      // event the decoder ended the stream with, never an empty success.
      core_.metrics_.UpstreamError(core_.streamCtx_, provider, kUnreadableStreamClass, status_);
      core_.log_.Warn("stream carried no readable event", {{"provider", provider}, {"error", *tail.Err}});
      send += tail.Output;
    } else if (!tail.ok()) {
      core_.log_.Warn("stream flush failed", {{"provider", provider}, {"error", *tail.Err}});
    } else {
      if (recording) streamFacts_.Add(tail.Output);
      send += tail.Output;
    }
    if (recording) canonicalFacts_ = streamFacts_.Facts();
    core_.limits_.OnStreamedEvents(send);  // the text of an estimate
    std::optional<metering::Usage> usage;
    if (auto u = decoder_->Usage()) usage = llm::UsageFromCanonical(*u);
    meterOnce(usage);
    return transformedResponseBody(std::move(send));
  }
  core_.limits_.OnStreamedEvents(send);  // the text of an estimate
  return transformedResponseBody(std::move(send));
}

pb::ProcessingResponse UpstreamExchange::handleErrorBody(const pb::HttpBody& message) {
  const std::string& provider = core_.labels_.provider;
  if (!errorCounted_) {
    errorCounted_ = true;
    core_.metrics_.UpstreamError(core_.streamCtx_, provider, errorClass(status_), status_);
  }
  if (!message.end_of_stream()) {
    // The envelope is written once, from the whole error body, at its end.
    errorBody_.Remember(message.body());
    return transformedResponseBody("");
  }
  step_ = Step::kDone;
  // Nothing to charge, though a retry may follow.
  core_.limits_.OnErrorAnswer();
  std::string_view errorBody = message.body();
  if (!errorBody_.Bytes().empty() || errorBody_.Overflowed()) {
    errorBody_.Remember(message.body());
    errorBody = errorBody_.Bytes();
  }
  std::string envelope;
  Result<std::string> normalized = errorBody_.Overflowed()
                                       ? Result<std::string>(Error("error body larger than the capture limit"))
                                       : core_.deps_->proc->TransformError(provider, status_, errorBody);
  if (normalized) {
    envelope = std::move(*normalized);
    noteFacts(envelope);
  } else {
    core_.log_.Warn("error normalize failed, returning generic error",
                    {{"provider", provider}, {"status", status_}, {"error", normalized.error()}});
    envelope = std::string(kGenericErrorBody);
  }
  errorBody_.Release();
  return transformedResponseBody(std::move(envelope));
}

void UpstreamExchange::finishObservedUpstream(std::string_view body, bool endOfStream) {
  if (!endOfStream) {
    if (providerSpan_.Recording()) upstreamBody_.Remember(body);
    usageBody_.Remember(body);
    return;
  }
  noteUpstreamFacts(body);
  // The usage payload: the whole body, joined from earlier pieces when
  // there were any and they fit.
  std::string_view payload = body;
  if (!usageBody_.Bytes().empty() && !usageBody_.Overflowed()) {
    usageBody_.Remember(body);
    if (!usageBody_.Overflowed()) payload = usageBody_.Bytes();
  }
  const std::optional<metering::Usage> usage = usageOf(payload);
  if (!usage) core_.limits_.OnAnswer(payload);  // the text of an estimate
  usageBody_.Release();
  meterOnce(usage);
}

void UpstreamExchange::noteUpstreamFacts(std::string_view body) {
  if (!providerSpan_.Recording() || upstreamBody_.Overflowed()) return;
  if (upstreamBody_.Bytes().empty()) {
    noteFacts(body);
    return;
  }
  upstreamBody_.Remember(body);
  if (upstreamBody_.Overflowed()) return;
  noteFacts(upstreamBody_.Bytes());
  upstreamBody_.Release();
}

void UpstreamExchange::noteFacts(std::string_view body) {
  if (!providerSpan_.Recording() || body.empty()) return;
  canonicalFacts_ = llm::CanonicalFactsFrom(body, core_.tracer_.CaptureContent());
}

// ---- Settlement and completion ----

void UpstreamExchange::meterOnce(std::optional<metering::Usage> usage) {
  if (settled_) return;
  settled_ = true;
  const ExchangeLabels& labels = core_.labels_;
  // The reservation settles with this usage; an answer that reported none
  // is charged, and metered, as an estimate.
  if (std::optional<metering::Usage> estimated = core_.limits_.OnSettle(usage, providerAnswered(), labels.model)) {
    usage = estimated;
    usageEstimated_ = true;
  }
  settledUsage_ = usage;

  if (telemetry::Span span = std::exchange(providerSpan_, telemetry::Span()); span.present()) {
    telemetry::ProviderExchangeResult result = exchangeResult();
    result.ServedModel = labels.model;
    result.FirstTokenAt = chunks_.FirstChunkWall();
    result.NoUsage = !usage.has_value();
    result.UsageEstimated = usageEstimated_;
    if (usage) {
      result.PromptTokens = usage->PromptTokens;
      result.CompletionTokens = usage->CompletionTokens;
      result.TotalTokens = usage->TotalTokens;
    }
    span.EndProviderCall(result);
  }

  if (!usage || !core_.deps_->meter) return;
  const telemetry::Started step = core_.tracer_.Step(core_.streamCtx_, kMeterStep);
  metering::Record record;
  record.RequestID = labels.requestID;
  record.Provider = labels.provider;
  record.Cluster = labels.cluster;
  record.Streamed = eventStream_;
  record.RequestedModel = requestedModel();
  record.ServedModel = labels.model;
  record.Operation = "chat";
  record.Tenant = labels.tenant;
  record.Usage = *usage;
  record.UsageEstimated = usageEstimated_;
  core_.deps_->meter->MeterRecord(step.Context, record);
  step.Span.End();
}

void UpstreamExchange::settle() {
  if (settled_) return;
  const std::optional<llm::Usage> usage = decoder_ ? decoder_->Usage() : std::nullopt;
  if (usage) return meterOnce(llm::UsageFromCanonical(*usage));
  // A reservation still held settles now: charged by estimate when the
  // provider had begun to answer, given back when it had not.
  if (!core_.limits_.Holds()) return;
  if (providerAnswered()) return meterOnce(std::nullopt);
  core_.limits_.OnSettle(std::nullopt, false, core_.labels_.model);
}

RoleCompletion UpstreamExchange::complete(const Error& streamEnd, Clock::time_point endedAt) {
  if (eventStream_ && providerSpan_.Recording()) {
    if (llm::CanonicalFacts facts = streamFacts_.Facts(); !facts.empty()) canonicalFacts_ = facts;
  }
  // Usage the decoder saw before the stream was cut is still metered.
  settle();
  RoleCompletion report;
  report.abort = abortReason(streamEnd, endedAt);
  const bool failed = status_ == 0 || isErrorResponse();
  report.outcome = {failed ? "error" : "served", status_, true};
  report.streamed = eventStream_;
  report.usage = settledUsage_;
  report.usageEstimated = usageEstimated_;
  report.attempt = attemptCount(core_.headers_);
  return report;
}

void UpstreamExchange::release() {
  const ExchangeLabels& labels = core_.labels_;
  if (dispatchedAt_) {
    telemetry::ProviderExchange exchange;
    exchange.Operation = "chat";
    exchange.Provider = labels.provider;
    exchange.RequestedModel = requestedModel();
    exchange.ServedModel = labels.model;
    exchange.Tenant = labels.tenant;
    exchange.Duration = Clock::now() - *dispatchedAt_;
    exchange.TimeToFirstToken = chunks_.TimeToFirstToken(dispatchedAt_);
    exchange.TimePerOutputToken = chunks_.TimePerOutputToken();
    core_.metrics_.ProviderCallCompleted(core_.streamCtx_, exchange);
  }
  if (telemetry::Span span = std::exchange(providerSpan_, telemetry::Span()); span.present()) {
    telemetry::ProviderExchangeResult result = exchangeResult();
    result.FirstTokenAt = chunks_.FirstChunkWall();
    result.Err = errStreamEndedUnsettled();
    span.EndProviderCall(result);
  }
}

std::optional<std::string_view> UpstreamExchange::abortReason(const Error& streamEnd, Clock::time_point endedAt) const {
  // Only the upstream stream counts aborts: the downstream stream of the
  // same exchange would count each one a second time. Completion is what
  // the exchange saw (the final body message), never how the stream
  // closed: Envoy resets finished streams as often as it half-closes them.
  if (step_ != Step::kEventStream) return std::nullopt;
  if (core_.denyStatus_ != 0) return kAbortPolicy;
  if (!streamEnd.Is(ErrEndOfStream()) && !isStreamCanceled(streamEnd)) return kAbortTransportError;
  // Envoy resets the processing stream the same way whether the client
  // left, the provider reset, or a timeout fired; only the timing tells
  // the last one apart (docs/envoy-notes.md).
  if (endedAtRequestTimeout(endedAt)) return kAbortTimeout;
  return kAbortClientDisconnect;
}

bool UpstreamExchange::endedAtRequestTimeout(Clock::time_point endedAt) const {
  const std::string_view text = headerValue(core_.headers_, kExpectedTimeoutHeader);
  int64_t ms = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || ms <= 0) return false;
  const std::chrono::milliseconds timeout{ms};
  const auto slack = std::min<std::chrono::milliseconds>(timeout / 4, kTimeoutSlackCap);
  // Compared in milliseconds: a forged header's huge value must not
  // overflow a conversion to the clock's nanoseconds.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(endedAt - core_.startedAt_);
  return elapsed >= timeout - slack;
}

std::string UpstreamExchange::requestedModel() const {
  if (std::string_view m = headerValue(core_.headers_, kRequestedModelHeader); !m.empty()) return std::string(m);
  if (std::string_view m = headerValue(core_.headers_, kModelHeader); !m.empty()) return std::string(m);
  return core_.labels_.model;
}

telemetry::ProviderExchangeResult UpstreamExchange::exchangeResult() const {
  const llm::CanonicalFacts& facts = canonicalFacts_;
  telemetry::ProviderExchangeResult result;
  result.ResponseID = facts.ID;
  result.FinishReason = facts.FinishReason;
  result.ErrorType = facts.ErrorType;
  result.ToolCallsTruncated = facts.ToolCallsTruncated;
  if (facts.HasToolCalls) {
    result.ToolCallCount = facts.ToolCallCount;
    result.ToolCalls = facts.ToolCalls;
  }
  return result;
}

}  // namespace gw::extproc
