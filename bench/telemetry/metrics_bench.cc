// The two recordings every served request makes at its end: RequestFinished
// (one counter, five attributes) and TokensUsed (two histogram points, six
// attributes each), through the provider's own instrument set. Measured with
// metrics enabled and disabled, from 1 and from 8 threads recording into the
// same series at once: per call, the 8-thread figure stays close to the
// 1-thread one because no lock is shared between threads.
//
// The CPU column is the per-call cost; with more threads than cores the
// wall-clock column also counts time spent waiting for a core.
#include <benchmark/benchmark.h>

#include <memory>

#include "log/logger.h"
#include "telemetry/export/provider.h"

namespace {

using namespace gw;
using namespace gw::telemetry;

class discard final : public log::Sink {
 public:
  void Write(std::string_view) override {}
};

const Metrics& Catalogue(bool enabled) {
  static const auto build = [](bool on) {
    config::Observability cfg;
    cfg.Metrics = config::Metrics{.Enabled = on};
    auto p = New(cfg, "bench", "1.0.0", "abc", log::Logger(std::make_shared<discard>(), log::kError));
    if (!p) std::abort();
    return std::move(*p);
  };
  static const std::unique_ptr<Provider> on = build(true);
  static const std::unique_ptr<Provider> off = build(false);
  return (enabled ? on : off)->Telemetry().MetricsOrNil();
}

void BM_RequestFinished(benchmark::State& state) {
  const Metrics& m = Catalogue(state.range(0) != 0);
  const RequestOutcome outcome{
      .Outcome = "served", .Status = 200, .Provider = "openai", .Model = "gpt-4o-mini", .Tenant = "acme"};
  const Context ctx;
  for (auto _ : state) m.RequestFinished(ctx, outcome);
}

void BM_TokensUsed(benchmark::State& state) {
  const Metrics& m = Catalogue(state.range(0) != 0);
  const TokenUsage usage{.PromptTokens = 812,
                         .CompletionTokens = 95,
                         .Operation = "chat",
                         .Provider = "openai",
                         .RequestedModel = "gpt-4o-mini",
                         .ServedModel = "gpt-4o-mini-2024-07-18",
                         .Tenant = "acme"};
  const Context ctx;
  for (auto _ : state) m.TokensUsed(ctx, usage);
}

BENCHMARK(BM_RequestFinished)->ArgName("enabled")->Arg(1)->Arg(0)->Threads(1)->Threads(8);
BENCHMARK(BM_TokensUsed)->ArgName("enabled")->Arg(1)->Arg(0)->Threads(1)->Threads(8);

}  // namespace

BENCHMARK_MAIN();
