#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "log/logger.h"
#include "pipeline/pii.h"
#include "pipeline/processor.h"
#include "pipeline/textscan.h"
#include "providers/provider.h"
#include "providers/registry.h"
#include "telemetry/metrics.h"
#include "telemetry/tracer.h"

namespace gw::pipeline {

// The request body is not a readable canonical chat request. Returned
// wrapped, with the reader's message after "classify: invalid request body: ".
const Error& ErrInvalidBody();

// The request names no model: "classify: missing required field \"model\"".
const Error& ErrMissingModel();

// A blocking PII detector matched the request: "pii: request blocked by
// policy".
const Error& ErrPIIBlocked();

// The stage names, in the order a request meets them. Each stage is one
// span and one stage-duration record.
inline constexpr std::string_view kStageClassify = "classify";
inline constexpr std::string_view kStagePIIRequest = "pii_request";
inline constexpr std::string_view kStageTransform = "transform";
inline constexpr std::string_view kStageResponse = "response";
inline constexpr std::string_view kStagePIIResponse = "pii_response";

// True when `provider`'s adapter speaks the canonical format
// (Adapter::SpeaksCanonical): its bodies are never translated. False for a
// provider without an adapter.
bool canonicalNative(const providers::AdapterSource& adapters, std::string_view provider);

// True when `provider`'s error envelopes reach the client as sent
// (Adapter::KeepsErrorEnvelope). False for a provider without an adapter.
bool canonicalErrors(const providers::AdapterSource& adapters, std::string_view provider);

// Pipeline is the gateway's request processor: it classifies, redacts and
// translates requests, and translates and redacts responses, for every
// stream at once.
//
// Everything but the response engine is fixed when New returns, telemetry
// included, so the pipeline is shared by every stream without locks. The
// one thing that changes while serving is the response PII engine: SetPIIEngine swaps it in one
// indivisible store, and each response operation loads it once, so it always
// sees a whole engine, old or new. Requests are redacted with the engine
// the caller passes, never with the response engine.
class Pipeline final : public RequestProcessor {
 public:
  // A pipeline over `adapters` that records through `tel` (absent
  // instruments and tracer record nothing) and has no response engine yet.
  // The logger gets the attribute component = "pipeline".
  static std::shared_ptr<Pipeline> New(std::shared_ptr<const providers::AdapterSource> adapters,
                                       const log::Logger& logger, telemetry::Telemetry tel = {});

  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Installs the response engine; null turns response redaction off. Safe
  // from any thread at any time.
  void SetPIIEngine(std::shared_ptr<const PIIEngine> engine);

  // The response engine in force now.
  std::shared_ptr<const PIIEngine> PIIEngineInForce() const;

  // RequestProcessor.
  Result<std::unique_ptr<providers::StreamDecoder>> NewStreamDecoder(
      std::string_view provider, const providers::DecodeOptions& options) const override;
  Result<PreparedRequest> PrepareRequest(const telemetry::Context& ctx, std::string_view body,
                                         const PIIEngine* engine) const override;
  Result<std::string> TransformError(std::string_view provider, int status, std::string_view body) const override;
  int ClientStatus(std::string_view provider, int status) const override;
  Result<TransformedRequest> TransformRequest(const telemetry::Context& ctx, std::string_view provider,
                                              std::string_view model, std::string_view body,
                                              const providers::RouteMeta& route) const override;
  Result<std::string> TransformResponse(const telemetry::Context& ctx, std::string_view provider,
                                        std::string_view model, std::string_view body) const override;
  void ObserveUpstreamChat(const telemetry::Context& ctx, std::string_view body) const override;

  // Counts one find in a response: "block" when `blocked`, else the
  // detection's action label. Safe for concurrent use; handed to every
  // redacting stream decoder.
  void reportResponseDetection(const Detection& detection, bool blocked) const;

 private:
  // Counts what a scan of an answer found: each blocking detector once as
  // "block", then each other detection once by its action.
  void reportResponseScan(const TextScan& scan) const;

  // Scans an answer under `engine` and counts the finds: JSON of any shape
  // text by text (scanAnswerTexts), other text as one text. Fails with
  // ErrResponseWithheld for bytes that are not text, or a blocking find in
  // such text.
  Result<std::string> scanAnswer(std::string_view body, const PIIEngine& engine) const;

  // The canonical error body for a provider's error answer, before any
  // scanning.
  Result<std::string> normalizeError(std::string_view provider, int status, std::string_view body) const;

  Pipeline(std::shared_ptr<const providers::AdapterSource> adapters, log::Logger logger, telemetry::Telemetry tel);

  const telemetry::Metrics& metrics() const { return tel_.Metrics; }
  const telemetry::Tracer& tracer() const { return tel_.Tracer; }

  std::shared_ptr<const providers::AdapterSource> adapters_;
  log::Logger logger_;
  const telemetry::Telemetry tel_;
  // The response engine. A store and a load copy one shared pointer under
  // the mutex, held for nothing else: libstdc++ 12's atomic shared pointer
  // releases its internal lock too weakly after a load for a store on
  // another thread to be ordered after it.
  mutable std::mutex piiEngineMu_;
  std::shared_ptr<const PIIEngine> piiEngine_;
};

// Translates a whole answer of a provider that does not speak the canonical
// format into the canonical response body, with `model` as the response's
// model. Errors read "pipeline: transform response: ...".
Result<std::string> TransformResponse(const telemetry::Context& ctx, std::string_view provider, std::string_view model,
                                      std::string_view body, const providers::AdapterSource& adapters);

}  // namespace gw::pipeline
