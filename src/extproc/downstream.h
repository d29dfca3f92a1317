#pragma once

// The downstream role: the stream of Envoy's filter in front of its router,
// which sees the client's request and the canonical answer the client
// receives. It admits the caller by identity, refuses every endpoint but
// the one served, checks and redacts the client's body, stamps the
// correlation headers and decides how Envoy routes the request. The answer
// it only reads, for the stream span.

#include <optional>
#include <string>
#include <string_view>

#include "extproc/exchange.h"
#include "llm/canonical_stream_facts.h"

namespace gw::extproc {

class DownstreamExchange final : public ExchangeRole {
 public:
  // A downstream role over `core`, which outlives it.
  explicit DownstreamExchange(ExchangeCore& core) : core_(core) {}

  pb::ProcessingResponse handleRequestHeaders(const Attributes& attributes, const Backend& backend) override;
  pb::ProcessingResponse handleRequestBody(std::string_view body) override;
  pb::ProcessingResponse handleResponseHeaders(const pb::HttpHeaders& message) override;
  pb::ProcessingResponse handleResponseBody(const pb::HttpBody& message) override;
  RoleCompletion complete(const Error& streamEnd, ExchangeCore::Clock::time_point endedAt) override;
  void release() override;

 private:
  // What the downstream role waits for next.
  enum class Step {
    kRequestBody,      // the client's canonical request body
    kResponseHeaders,  // the headers of the canonical answer
    kWholeBody,        // the rest of a whole answer, collected for its facts
    kEventStream,      // the next chunk of an event stream, read for its facts
    kDone,             // nothing more: the answer's last body message was seen
  };

  // The refusal of a request for anything but the served endpoint (404, or
  // 405 with "allow: POST"); nothing when the endpoint is served.
  std::optional<pb::ProcessingResponse> refuseUnservedEndpoint();
  // The body answer: the prepared body, its length, the model header when
  // `model` is a concrete one (then Envoy chooses the route again), and
  // the stamped headers.
  // The limits reservation is its last check: a request that does not fit
  // is refused instead, with the limits' own answer.
  pb::ProcessingResponse promoteModelRequestBody(std::string_view model, std::string body, const Headers& stamped);
  // The headers stamped for the upstream filter: the trace headers of the
  // stream span, the request id, the tenant and the requested model.
  Headers stampedHeaders() const;
  // Puts the answer's facts on the stream span.
  void observeFacts(const llm::CanonicalFacts& facts) const;

  ExchangeCore& core_;
  Step step_ = Step::kRequestBody;
  bool eventStream_ = false;  // the answer is an event stream, as reported
  bool inFlight_ = false;     // counted in the in-flight gauge until release
  llm::CanonicalStreamFacts streamFacts_;
  CaptureBuffer body_;  // a whole answer that comes in pieces
};

}  // namespace gw::extproc
