// The pipeline's work on one client request across both hops: PrepareRequest
// (classification and the request PII policy with the four built-in
// detectors) followed by TransformRequest (model rewrite, forced usage or
// translation), for a typical chat request of about 2 KiB, per provider.
// Telemetry is absent, as the pipeline's own cost is what is measured.
//
// The request is clean (nothing to redact) or carries one e-mail address,
// so the redacting path re-writes the body.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "log/logger.h"
#include "pipeline/pii.h"
#include "pipeline/pipeline.h"
#include "providers/gemini/adapter.h"
#include "providers/openai/adapter.h"
#include "providers/registry.h"

namespace {

using namespace gw;

// A multi-turn conversation with a system prompt, sized to about 2 KiB.
std::string chatRequest(bool withFind) {
  std::string turn =
      "Could you summarise the quarterly report for the product team? Revenue grew by 12 percent in Q3, "
      "while support tickets fell to about 3,400. Keep it under 150 words and mention release 2.4.";
  if (withFind) turn += " Send questions to jane.doe@example.com.";
  std::string body = R"({"model":"auto","stream":true,"temperature":0.2,"max_tokens":512,"messages":[)";
  body += R"({"role":"system","content":"You are a concise assistant for an engineering organisation. )"
          R"(Answer in plain English, avoid speculation and cite the section you rely on."})";
  for (int i = 0; body.size() < 1900; ++i) {
    body += R"(,{"role":")";
    body += i % 2 == 0 ? "user" : "assistant";
    body += R"(","content":")";
    body += i == 2 ? turn : turn.substr(0, turn.size() - (withFind ? 40 : 0));
    body += R"("})";
  }
  body += "]}";
  return body;
}

struct Setup {
  std::shared_ptr<pipeline::Pipeline> pipeline;
  std::shared_ptr<const pipeline::PIIEngine> engine;

  Setup() {
    auto registry = providers::NewRegistry();
    registry->Register(providers::openai::NewAdapter());
    registry->Register(providers::gemini::NewAdapter());
    pipeline = pipeline::Pipeline::New(registry, log::Logger(log::NewFdSink(-1), log::kError + 1));
    pipeline::PIIConfig config;
    for (const char* name : {"ssn", "credit_card", "api_key", "email"}) {
      config.Detectors.push_back(pipeline::PIIDetector{name, "", ""});
    }
    auto built = pipeline::NewPIIEngine(config);
    if (!built.ok() || *built == nullptr) {
      std::fprintf(stderr, "pipeline_bench: engine does not build\n");
      std::abort();
    }
    engine = *built;
  }
};

void BM_PrepareAndTransform(benchmark::State& state, const char* provider, const char* model, bool withFind) {
  static const Setup setup;
  const std::string body = chatRequest(withFind);
  for (auto _ : state) {
    auto prepared = setup.pipeline->PrepareRequest(telemetry::Context(), body, setup.engine.get());
    if (!prepared.ok()) {
      state.SkipWithError(prepared.error().message().c_str());
      break;
    }
    auto transformed = setup.pipeline->TransformRequest(telemetry::Context(), provider, model, prepared->Body, {});
    if (!transformed.ok()) {
      state.SkipWithError(transformed.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(transformed->Body.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["request_bytes"] = static_cast<double>(body.size());
}

BENCHMARK_CAPTURE(BM_PrepareAndTransform, openai_clean, "openai", "gpt-x", false);
BENCHMARK_CAPTURE(BM_PrepareAndTransform, openai_one_find, "openai", "gpt-x", true);
BENCHMARK_CAPTURE(BM_PrepareAndTransform, gemini_clean, "gemini", "gemini-x", false);
BENCHMARK_CAPTURE(BM_PrepareAndTransform, gemini_one_find, "gemini", "gemini-x", true);

// The two halves apart. The upstream hop gets the body the downstream hop
// let through: with a find, the redacted one.
void BM_PrepareRequest(benchmark::State& state, bool withFind) {
  static const Setup setup;
  const std::string body = chatRequest(withFind);
  for (auto _ : state) {
    auto prepared = setup.pipeline->PrepareRequest(telemetry::Context(), body, setup.engine.get());
    benchmark::DoNotOptimize(prepared);
  }
}
BENCHMARK_CAPTURE(BM_PrepareRequest, clean, false);
BENCHMARK_CAPTURE(BM_PrepareRequest, one_find, true);

void BM_TransformRequest(benchmark::State& state, const char* provider, const char* model, bool withFind) {
  static const Setup setup;
  std::string body = chatRequest(withFind);
  if (auto prepared = setup.pipeline->PrepareRequest(telemetry::Context(), body, setup.engine.get()); prepared.ok()) {
    body = std::move(prepared->Body);
  }
  for (auto _ : state) {
    auto transformed = setup.pipeline->TransformRequest(telemetry::Context(), provider, model, body, {});
    benchmark::DoNotOptimize(transformed);
  }
}
BENCHMARK_CAPTURE(BM_TransformRequest, openai_clean, "openai", "gpt-x", false);
BENCHMARK_CAPTURE(BM_TransformRequest, openai_one_find, "openai", "gpt-x", true);
BENCHMARK_CAPTURE(BM_TransformRequest, gemini_clean, "gemini", "gemini-x", false);
BENCHMARK_CAPTURE(BM_TransformRequest, gemini_one_find, "gemini", "gemini-x", true);

}  // namespace

BENCHMARK_MAIN();
