#include <algorithm>
#include <utility>

#include "llm/chat.h"
#include "pipeline/pipeline.h"
#include "pipeline/redact.h"
#include "pipeline/stage.h"
#include "pipeline/transform.h"

// The response operations of the pipeline: whole answers, error answers and
// the decoders of streamed answers.

namespace gw::pipeline {
namespace {

constexpr std::string_view kResponseScope = "response";
constexpr std::string_view kBlockLabel = "block";

void countResponseDetection(const telemetry::Metrics& metrics, const Detection& detection, bool blocked) {
  metrics.PIIDetected(telemetry::Context(), detection.Name, kResponseScope,
                      blocked ? std::string(kBlockLabel) : piiActionLabel(detection));
}

}  // namespace

void Pipeline::reportResponseDetection(const Detection& detection, bool blocked) const {
  countResponseDetection(metrics(), detection, blocked);
}

Result<std::string> Pipeline::TransformResponse(const telemetry::Context& ctx, std::string_view provider,
                                                std::string_view model, std::string_view body) const {
  stage response(tel_, ctx, kStageResponse);

  std::string out;
  if (canonicalNative(provider)) {
    out.assign(body);
  } else {
    Result<std::string> translated = pipeline::TransformResponse(response.context(), provider, model, body, *adapters_);
    if (!translated.ok()) return response.Finish(std::move(translated));
    out = std::move(*translated);
  }

  const std::shared_ptr<const PIIEngine> engine = PIIEngineInForce();
  if (engine != nullptr && engine->RedactsResponse()) {
    // Redaction is best effort on the body as translated: an answer that is
    // not a canonical response goes on unchanged and uncounted.
    stage pii(tel_, response.context(), kStagePIIResponse);
    if (Result<llm::ChatResponse> canonical = llm::ReadChatResponse(out); canonical.ok()) {
      const PIIResponseResult found = engine->RedactResponse(*canonical);
      for (const std::string& name : found.Blocked) {
        reportResponseDetection(Detection{name, std::string(kBlockLabel)}, true);
      }
      for (const Detection& d : found.Detected) {
        if (!std::binary_search(found.Blocked.begin(), found.Blocked.end(), d.Name)) {
          reportResponseDetection(d, false);
        }
      }
      if (Result<std::string> written = llm::WriteJSON(*canonical); written.ok()) out = std::move(*written);
    }
    pii.End();
  }
  return response.Finish(Result<std::string>(std::move(out)));
}

Result<std::string> Pipeline::TransformError(std::string_view provider, int status, std::string_view body) const {
  // The provider's own envelope already has the canonical shape, except
  // that authentication failures must not show the client what the
  // provider said about the gateway's credentials.
  if (canonicalNative(provider) && status != 401 && status != 403 && hasErrorEnvelope(body)) {
    return std::string(body);
  }
  auto adapter = adapters_->Get(provider);
  if (!adapter.ok()) return adapter.error();
  const llm::ErrorEnvelope envelope{(*adapter)->NormalizeError(status, body)};
  Result<std::string> out = llm::WriteJSON(envelope);
  if (!out.ok()) return Error::Wrap("transform error: marshal", out.error());
  return out;
}

Result<std::unique_ptr<providers::StreamDecoder>> Pipeline::NewStreamDecoder(
    std::string_view provider, const providers::DecodeOptions& options) const {
  auto adapter = adapters_->Get(provider);
  if (!adapter.ok()) return std::unique_ptr<providers::StreamDecoder>();
  std::unique_ptr<providers::StreamDecoder> decoder = (*adapter)->NewStreamDecoder(options);

  // The engine is read once: the stream keeps it to its end, whatever
  // policy is installed meanwhile.
  std::shared_ptr<const PIIEngine> engine = PIIEngineInForce();
  if (engine == nullptr || !engine->RedactsResponse()) return decoder;
  // The counting step holds its own handle on the metrics, not the
  // pipeline.
  DetectionFunc report = [metrics = metrics()](const Detection& detection, bool blocked) {
    countResponseDetection(metrics, detection, blocked);
  };
  return NewRedactingDecoder(std::move(decoder), std::move(engine), std::move(report));
}

}  // namespace gw::pipeline
