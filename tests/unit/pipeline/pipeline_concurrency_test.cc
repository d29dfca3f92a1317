// Many streams through one pipeline while the response engine is swapped
// underneath them. Also built under ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/pipeline.h"
#include "pipeline_fixture.h"

namespace gw::pipeline {
namespace {

using testing::BuiltinEngine;
using testing::RecordingPipeline;

constexpr std::string_view kEmail = "ann@example.com";

const std::string kRequest =
    R"({"model":"gpt-x","messages":[{"role":"user","content":"mail ann@example.com please"}]})";
const std::string kResponse =
    R"({"id":"r1","object":"chat.completion","created":1,"model":"gpt-x","choices":[{"index":0,)"
    R"("message":{"role":"assistant","content":"write to ann@example.com"},"finish_reason":"stop"}]})";
const std::string kStream =
    R"(data: {"id":"c1","object":"chat.completion.chunk","created":1,"model":"gpt-x","choices":[{"index":0,)"
    R"("delta":{"content":"write to ann@example.com"},"finish_reason":"stop"}]})"
    "\n\ndata: [DONE]\n\n";

bool redacted(std::string_view out) {
  return out.find("[REDACTED_EMAIL]") != std::string_view::npos && out.find(kEmail) == std::string_view::npos;
}

TEST(PipelineConcurrencyTest, EngineSwapsWhileStreamsRun) {
  RecordingPipeline rec;
  Pipeline& p = *rec.pipeline;
  // Engines the swapper cycles through: none, one that leaves responses
  // alone, and two that redact them.
  const std::vector<std::shared_ptr<const PIIEngine>> engines = {nullptr, BuiltinEngine("request"),
                                                                 BuiltinEngine("response"), BuiltinEngine("both")};
  const std::shared_ptr<const PIIEngine> requestEngine = BuiltinEngine("request");

  constexpr int kWorkers = 4;
  constexpr int kRounds = 150;
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::atomic<int> redactedAnswers{0};

  std::thread swapper([&] {
    for (size_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
      p.SetPIIEngine(engines[i % engines.size()]);
      std::this_thread::yield();
    }
  });

  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        // The request side uses the engine it is handed, never the one
        // being swapped.
        auto prepared = p.PrepareRequest(telemetry::Context(), kRequest, requestEngine.get());
        if (!prepared.ok() || !redacted(prepared->Body)) wrong.fetch_add(1);

        // A whole answer is either untouched or fully redacted, by whichever
        // engine was in force when it was read.
        auto answer = p.TransformResponse(telemetry::Context(), "openai", "gpt-x", kResponse);
        if (!answer.ok()) {
          wrong.fetch_add(1);
        } else if (redacted(*answer)) {
          redactedAnswers.fetch_add(1);
        } else if (*answer != kResponse) {
          wrong.fetch_add(1);
        }

        // A stream keeps the engine it started with.
        auto decoder = p.NewStreamDecoder("openai", providers::DecodeOptions{"gpt-x", false});
        if (!decoder.ok() || *decoder == nullptr) {
          wrong.fetch_add(1);
          continue;
        }
        std::string out = (*decoder)->Decode(kStream).Output;
        out += (*decoder)->Flush().Output;
        if (redacted(out)) {
          redactedAnswers.fetch_add(1);
        } else if (out.find(kEmail) == std::string::npos) {
          wrong.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  stop.store(true);
  swapper.join();

  EXPECT_EQ(wrong.load(), 0);
  // Every redacted answer was counted once, from whichever thread it ran
  // on; the requests were counted under their own scope.
  int64_t responseRedactions = 0;
  int64_t requestRedactions = 0;
  for (const auto& [key, count] : rec.PIICounts()) {
    if (key == "email/response/redact") responseRedactions = count;
    if (key == "email/request/redact") requestRedactions = count;
  }
  EXPECT_EQ(responseRedactions, redactedAnswers.load());
  EXPECT_EQ(requestRedactions, kWorkers * kRounds);
}

}  // namespace
}  // namespace gw::pipeline
