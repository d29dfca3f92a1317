#pragma once

// The upstream role: the stream of Envoy's filter on the provider cluster,
// which sees the request after Envoy routed it and the provider's answer.
// It translates the canonical request for the provider, turns the answer
// back into the canonical format (whole bodies, event streams chunk by
// chunk, error answers), settles the exchange's token usage once and
// reports the exchange when the stream ends.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "extproc/exchange.h"
#include "llm/canonical_stream_facts.h"
#include "providers/provider.h"

namespace gw::extproc {

// The error body when a provider's error cannot be normalised (71 bytes).
inline constexpr std::string_view kGenericErrorBody =
    R"({"error":{"message":"upstream request failed","type":"upstream_error"}})";

// What ended an exchange early, for the stream-abort count.
inline constexpr std::string_view kAbortPolicy = "policy";
inline constexpr std::string_view kAbortTransportError = "transport_error";
inline constexpr std::string_view kAbortClientDisconnect = "client_disconnect";
// Envoy cut the exchange at the request timeout it announced to the
// provider (a route or per-try timeout).
inline constexpr std::string_view kAbortTimeout = "timeout";

// The provider-call span of an exchange that ends before its usage was
// settled ends with this error.
const Error& errStreamEndedUnsettled();

// "served" below 400 (0 included), "error" otherwise.
std::string_view outcomeForStatus(int status);

// The class of a provider's error status: "auth", "rate_limited",
// "client_error" or "server_error".
std::string_view errorClass(int status);

// ChunkTimings keeps when a streamed answer's chunks arrived, for the
// provider-call metrics and the first-token event. It measures chunks, not
// tokens.
class ChunkTimings {
 public:
  using Clock = std::chrono::steady_clock;

  // One more chunk arrived at `at`.
  void Observe(Clock::time_point at);
  // From `dispatchedAt` to the first chunk; 0 without a chunk or a dispatch.
  std::chrono::nanoseconds TimeToFirstToken(std::optional<Clock::time_point> dispatchedAt) const;
  // The mean time between chunks; 0 with fewer than two.
  std::chrono::nanoseconds TimePerOutputToken() const;
  // When the first chunk arrived, by the system clock; the epoch before.
  std::chrono::system_clock::time_point FirstChunkWall() const { return firstWall_; }

 private:
  std::optional<Clock::time_point> first_, last_;
  std::chrono::system_clock::time_point firstWall_{};
  int64_t count_ = 0;
};

class UpstreamExchange final : public ExchangeRole {
 public:
  // An upstream role over `core`, which outlives it.
  explicit UpstreamExchange(ExchangeCore& core) : core_(core) {}

  pb::ProcessingResponse handleRequestHeaders(const Attributes& attributes, const Backend& backend) override;
  pb::ProcessingResponse handleRequestBody(std::string_view body) override;
  pb::ProcessingResponse handleResponseHeaders(const pb::HttpHeaders& message) override;
  pb::ProcessingResponse handleResponseBody(const pb::HttpBody& message) override;
  RoleCompletion complete(const Error& streamEnd, ExchangeCore::Clock::time_point endedAt) override;
  void release() override;

 private:
  using Clock = ExchangeCore::Clock;

  // What the upstream role waits for next.
  enum class Step {
    kRequestBody,      // the canonical request body, to translate for the provider
    kResponseHeaders,  // the provider's answer: its status and content type
    kWholeBody,        // the rest of a whole answer, translated piece by piece
    kEventStream,      // the next chunk of an event stream, decoded into canonical events
    kErrorBody,        // the rest of an error answer, collected for one canonical envelope
    kDone,             // nothing more: the answer's last body message was seen
  };

  // The request-headers answer: every header that may not reach the
  // provider is removed, once the stream has read what it needs. Envoy
  // keeps these removals for a retry of the same request, so a retry's
  // stream sees the headers already pruned.
  pb::ProcessingResponse providerBoundHeaders() const;
  // The request-body answer: the provider's body, its length and path, and
  // the gateway's internal headers removed.
  static pb::ProcessingResponse dispatchNativeBody(std::string_view path, std::string body);

  pb::ProcessingResponse handleWholeBody(const pb::HttpBody& message);
  pb::ProcessingResponse handleStreamChunk(const pb::HttpBody& message);
  pb::ProcessingResponse handleDecodedChunk(const pb::HttpBody& message);
  pb::ProcessingResponse handleErrorBody(const pb::HttpBody& message);
  // Collects a whole answer's pieces; at its end notes its facts and
  // settles the usage it reports.
  void finishObservedUpstream(std::string_view body, bool endOfStream);
  void noteUpstreamFacts(std::string_view body);
  void noteFacts(std::string_view body);

  // The one settlement: settles the limits reservation, ends the
  // provider-call span with the exchange's result and, with usage (reported
  // or the limits gate's estimate), hands the metering record to the meter.
  // Later calls do nothing.
  void meterOnce(std::optional<metering::Usage> usage);
  // Settles the usage the stream decoder saw, if not settled yet; without
  // any, a limits reservation still held is charged an estimate (the
  // provider began to answer) or given back (it did not).
  void settle();
  std::optional<std::string_view> abortReason(const Error& streamEnd, Clock::time_point endedAt) const;
  // Whether the stream ended where Envoy's request timeout would end it.
  bool endedAtRequestTimeout(Clock::time_point endedAt) const;
  // The request header x-ai-requested-model, else x-inference-model, else
  // the model of the labels.
  std::string requestedModel() const;
  // A provider's error answer: the provider is known and the status is 400
  // or more.
  bool isErrorResponse() const;
  // The provider began a successful answer: its status is known and below
  // 400.
  bool providerAnswered() const;
  telemetry::ProviderExchangeResult exchangeResult() const;

  ExchangeCore& core_;
  Step step_ = Step::kRequestBody;
  // From the routing decision: the request asked for a stream, and the
  // usage report the gateway forced on is hidden from the client.
  bool requestStreaming_ = false;
  bool stripUsage_ = false;
  providers::RouteMeta route_;  // the backend's settings for the adapter
  int status_ = 0;              // the answer's status; 0 until its headers
  bool eventStream_ = false;    // the answer is decoded as an event stream
  bool errorCounted_ = false;
  std::optional<Clock::time_point> dispatchedAt_;  // the translated request left
  telemetry::Span providerSpan_;                   // moved out when it ends
  std::unique_ptr<providers::StreamDecoder> decoder_;
  llm::CanonicalFacts canonicalFacts_;
  llm::CanonicalStreamFacts streamFacts_;
  CaptureBuffer upstreamBody_, usageBody_, errorBody_;
  ChunkTimings chunks_;
  bool settled_ = false;
  std::optional<metering::Usage> settledUsage_;
  bool usageEstimated_ = false;  // settledUsage_ is the limits gate's estimate
};

}  // namespace gw::extproc
