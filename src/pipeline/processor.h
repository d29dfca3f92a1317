#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "pipeline/pii.h"
#include "providers/provider.h"
#include "telemetry/tracer.h"

// The request processor: the payload work the per-stream dispatcher hands
// off at fixed points of an exchange. It lives here, beside its
// implementation, so the dispatcher depends on the pipeline and never the
// other way round.

namespace gw::pipeline {

// Request headers by lower-case name.
using Headers = std::map<std::string, std::string, std::less<>>;

// An answer under a response policy that cannot be scanned (bytes that are
// not text) or that, read as one text, holds a blocking find: it must not
// reach the client. "pipeline: response withheld by policy". TransformResponse
// returns it; the dispatcher answers 502 instead of the answer.
const Error& ErrResponseWithheld();

// RoutingDecision tells the dispatcher how a translated request leaves for
// its provider.
struct RoutingDecision {
  // The provider the request was translated for.
  std::string Provider;
  // The model the upstream will serve: the backend model when one is
  // configured (neither empty nor "auto"), else the body's model. Empty when
  // the body is not readable.
  std::string Model;
  // The request's "stream" member.
  bool Streaming = false;
  // The upstream request path; empty when the body is not readable or the
  // provider has no adapter.
  std::string UpstreamPath;
  // The request streams and the client did not ask for a usage report: the
  // gateway forced one on, and the stream decoder must hide it. Always false
  // for requests that do not stream.
  bool StripForcedUsage = false;

  friend bool operator==(const RoutingDecision&, const RoutingDecision&) = default;
};

// What PrepareRequest hands back for the downstream hop.
struct PreparedRequest {
  // The body to send on: the input byte for byte unless PII was redacted.
  std::string Body;
  // The model the body names.
  std::string Model;
};

// What TransformRequest hands back for the upstream hop.
struct TransformedRequest {
  // The provider's request body.
  std::string Body;
  RoutingDecision Decision;
};

// RequestProcessor is everything the dispatcher asks of the payload. One
// processor serves every stream at once, so every operation is safe for
// concurrent use. Failures come back as errors, never as exceptions; the
// dispatcher answers them in-band.
class RequestProcessor {
 public:
  virtual ~RequestProcessor() = default;

  // A decoder for one streamed provider response. No decoder (a null
  // pointer) and no error means the stream is to pass through untouched.
  virtual Result<std::unique_ptr<providers::StreamDecoder>> NewStreamDecoder(
      std::string_view provider, const providers::DecodeOptions& options) const = 0;

  // Classifies a client's request body and applies the request PII policy
  // of `engine` (null: none) to its message texts. Fails with an error
  // wrapping ErrInvalidBody, with ErrMissingModel or with ErrPIIBlocked.
  virtual Result<PreparedRequest> PrepareRequest(const telemetry::Context& ctx, std::string_view body,
                                                 const PIIEngine* engine) const = 0;

  // The canonical error body for a provider's error answer.
  virtual Result<std::string> TransformError(std::string_view provider, int status, std::string_view body) const = 0;

  // The status a client is answered with for a provider's error answer of
  // `status` (the provider's adapter may replace a status of its own).
  virtual int ClientStatus(std::string_view /*provider*/, int status) const { return status; }

  // Translates a canonical request body for `provider`; `model` is the
  // backend's configured model (may be empty or "auto"); `route` carries
  // the backend's other settings for the adapter.
  virtual Result<TransformedRequest> TransformRequest(const telemetry::Context& ctx, std::string_view provider,
                                                      std::string_view model, std::string_view body,
                                                      const providers::RouteMeta& route) const = 0;

  // The canonical body for a provider's whole (non-streamed) answer.
  virtual Result<std::string> TransformResponse(const telemetry::Context& ctx, std::string_view provider,
                                                std::string_view model, std::string_view body) const = 0;

  // Puts what the canonical request leaving for the provider asks for on
  // the span `ctx` carries. Never fails; does nothing by default.
  virtual void ObserveUpstreamChat(const telemetry::Context& ctx, std::string_view body) const {
    (void)ctx;
    (void)body;
  }
};

}  // namespace gw::pipeline
