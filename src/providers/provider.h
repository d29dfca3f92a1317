#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "llm/chat.h"

// The contract every upstream provider implements: translating canonical
// chat requests into the provider's wire format, its whole responses and
// error bodies back into canonical ones, and its server-sent-event streams
// into canonical chunk streams.

namespace gw::providers {

// How the client's body reaches a provider whose wire format is the
// canonical one, on one route: as the client sent it, with only the model
// rewritten and, where the route allows it, the usage report forced on.
struct PassThrough {
  // A stream's usage report may be forced on (stream_options).
  bool ForceStreamUsage = true;
};

// The selected backend's other "ostrel.inference" settings (everything
// but "adapter" and "model"), as texts: adapters that need more than a
// model read theirs here (a deployment, an API version, a default
// completion allowance).
struct RouteMeta {
  std::map<std::string, std::string, std::less<>> Backend;

  // The backend setting `name`, or "" when it is not set.
  std::string_view BackendSetting(std::string_view name) const {
    const auto it = Backend.find(name);
    return it == Backend.end() ? std::string_view() : std::string_view(it->second);
  }
};

// Options for one response stream's decoder.
struct DecodeOptions {
  // The model name to report in canonical chunks (providers that do not
  // echo one use it).
  std::string Model;
  // The gateway forced the provider's usage report on; the client did not
  // ask for it and must not see it. Usage() still reports it.
  bool StripForcedUsage = false;
};

// The result of feeding or flushing a stream decoder. Output holds the
// canonical SSE events that became complete, concatenated, each ending in a
// blank line (possibly empty). Output is meaningful also when Err is set:
// it holds the events decoded before the failing one, which the caller
// should still forward.
struct DecodeResult {
  std::string Output;
  std::optional<gw::Error> Err;

  bool ok() const { return !Err.has_value(); }
};

// StreamDecoder turns one upstream response stream into the canonical SSE
// stream. It belongs to a single response and is used by one thread at a
// time.
class StreamDecoder {
 public:
  virtual ~StreamDecoder() = default;

  // Feeds the next piece of the upstream body, cut anywhere.
  virtual DecodeResult Decode(std::string_view chunk) = 0;

  // Called once at end of stream: returns what the buffered bytes still
  // yield, then drops whatever is left.
  virtual DecodeResult Flush() = 0;

  // The token usage the stream has reported so far; absent when none.
  virtual std::optional<llm::Usage> Usage() const = 0;
};

// Adapter translates between the canonical format and one provider's wire
// format. Adapters hold no state: one instance serves every stream at once.
class Adapter {
 public:
  virtual ~Adapter() = default;

  // The provider name the adapter is registered under.
  virtual std::string_view Name() const = 0;

  // A fresh decoder for one response stream. Never null.
  virtual std::unique_ptr<StreamDecoder> NewStreamDecoder(const DecodeOptions& options) const = 0;

  // The canonical error for an upstream error response; always filled.
  virtual llm::APIError NormalizeError(int status, std::string_view body) const = 0;

  // The status the client is answered with when the provider answered
  // `providerStatus` with an error: the same, unless the adapter knows a
  // status of the provider's own that clients would not understand.
  virtual int ClientStatus(int providerStatus) const { return providerStatus; }

  // The upstream request body for a canonical request; the request is not
  // changed (the pipeline has already settled its model). `route` carries
  // the backend's settings.
  virtual Result<std::string> TransformRequest(const llm::ChatRequest& request, const RouteMeta& route) const = 0;

  // The canonical response for a whole (non-streamed) upstream body.
  // `model` is the model the request was routed to.
  virtual Result<llm::ChatResponse> TransformResponse(std::string_view model, std::string_view body) const = 0;

  // The request path of the upstream call (with its query, if any).
  virtual std::string UpstreamPath(std::string_view model, bool streaming, const RouteMeta& route) const = 0;

  // Whether the provider speaks the canonical format: request bodies go
  // with the client's own bytes (see PassThroughFor) and whole answers are
  // passed on untranslated, every member the provider sent kept. False (the
  // default): requests go through TransformRequest and answers through
  // TransformResponse.
  virtual bool SpeaksCanonical() const { return false; }

  // For a provider that SpeaksCanonical: how the client's body goes on
  // `route`, or why the route cannot be served (a backend setting the path
  // needs is missing). The default forces a stream's usage report on.
  virtual Result<PassThrough> PassThroughFor(const RouteMeta& /*route*/) const { return PassThrough{}; }

  // Whether an error body that already is a canonical envelope reaches the
  // client as sent (authentication failures aside) instead of through
  // NormalizeError. False by default.
  virtual bool KeepsErrorEnvelope() const { return false; }
};

}  // namespace gw::providers
