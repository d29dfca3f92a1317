// One stream's span work, as the dispatcher does it for a routed chat
// request: the stream span, three stages, the trace headers it stamps, the
// request observation, and a provider call ended with usage and a first
// token. Measured with tracing off (absent and disabled tracers), on with
// the root unsampled, and on and sampled, where the spans go through the
// batch processor to an exporter that discards them.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "telemetry/sdk/trace/batch_span_processor.h"
#include "telemetry/tracer.h"
#include "telemetry/tracing.h"

namespace {

using namespace gw::telemetry;

class DiscardExporter final : public SpanExporter {
 public:
  gw::Status Export(const std::vector<SpanData>&, std::chrono::steady_clock::time_point) override { return {}; }
  gw::Status Shutdown(std::chrono::steady_clock::time_point) override { return {}; }
};

// Spans end here when only the cost of building them is wanted.
class NullProcessor final : public SpanProcessor {
 public:
  void OnEnd(SpanData&&) override {}
  gw::Status ForceFlush(std::chrono::steady_clock::time_point) override { return {}; }
  gw::Status Shutdown(std::chrono::steady_clock::time_point) override { return {}; }
};

StreamStart Downstream() {
  return StreamStart{"downstream",
                     "9f2c1a0e-5b7d-4c1e-8a3f-2d6b9e0c4f11",
                     {{":path", "/v1/chat/completions"},
                      {"content-type", "application/json"},
                      {"x-request-id", "9f2c1a0e-5b7d-4c1e-8a3f-2d6b9e0c4f11"}},
                     "",
                     "",
                     "tenant-a"};
}

void StreamSpanWork(const Tracer& tracer, const StreamStart& start) {
  Started stream = tracer.StartStream(Context(), start);
  for (const char* stage : {"identity", "classify", "pii_request"}) {
    Started s = tracer.Stage(stream.Context, stage);
    s.Span.End();
  }
  ChatRequestMetadata request;
  request.MessageCount = 3;
  request.Roles = {"system", "user", "user"};
  request.MaxTokens = 512;
  request.Streaming = true;
  request.Temperature = 0.2;
  tracer.ObserveChatRequest(stream.Context, request);
  auto headers = tracer.TraceHeaders(stream.Context);
  benchmark::DoNotOptimize(headers);

  Started call = tracer.ProviderCall(stream.Context, {"openai", "auto", "gpt-4o", "openai-primary"});
  call.Span.ObserveStreaming(true);
  ProviderExchangeResult result;
  result.ServedModel = "gpt-4o-2024-08-06";
  result.PromptTokens = 812;
  result.CompletionTokens = 164;
  result.TotalTokens = 976;
  result.ResponseID = "chatcmpl-9f2c1a";
  result.FinishReason = "stop";
  result.FirstTokenAt = std::chrono::system_clock::now();
  call.Span.EndProviderCall(result);
  stream.Span.EndStream("served", 200);
}

void Run(benchmark::State& state, const Tracer& tracer) {
  const StreamStart start = Downstream();
  for (auto _ : state) StreamSpanWork(tracer, start);
}

void BM_StreamSpans_Absent(benchmark::State& state) { Run(state, Tracer()); }
void BM_StreamSpans_Disabled(benchmark::State& state) { Run(state, NewDisabledTracer("ostrel-inference-gateway")); }

void BM_StreamSpans_Unsampled(benchmark::State& state) {
  Run(state, NewTracer(std::make_shared<NullProcessor>(), Sampler(0), "ostrel-inference-gateway", false));
}

void BM_StreamSpans_SampledBuildOnly(benchmark::State& state) {
  Run(state, NewTracer(std::make_shared<NullProcessor>(), Sampler(1), "ostrel-inference-gateway", false));
}

void BM_StreamSpans_SampledBatched(benchmark::State& state) {
  auto processor = std::make_shared<BatchSpanProcessor>(std::make_unique<DiscardExporter>(), BatchOptions{}, nullptr);
  Run(state, NewTracer(processor, Sampler(1), "ostrel-inference-gateway", false));
  (void)processor->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  // Spans the queue refused: a stream never waits for the exporter.
  state.counters["dropped_spans"] = static_cast<double>(processor->dropped());
}

BENCHMARK(BM_StreamSpans_Absent)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StreamSpans_Disabled)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StreamSpans_Unsampled)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StreamSpans_SampledBuildOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StreamSpans_SampledBatched)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
