#include "pipeline/pipeline.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/notes.h"
#include "llm/chat.h"
#include "pipeline/classify.h"
#include "pipeline/stage.h"
#include "pipeline/textscan.h"
#include "pipeline/transform.h"

namespace gw::pipeline {
namespace {

constexpr std::string_view kRequestScope = "request";
constexpr std::string_view kBlockLabel = "block";

// What the request scan made of a body: the redacted body (absent: it
// stands) and the finds.
struct RequestScan {
  std::optional<std::string> Redacted;
  std::vector<Detection> Detected;
  std::vector<std::string> Blocked;
};

// Scans a request body under `engine`: from the texts its read noted when
// the notes are complete, else by walking the body; a body the walk cannot
// take apart is still scanned, as one text, rather than let through unseen.
RequestScan scanRequest(std::string_view body, const json::TextNotes& notes, const PIIEngine& engine) {
  RequestScan out;
  Result<TextScan> scan =
      notes.Complete ? Result<TextScan>(scanNotedRequestTexts(body, notes, engine)) : scanRequestTexts(body, engine);
  if (scan.ok()) {
    out.Redacted = std::move(scan->Out);
    out.Detected = std::move(scan->Detected);
    out.Blocked = std::move(scan->Blocked);
    return out;
  }
  PIIResult whole = engine.Apply(body);
  if (!whole.Detected.empty()) out.Redacted = std::move(whole.Out);
  out.Detected = std::move(whole.Detected);
  out.Blocked = std::move(whole.Blocked);
  return out;
}

}  // namespace

bool canonicalNative(const providers::AdapterSource& adapters, std::string_view provider) {
  auto adapter = adapters.Get(provider);
  return adapter.ok() && (*adapter)->SpeaksCanonical();
}

bool canonicalErrors(const providers::AdapterSource& adapters, std::string_view provider) {
  auto adapter = adapters.Get(provider);
  return adapter.ok() && (*adapter)->KeepsErrorEnvelope();
}

Pipeline::Pipeline(std::shared_ptr<const providers::AdapterSource> adapters, log::Logger logger,
                   telemetry::Telemetry tel)
    : adapters_(std::move(adapters)), logger_(std::move(logger)), tel_(std::move(tel)) {}

std::shared_ptr<Pipeline> Pipeline::New(std::shared_ptr<const providers::AdapterSource> adapters,
                                        const log::Logger& logger, telemetry::Telemetry tel) {
  return std::shared_ptr<Pipeline>(
      new Pipeline(std::move(adapters), logger.With({{"component", "pipeline"}}), std::move(tel)));
}

void Pipeline::SetPIIEngine(std::shared_ptr<const PIIEngine> engine) {
  std::lock_guard lock(piiEngineMu_);
  // The old engine is released outside the lock, by `engine` going out of
  // scope: the last holder destroys it.
  piiEngine_.swap(engine);
}

std::shared_ptr<const PIIEngine> Pipeline::PIIEngineInForce() const {
  std::lock_guard lock(piiEngineMu_);
  return piiEngine_;
}

Result<PreparedRequest> Pipeline::PrepareRequest(const telemetry::Context& ctx, std::string_view body,
                                                 const PIIEngine* engine) const {
  // One parse of the body serves both the classification and, when the
  // request is scanned, the scan: the read notes where the texts are.
  const bool scans = engine != nullptr && engine->RedactsRequest();
  json::TextNotes notes;
  Result<llm::ChatRequest> request = [&] {
    Stage classify(tel_, ctx, kStageClassify);
    return classify.Finish(scans ? classifyRequest(body, notes) : classifyRequest(body));
  }();
  if (!request.ok()) return request.error();
  // The trace sees the request as the client sent it; the metadata holds no
  // message text, so recording it before redaction leaks nothing.
  if (tracer().Recording(ctx)) tracer().ObserveChatRequest(ctx, chatMetadata(*request));

  PreparedRequest out{std::string(), std::move(request->Model)};
  if (!scans) {
    out.Body.assign(body);
    return out;
  }

  Stage pii(tel_, ctx, kStagePIIRequest);
  auto [redacted, detected, blocked] = scanRequest(body, notes, *engine);
  if (!blocked.empty()) {
    // Only the detectors that blocked are counted: nothing was redacted.
    for (const std::string& name : blocked) {
      metrics().PIIDetected(pii.context(), name, kRequestScope, kBlockLabel);
    }
    pii.End(&ErrPIIBlocked());
    return ErrPIIBlocked();
  }
  for (const Detection& d : detected) {
    metrics().PIIDetected(pii.context(), d.Name, kRequestScope, piiActionLabel(d));
  }
  pii.End();
  if (redacted.has_value()) {
    out.Body = std::move(*redacted);
  } else {
    out.Body.assign(body);
  }
  return out;
}

void Pipeline::ObserveUpstreamChat(const telemetry::Context& ctx, std::string_view body) const {
  if (!tracer().Recording(ctx)) return;
  Result<llm::ChatRequest> request = classifyRequest(body);
  if (request.ok()) tracer().ObserveChatRequest(ctx, chatMetadata(*request));
}

Result<TransformedRequest> Pipeline::TransformRequest(const telemetry::Context& ctx, std::string_view provider,
                                                      std::string_view model, std::string_view body,
                                                      const providers::RouteMeta& route) const {
  Stage transform(tel_, ctx, kStageTransform);

  // A configured backend model replaces whatever model the body names, so
  // the provider serves the route's model; an OpenAI body that cannot be
  // re-written then fails rather than leave naming the caller's choice.
  // The decision reads the body after that rewrite and before usage is
  // forced on, so StripForcedUsage says what the client asked for.
  TransformedRequest out;
  out.Decision.Provider = std::string(provider);
  const bool rewritesModel = !model.empty() && model != llm::kAutoModel;
  std::optional<RoutingFields> routing;
  if (canonicalNative(*adapters_, provider)) {
    // No translation: the model rewrite and the forced usage report share
    // one read and one write. The adapter says whether the route can take
    // the body at all, and whether its usage report may be forced on.
    Result<providers::PassThrough> pass = (*adapters_->Get(provider))->PassThroughFor(route);
    if (!pass.ok())
      return transform.Finish(Result<TransformedRequest>(Error::Wrap("pipeline: transform", pass.error())));
    auto rewritten = rewriteOpenAIRequest(body, model, routing, pass->ForceStreamUsage);
    if (rewritten.ok() && rewritten->has_value()) {
      out.Body = std::move(**rewritten);
    } else if (!rewritten.ok() && rewritesModel) {
      // Sent as received, the body would name the caller's model instead
      // of the route's.
      return transform.Finish(Result<TransformedRequest>(Error::Wrap("pipeline: transform", rewritten.error())));
    } else {
      out.Body.assign(body);
    }
  } else {
    // The model is replaced on the request read when the body's member
    // names make that the same as reading the re-written text.
    Result<std::string> translated =
        rewritesModel ? translateInPlace(transform.context(), provider, body, *adapters_, model, route, routing)
                      : translateRequest(transform.context(), provider, body, *adapters_, model, route, routing);
    if (!translated.ok() && rewritesModel) {
      std::string canonical;
      std::string_view step = body;
      if (auto rewritten = rewriteModelIfAuto(body, model); rewritten.ok() && rewritten->has_value()) {
        canonical = std::move(**rewritten);
        step = canonical;
      }
      translated = translateRequest(transform.context(), provider, step, *adapters_, "", route, routing);
    }
    if (!translated.ok()) return transform.Finish(Result<TransformedRequest>(translated.error()));
    out.Body = std::move(*translated);
  }

  if (routing.has_value()) {
    completeDecision(out.Decision, *routing, model, route, *adapters_);
  } else {
    // The body as the decision must read it: after the model rewrite.
    std::string canonical;
    std::string_view step = body;
    if (rewritesModel) {
      if (auto rewritten = rewriteModelIfAuto(body, model); rewritten.ok() && rewritten->has_value()) {
        canonical = std::move(**rewritten);
        step = canonical;
      }
    }
    resolveStreaming(out.Decision, step, model, route, *adapters_);
  }
  return transform.Finish(Result<TransformedRequest>(std::move(out)));
}

}  // namespace gw::pipeline
