#include <algorithm>
#include <utility>

#include "json/utf8.h"
#include "llm/chat.h"
#include "pipeline/pipeline.h"
#include "pipeline/redact.h"
#include "pipeline/stage.h"
#include "pipeline/textscan.h"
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

// True when `body` is text the engine can read: valid UTF-8 without
// control characters other than white space.
bool scannableText(std::string_view body) {
  for (size_t i = 0; i < body.size();) {
    const auto c = static_cast<unsigned char>(body[i]);
    if (c >= 0x80) {
      const size_t n = json::ValidUTF8Sequence(body, i);
      if (n == 0) return false;
      i += n;
      continue;
    }
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') return false;
    if (c == 0x7F) return false;
    ++i;
  }
  return true;
}

}  // namespace

void Pipeline::reportResponseDetection(const Detection& detection, bool blocked) const {
  countResponseDetection(metrics(), detection, blocked);
}

void Pipeline::reportResponseScan(const TextScan& scan) const {
  for (const std::string& name : scan.Blocked) reportResponseDetection(Detection{name, std::string(kBlockLabel)}, true);
  for (const Detection& d : scan.Detected) {
    if (!std::binary_search(scan.Blocked.begin(), scan.Blocked.end(), d.Name)) reportResponseDetection(d, false);
  }
}

Result<std::string> Pipeline::scanAnswer(std::string_view body, const PIIEngine& engine) const {
  // An answer in JSON, whatever its shape, is walked text by text, so
  // every member the provider sent stays as sent unless it held a find.
  if (Result<TextScan> scan = scanAnswerTexts(body, engine); scan.ok()) {
    reportResponseScan(*scan);
    if (scan->Out.has_value()) return std::move(*scan->Out);
    return std::string(body);
  }
  // Not JSON: plain text is scanned as one text; bytes that are not text
  // (binary, compressed) cannot be scanned and never reach the client.
  if (!scannableText(body)) return ErrResponseWithheld();
  PIIResult whole = engine.Apply(body);
  TextScan scan{std::nullopt, std::move(whole.Detected), std::move(whole.Blocked)};
  reportResponseScan(scan);
  if (!scan.Blocked.empty()) return ErrResponseWithheld();
  return std::move(whole.Out);
}

Result<std::string> Pipeline::TransformResponse(const telemetry::Context& ctx, std::string_view provider,
                                                std::string_view model, std::string_view body) const {
  Stage response(tel_, ctx, kStageResponse);
  const std::shared_ptr<const PIIEngine> engine = PIIEngineInForce();
  const bool scans = engine != nullptr && engine->RedactsResponse();

  std::string out;
  if (canonicalNative(*adapters_, provider)) {
    out.assign(body);
  } else {
    Result<std::string> translated = pipeline::TransformResponse(response.context(), provider, model, body, *adapters_);
    // Without a response policy an answer that does not translate goes on
    // as it came (the dispatcher's choice); under one it is scanned as it
    // is, or withheld, below.
    if (!translated.ok() && (!scans || Is(translated.error(), providers::ErrNoAdapter()))) {
      return response.Finish(std::move(translated));
    }
    out = translated.ok() ? std::move(*translated) : std::string(body);
  }

  if (scans) {
    Stage pii(tel_, response.context(), kStagePIIResponse);
    Result<std::string> scanned = scanAnswer(out, *engine);
    pii.End();
    if (!scanned.ok()) return response.Finish(std::move(scanned));
    out = std::move(*scanned);
  }
  return response.Finish(Result<std::string>(std::move(out)));
}

Result<std::string> Pipeline::TransformError(std::string_view provider, int status, std::string_view body) const {
  Result<std::string> envelope = normalizeError(provider, status, body);
  if (!envelope.ok()) return envelope;
  // Error messages repeat what the provider was sent, and sometimes the
  // credentials it was given: under a response policy they are scanned
  // like any answer.
  const std::shared_ptr<const PIIEngine> engine = PIIEngineInForce();
  if (engine == nullptr || !engine->RedactsResponse()) return envelope;
  Result<TextScan> scan = scanAnswerTexts(*envelope, *engine);
  if (!scan.ok()) return Error::Wrap("transform error: scan", scan.error());
  reportResponseScan(*scan);
  if (scan->Out.has_value()) return std::move(*scan->Out);
  return envelope;
}

int Pipeline::ClientStatus(std::string_view provider, int status) const {
  auto adapter = adapters_->Get(provider);
  return adapter.ok() ? (*adapter)->ClientStatus(status) : status;
}

Result<std::string> Pipeline::normalizeError(std::string_view provider, int status, std::string_view body) const {
  // The provider's own envelope already has the canonical shape, except
  // that authentication failures must not show the client what the
  // provider said about the gateway's credentials.
  if (canonicalErrors(*adapters_, provider) && status != 401 && status != 403 && hasErrorEnvelope(body)) {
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
