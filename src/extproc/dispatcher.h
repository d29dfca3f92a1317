#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "extproc/headers.h"
#include "extproc/stream_handler.h"
#include "identity/resolver.h"
#include "llm/canonical_stream_facts.h"
#include "log/logger.h"
#include "metering/meter.h"
#include "pipeline/pii.h"
#include "pipeline/processor.h"
#include "policy/store.h"
#include "providers/provider.h"
#include "telemetry/metrics.h"
#include "telemetry/tracer.h"

namespace gw::extproc {

// Which of Envoy's two ext_proc filters a stream serves; learnt from the
// first request-headers message.
enum class streamRole : int {
  unclassified = 0,  // no request headers seen yet
  downstream = 1,    // the filter in front of Envoy's router
  upstream = 2,      // the filter on the selected provider cluster
};

std::string_view phaseLabel(streamRole role);

// Dependencies are the collaborators every stream shares, built once by the
// server and read-only afterwards. Each is safe for concurrent use.
struct Dependencies {
  Dependencies(std::shared_ptr<const pipeline::RequestProcessor> processor, std::shared_ptr<metering::Meter> usage,
               log::Logger extprocLogger)
      : proc(std::move(processor)), meter(std::move(usage)), logger(std::move(extprocLogger)) {}

  std::shared_ptr<const pipeline::RequestProcessor> proc;
  std::shared_ptr<metering::Meter> meter;
  log::Logger logger;  // component "extproc"
  identity::Resolver resolver{identity::Config{}};
  policy::Store policy;      // absent: no listener policy is ever applied
  telemetry::Telemetry tel;  // absent: no metrics, no spans
};

// The most a capture buffer holds.
inline constexpr size_t kCaptureLimit = 1 << 20;

// CaptureBuffer collects a body across messages, up to kCaptureLimit bytes.
// Once a chunk would take it past that, it is released and stays empty and
// overflowed for the rest of the stream.
struct CaptureBuffer {
  std::string bytes;
  bool overflow = false;

  void rememberBody(std::string_view chunk);
  void release() { std::string().swap(bytes); }
};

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

// dispatcher holds the state of one exchange on one stream and routes each
// message to its phase handler. It is driven by one thread at a time (the
// stream server guarantees it) and takes no locks; everything it shares
// with other streams lives in Dependencies.
class dispatcher final : public StreamHandler {
 public:
  using Clock = std::chrono::steady_clock;

  // What the request phases learn.
  struct RequestState {
    Headers headers;  // lower-case names
    std::string requestID;
    std::string tenant;
    std::string provider;        // upstream only
    std::string cluster;         // upstream only
    providers::RouteMeta route;  // upstream only: the backend's settings for the adapter
    // Upstream: the backend's model, then the routed model. Downstream: the
    // model the body names.
    std::string model;
    bool bodyModelRouting = false;
    std::shared_ptr<const pipeline::PIIEngine> pii;  // the request-side engine
    bool stripUsage = false;
    bool streaming = false;       // upstream: the request asked for a stream
    int denyStatus = 0;           // the status of a refusal this stream answered with
    std::string_view denyReason;  // why, as counted: a literal of the dispatcher's own
    bool inFlight = false;
    std::optional<Clock::time_point> dispatchedAt;  // upstream body sent on
  };

  // What the response phases learn.
  struct ResponseState {
    int statusCode = 0;
    bool streaming = false;  // a server-sent-event stream
    // Upstream: a provider's error answer (provider known, status >= 400),
    // answered with one canonical error envelope whatever its content type.
    bool errorAnswer = false;
    bool errorCounted = false;
    std::unique_ptr<providers::StreamDecoder> decoder;
    llm::CanonicalFacts canonicalFacts;
    llm::CanonicalStreamFacts streamFacts;
    CaptureBuffer downstreamBody, upstreamBody, usageBody, errorBody;
    std::optional<Clock::time_point> firstChunkAt, lastChunkAt;
    std::chrono::system_clock::time_point firstChunkWall{};
    int64_t chunkCount = 0;
    bool streamComplete = false;  // the final body message was seen
  };

  // Usage is settled at most once.
  struct Settlement {
    bool settled = false;
    std::optional<metering::Usage> usage;
  };

  struct Outcome {
    std::string outcome;  // "served", "error", "denied"; empty: none
    int status = 0;
    bool counted = false;
  };

  explicit dispatcher(std::shared_ptr<const Dependencies> deps);

  // StreamHandler.
  Result<pb::ProcessingResponse> Handle(const pb::ProcessingRequest& request) override;
  void Finish(const Error& streamEnd) noexcept override;
  std::string_view PhaseLabel() const override { return phaseLabel(role); }
  const log::Logger& Log() const override { return log; }
  const telemetry::Context& StreamContext() const override { return streamCtx; }

  // Request headers: role, request id, policy, identity.
  pb::ProcessingResponse handleRequestHeaders(const telemetry::Context& ctx, const pb::HttpHeaders* message,
                                              const Attributes& attributes);
  void startStreamSpan(const telemetry::Context& ctx);
  // The refusal of a request for anything but the served endpoint (404, or
  // 405 with "allow: POST"); nothing when the endpoint is served.
  std::optional<pb::ProcessingResponse> refuseUnservedEndpoint();
  // The upstream request-headers answer: every header that may not reach
  // the provider is removed, once the stream has read what it needs. Envoy
  // keeps these removals for a retry of the same request, so a retry's
  // stream sees the headers already pruned.
  pb::ProcessingResponse providerBoundHeaders() const;

  // Request body: the downstream answer stamps and routes, the upstream one
  // translates for the provider.
  pb::ProcessingResponse handleRequestBody(const telemetry::Context& ctx, const pb::HttpBody* message);
  pb::ProcessingResponse promoteModelRequestBody(std::string_view model, std::string body, const Headers& stamped);
  pb::ProcessingResponse dispatchNativeBody(std::string_view path, std::string body);
  pb::ProcessingResponse errorResponse(const Error& err);

  // Response phases.
  pb::ProcessingResponse handleResponseHeaders(const telemetry::Context& ctx, const pb::HttpHeaders* message);
  pb::ProcessingResponse handleResponseBody(const telemetry::Context& ctx, const pb::HttpBody* message);
  void observeChunk(bool endOfStream);
  void finishObservedUpstream(const telemetry::Context& ctx, std::string_view body, bool endOfStream);
  void noteUpstreamFacts(std::string_view body);
  void noteFacts(std::string_view body);
  void observeDownstreamFacts(const llm::CanonicalFacts& facts);
  bool isErrorResponse() const;
  bool isRetryAttempt() const;

  // Completion.
  void Settle();
  void meterOnce(const telemetry::Context& ctx, std::optional<metering::Usage> usage);
  std::optional<std::string_view> abortReason() const;
  // Whether the stream ended where Envoy's request timeout would end it.
  bool endedAtRequestTimeout() const;
  Outcome terminalOutcome() const;
  std::chrono::nanoseconds timeToFirstToken() const;
  std::chrono::nanoseconds timePerOutputToken() const;
  std::vector<log::Attr> attemptFields() const;
  telemetry::ProviderExchangeResult exchangeResult() const;
  telemetry::Context teardownContext() const { return streamCtx; }

  // Shared readers.
  const telemetry::Context& spanContext(const telemetry::Context& ctx) const;
  std::string requestedModel() const;
  Headers stampedHeaders(const telemetry::Context& ctx) const;
  pb::ProcessingResponse refuse(int status, std::string_view reason, std::string_view body);

  const std::shared_ptr<const Dependencies> deps;
  const telemetry::Metrics& metrics;
  const telemetry::Tracer& tracer;
  log::Logger log;  // the stream's logger: gains request_id and trace_id
  streamRole role = streamRole::unclassified;
  RequestState request;
  ResponseState response;
  Settlement settlement;
  telemetry::Context streamCtx;
  telemetry::Span streamSpan;
  telemetry::Span providerSpan;  // moved out when it ends
  const Clock::time_point startedAt;
  std::chrono::nanoseconds handlerTime{0};
  std::optional<Error> terminationErr;
  std::optional<Clock::time_point> endedAt;  // when Finish ran
  bool finished = false;

 private:
  void finishExchange();
  pb::ProcessingResponse handleUpstreamBody(const telemetry::Context& ctx, const pb::HttpBody& message);
  pb::ProcessingResponse handleErrorBody(const telemetry::Context& ctx, const pb::HttpBody& message);
  pb::ProcessingResponse handleDecodedChunk(const telemetry::Context& ctx, const pb::HttpBody& message);
  void observeDownstreamBody(const pb::HttpBody& message);
};

// "served" below 400 (0 included), "error" otherwise.
std::string_view outcomeForStatus(int status);

// The class of a provider's error status: "auth", "rate_limited",
// "client_error" or "server_error".
std::string_view errorClass(int status);

// The three counts of `usage` as log attributes; nothing when absent.
std::vector<log::Attr> usageFields(const std::optional<metering::Usage>& usage);
// `abort_reason` when present; nothing otherwise.
std::vector<log::Attr> abortFields(std::optional<std::string_view> reason);

}  // namespace gw::extproc
