// The response phases. On the upstream filter the provider's answer becomes
// canonical (whole bodies, event streams chunk by chunk, error answers) and
// its usage is settled; on the downstream filter the canonical answer is
// only read, for the stream span.

#include <charconv>
#include <optional>
#include <string>

#include "extproc/dispatcher.h"
#include "json/reader.h"
#include "llm/chat.h"
#include "llm/usage.h"
#include "providers/common.h"

namespace gw::extproc {
namespace {

// The part of a whole canonical body usage is read from.
struct usageCarrier {
  std::optional<llm::Usage> Usage;
};

Status ReadInto(json::Reader& r, usageCarrier& v) {
  return json::StaticBinding<usageCarrier>([](auto& b) { b.Field("usage", &usageCarrier::Usage); }).Read(r, v);
}

std::optional<metering::Usage> usageOf(std::string_view payload) {
  Result<usageCarrier> read = json::Decode<usageCarrier>(payload);
  if (!read || !read->Usage) return std::nullopt;
  return llm::UsageFromCanonical(*read->Usage);
}

std::optional<int> parseInt(std::string_view text) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// What the client is told when its answer was withheld.
constexpr std::string_view kWithheldResponseMessage = "upstream response withheld by policy";

}  // namespace

// The upstream error class of a stream from which no event could be read.
constexpr std::string_view kUnreadableStreamClass = "unreadable_stream";

std::string_view outcomeForStatus(int status) { return status < 400 ? "served" : "error"; }

std::string_view errorClass(int status) {
  if (status == 401 || status == 403) return "auth";
  if (status == 429) return "rate_limited";
  if (status < 500) return "client_error";
  return "server_error";
}

bool dispatcher::isErrorResponse() const { return !request.provider.empty() && response.statusCode >= 400; }

bool dispatcher::isRetryAttempt() const {
  const auto attempt = parseInt(headerValue(request.headers, kAttemptCountHeader));
  return attempt && *attempt > 1;
}

pb::ProcessingResponse dispatcher::handleResponseHeaders(const telemetry::Context& ctx,
                                                         const pb::HttpHeaders* message) {
  const telemetry::Context& wctx = spanContext(ctx);
  if (request.dispatchedAt) metrics.StageCompleted(wctx, "provider_call", Clock::now() - *request.dispatchedAt);

  bool eventStream = false;
  if (message != nullptr && message->has_headers()) {
    for (const core::HeaderValue& h : message->headers().headers()) {
      const std::string name = lowerASCII(h.key());
      const std::string_view value = h.raw_value().empty() ? h.value() : h.raw_value();
      if (name == kStatusHeader) {
        if (auto status = parseInt(value)) response.statusCode = *status;
      } else if (name == kContentTypeHeader) {
        eventStream = value.find(kEventStreamContentType) != std::string_view::npos;
      }
    }
  }
  // A stream is one by the request's word as well as by its label: a
  // provider that labels its events text/plain or JSON is still decoded,
  // redacted and metered.
  response.streaming = eventStream || request.streaming;
  if (role != streamRole::upstream) return continueResponseHeaders();

  // A provider's error answer gets exactly one canonical error envelope,
  // even when the provider labels it an event stream: it is collected
  // whole instead of being switched to chunks, and the client is told it
  // is JSON.
  response.errorAnswer = isErrorResponse();
  if (response.errorAnswer) response.streaming = false;

  providerSpan.ObserveStreaming(response.streaming);
  if (isRetryAttempt()) metrics.RetriesObserved(wctx, outcomeForStatus(response.statusCode), 1);

  if (response.errorAnswer) {
    pb::ProcessingResponse answer = dropContentLengthResponseHeaders();
    if (eventStream) {
      *answer.mutable_response_headers()->mutable_response()->mutable_header_mutation()->add_set_headers() =
          contentTypeHeader();
    }
    // A provider status clients do not know (an overloaded 529) is answered
    // with the adapter's standard one; metrics keep the provider's.
    if (const int client = deps->proc->ClientStatus(request.provider, response.statusCode);
        client != response.statusCode) {
      *answer.mutable_response_headers()->mutable_response()->mutable_header_mutation()->add_set_headers() =
          overwriteHeader(kStatusHeader, std::to_string(client));
    }
    return answer;
  }
  if (response.streaming) {
    if (!request.provider.empty()) {
      auto decoder = deps->proc->NewStreamDecoder(request.provider, {request.model, request.stripUsage});
      if (!decoder) {
        log.Warn("no stream decoder, passing stream through",
                 {{"provider", request.provider}, {"error", decoder.error()}});
      } else {
        response.decoder = std::move(*decoder);
      }
    }
    pb::ProcessingResponse answer = streamResponseHeaders();
    if (!eventStream && response.decoder) {
      *answer.mutable_response_headers()->mutable_response()->mutable_header_mutation()->add_set_headers() =
          overwriteHeader(kContentTypeHeader, kEventStreamContentType);
    }
    return answer;
  }
  return dropContentLengthResponseHeaders();
}

pb::ProcessingResponse dispatcher::handleResponseBody(const telemetry::Context& ctx, const pb::HttpBody* message) {
  // A message with neither bytes nor the end of the body has nothing to
  // look at. One that ends the body is the end of the exchange even when
  // empty: Envoy ends nearly every streamed answer that way.
  if (message == nullptr || (message->body().empty() && !message->end_of_stream())) return continueResponseBody();
  if (role == streamRole::upstream) return handleUpstreamBody(spanContext(ctx), *message);
  observeDownstreamBody(*message);
  return continueResponseBody();
}

pb::ProcessingResponse dispatcher::handleUpstreamBody(const telemetry::Context& ctx, const pb::HttpBody& message) {
  if (response.errorAnswer) return handleErrorBody(ctx, message);
  const bool end = message.end_of_stream();
  const std::string& body = message.body();

  if (response.streaming) {
    // The empty message that ends most streams carries no token: it
    // completes the stream without counting as a chunk.
    if (!body.empty()) {
      observeChunk(end);
    } else {
      response.streamComplete = true;
    }
    if (response.decoder) return handleDecodedChunk(ctx, message);
    if (providerSpan.Recording()) {
      response.streamFacts.SetCaptureContent(tracer.CaptureContent());
      response.streamFacts.Add(body);
    }
    if (end) {
      if (providerSpan.Recording()) response.canonicalFacts = response.streamFacts.Facts();
      meterOnce(ctx, std::nullopt);
    }
    return continueResponseBody();
  }

  if (body.empty()) {
    // The end of a whole body that came in earlier messages.
    finishObservedUpstream(ctx, body, end);
    return continueResponseBody();
  }
  Result<std::string> canonical = deps->proc->TransformResponse(ctx, request.provider, request.model, body);
  if (!canonical && Is(canonical.error(), pipeline::ErrResponseWithheld())) {
    // Under a response policy an answer that could not be scanned, or was
    // blocked whole, never reaches the client; it is still metered.
    log.Warn("response withheld", {{"provider", request.provider}, {"error", canonical.error()}});
    finishObservedUpstream(ctx, body, end);
    response.statusCode = 502;
    return immediateResponse(502, errorEnvelope(kWithheldResponseMessage, "upstream_error"));
  }
  if (!canonical) {
    log.Warn("response transform failed, passing through",
             {{"provider", request.provider}, {"error", canonical.error()}});
    finishObservedUpstream(ctx, body, end);
    return continueResponseBody();
  }
  finishObservedUpstream(ctx, *canonical, end);
  return transformedResponseBody(std::move(*canonical));
}

pb::ProcessingResponse dispatcher::handleErrorBody(const telemetry::Context& ctx, const pb::HttpBody& message) {
  if (!response.errorCounted) {
    response.errorCounted = true;
    metrics.UpstreamError(ctx, request.provider, errorClass(response.statusCode), response.statusCode);
  }
  if (!message.end_of_stream()) {
    // The envelope is written once, from the whole error body, at its end.
    response.errorBody.rememberBody(message.body());
    return transformedResponseBody("");
  }
  std::string_view errorBody = message.body();
  if (!response.errorBody.bytes.empty() || response.errorBody.overflow) {
    response.errorBody.rememberBody(message.body());
    errorBody = response.errorBody.bytes;
  }
  std::string envelope;
  Result<std::string> normalized = response.errorBody.overflow
                                       ? Result<std::string>(Error("error body larger than the capture limit"))
                                       : deps->proc->TransformError(request.provider, response.statusCode, errorBody);
  if (normalized) {
    envelope = std::move(*normalized);
    noteFacts(envelope);
  } else {
    log.Warn("error normalize failed, returning generic error",
             {{"provider", request.provider}, {"status", response.statusCode}, {"error", normalized.error()}});
    envelope = std::string(kGenericErrorBody);
  }
  response.errorBody.release();
  return transformedResponseBody(std::move(envelope));
}

pb::ProcessingResponse dispatcher::handleDecodedChunk(const telemetry::Context& ctx, const pb::HttpBody& message) {
  const bool recording = providerSpan.Recording();
  if (recording) response.streamFacts.SetCaptureContent(tracer.CaptureContent());

  providers::DecodeResult out;
  if (!message.body().empty()) out = response.decoder->Decode(message.body());
  if (recording) response.streamFacts.Add(out.Output);
  if (!out.ok()) {
    log.Warn("stream decode error, forwarding decoded frames only",
             {{"provider", request.provider}, {"error", *out.Err}});
  }
  std::string send = std::move(out.Output);

  if (message.end_of_stream()) {
    providers::DecodeResult tail = response.decoder->Flush();
    if (!tail.ok() && tail.Err->Is(providers::ErrNoStreamEvent())) {
      // Not one event could be read: the client gets the canonical error
      // event the decoder ended the stream with, never an empty success.
      metrics.UpstreamError(ctx, request.provider, kUnreadableStreamClass, response.statusCode);
      log.Warn("stream carried no readable event", {{"provider", request.provider}, {"error", *tail.Err}});
      send += tail.Output;
    } else if (!tail.ok()) {
      log.Warn("stream flush failed", {{"provider", request.provider}, {"error", *tail.Err}});
    } else {
      if (recording) response.streamFacts.Add(tail.Output);
      send += tail.Output;
    }
    if (recording) response.canonicalFacts = response.streamFacts.Facts();
    std::optional<metering::Usage> usage;
    if (auto u = response.decoder->Usage()) usage = llm::UsageFromCanonical(*u);
    meterOnce(ctx, usage);
  }
  return transformedResponseBody(std::move(send));
}

void dispatcher::observeDownstreamBody(const pb::HttpBody& message) {
  const bool end = message.end_of_stream();
  if (end) response.streamComplete = true;
  if (!streamSpan.Recording()) return;
  const bool capture = tracer.CaptureContent();
  const std::string& body = message.body();

  if (response.streaming) {
    response.streamFacts.SetCaptureContent(capture);
    response.streamFacts.Add(body);
    if (!end) return;
    llm::CanonicalFacts facts = response.streamFacts.Facts();
    // A "stream" that carried no canonical event, such as an error body.
    if (facts.empty()) facts = llm::CanonicalFactsFrom(body, capture);
    observeDownstreamFacts(facts);
    return;
  }
  CaptureBuffer& collected = response.downstreamBody;
  if (!end || !collected.bytes.empty() || collected.overflow) {
    collected.rememberBody(body);
    if (end && !collected.overflow) {
      observeDownstreamFacts(llm::CanonicalFactsFrom(collected.bytes, capture));
      collected.release();
    }
    return;
  }
  observeDownstreamFacts(llm::CanonicalFactsFrom(body, capture));
}

void dispatcher::observeChunk(bool endOfStream) {
  const auto now = Clock::now();
  if (!response.firstChunkAt) {
    response.firstChunkAt = now;
    response.firstChunkWall = std::chrono::system_clock::now();
  }
  response.lastChunkAt = now;
  ++response.chunkCount;
  if (endOfStream) response.streamComplete = true;
}

void dispatcher::finishObservedUpstream(const telemetry::Context& ctx, std::string_view body, bool endOfStream) {
  if (!endOfStream) {
    if (providerSpan.Recording()) response.upstreamBody.rememberBody(body);
    response.usageBody.rememberBody(body);
    return;
  }
  noteUpstreamFacts(body);
  // usagePayload: the whole body, joined from earlier pieces when there
  // were any and they fit.
  std::string_view payload = body;
  CaptureBuffer& collected = response.usageBody;
  if (!collected.bytes.empty() && !collected.overflow) {
    collected.rememberBody(body);
    if (!collected.overflow) payload = collected.bytes;
  }
  const std::optional<metering::Usage> usage = usageOf(payload);
  collected.release();
  meterOnce(ctx, usage);
}

void dispatcher::noteUpstreamFacts(std::string_view body) {
  CaptureBuffer& collected = response.upstreamBody;
  if (!providerSpan.Recording() || collected.overflow) return;
  if (collected.bytes.empty()) {
    noteFacts(body);
    return;
  }
  collected.rememberBody(body);
  if (collected.overflow) return;
  noteFacts(collected.bytes);
  collected.release();
}

void dispatcher::noteFacts(std::string_view body) {
  if (!providerSpan.Recording() || body.empty()) return;
  response.canonicalFacts = llm::CanonicalFactsFrom(body, tracer.CaptureContent());
}

void dispatcher::observeDownstreamFacts(const llm::CanonicalFacts& facts) {
  telemetry::ChatResponseMetadata meta;
  meta.ResponseID = facts.ID;
  meta.FinishReason = facts.FinishReason;
  if (facts.HasToolCalls) meta.ToolCallCount = facts.ToolCallCount;
  meta.ToolCalls = facts.ToolCalls;
  meta.ToolCallsTruncated = facts.ToolCallsTruncated;
  meta.ErrorType = facts.ErrorType;
  streamSpan.ObserveChatResponse(meta);
}

}  // namespace gw::extproc
