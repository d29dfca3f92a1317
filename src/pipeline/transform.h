#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "llm/chat.h"
#include "pipeline/pii.h"
#include "pipeline/processor.h"
#include "providers/registry.h"
#include "telemetry/tracer.h"

// The body rewrites behind the pipeline's operations. Each reads the body
// as a JSON object of raw members, so members it does not touch survive as
// sent; a body it re-writes comes back compact with every object's members
// in ascending name order.

namespace gw::pipeline {

// Sets "model" to `model`, the route's model, whatever the body names (and
// drops other spellings of the member). Absent: the body already says
// exactly that and stands.
Result<std::optional<std::string>> rewriteModelIfAuto(std::string_view body, std::string_view model);

// Turns on stream_options.include_usage for a streaming request that did
// not ask for it. Absent: the body stands.
Result<std::optional<std::string>> forceOpenAIStreamUsage(std::string_view body);

// The members of a canonical request the routing decision reads.
struct RoutingFields {
  std::string Model;
  bool Stream = false;
  std::optional<llm::StreamOptions> StreamOptions;
};

// Both rewrites of an OpenAI request in one read and one write: the model
// as rewriteModelIfAuto (only when `backendModel` names one), then the
// usage report as forceOpenAIStreamUsage (only when `forceUsage`). Absent:
// the body stands.
// `routing` receives the routing members as the body reads between the two
// rewrites, when they can be taken from the object read; it stays absent
// for a body with unusual member names (two spellings of one name), and
// the caller then reads the body itself.
Result<std::optional<std::string>> rewriteOpenAIRequest(std::string_view body, std::string_view backendModel,
                                                        std::optional<RoutingFields>& routing, bool forceUsage = true);

// Transform, with the model of the request read replaced by `backendModel`
// when that names one (neither empty nor "auto"), and the
// routing members of the request read (before usage is forced) in
// `routing` when the read succeeds.
Result<std::string> translateRequest(const telemetry::Context& ctx, std::string_view provider, std::string_view body,
                                     const providers::AdapterSource& adapters, std::string_view backendModel,
                                     const providers::RouteMeta& route, std::optional<RoutingFields>& routing);

// translateRequest for a `backendModel` that names a model, when the body
// is an object whose member names are plain: no two name one member without
// regard to case, and only "model" names "model". Its model can then be
// replaced on the request read, which reads as the re-written body would.
// The same parse reads the request and tells its names. Fails also when
// they are not plain: the caller then re-writes the body's model and
// translates that.
Result<std::string> translateInPlace(const telemetry::Context& ctx, std::string_view provider, std::string_view body,
                                     const providers::AdapterSource& adapters, std::string_view backendModel,
                                     const providers::RouteMeta& route, std::optional<RoutingFields>& routing);

// Translates a canonical request body into `provider`'s wire format, with
// the usage report forced on for streams. Errors read "pipeline: transform:
// ...".
Result<std::string> Transform(const telemetry::Context& ctx, std::string_view provider, std::string_view body,
                              const providers::AdapterSource& adapters);

// Completes `decision` (its Provider set) from the canonical body: served
// model, streaming, the forced-usage flag and the upstream path. A body it
// cannot read leaves the decision as it is.
void resolveStreaming(RoutingDecision& decision, std::string_view body, std::string_view backendModel,
                      const providers::RouteMeta& route, const providers::AdapterSource& adapters);

// Completes `decision` from routing members already read.
void completeDecision(RoutingDecision& decision, const RoutingFields& fields, std::string_view backendModel,
                      const providers::RouteMeta& route, const providers::AdapterSource& adapters);

// True when `body` is a JSON object whose "error" member is present and not
// null.
bool hasErrorEnvelope(std::string_view body);

}  // namespace gw::pipeline
