// The policy store on the path every downstream stream takes: the listener
// hands over the same 2 KiB policy text as the stream before, and the store
// answers with the engine in force. Beside it, the digest of that text
// (what a version check by hashing would cost) and the same call from
// several threads at once. "allocs" counts heap allocations per call.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "alloc_counter.h"
#include "log/logger.h"
#include "pipeline/pii.h"
#include "policy/store.h"

namespace {

class discardSink final : public gw::log::Sink {
 public:
  void Write(std::string_view) override {}
};

// A policy text of 2 KiB: the built-in detectors and custom patterns, the
// way the control plane renders one.
std::string policyText() {
  std::string text = R"({"Scope":"both","DefaultAction":"placeholder","StreamHoldbackBytes":256,)"
                     R"("Mask":{"Char":"*","KeepLast":4},"Detectors":[)"
                     R"({"Name":"ssn","Action":"block"},{"Name":"credit_card","Action":"mask"},)"
                     R"({"Name":"api_key","Action":"placeholder"},{"Name":"email","Action":"mask"})";
  for (int i = 0; text.size() < 2048 - 120; ++i) {
    text += R"(,{"Name":"employee_id_)" + std::to_string(i) + R"(","Regex":"\\bEMP-[0-9]{6}-)" + std::to_string(i) +
            R"(\\b","Action":"placeholder"})";
  }
  text += "]}";
  text.append(2048 - text.size(), ' ');
  return text;
}

gw::policy::Store newStore() {
  return gw::policy::NewStore(gw::log::Logger(std::make_shared<discardSink>(), gw::log::kInfo),
                              gw::pipeline::NewPIIEngine, nullptr);
}

void BM_ApplyUnchanged(benchmark::State& state) {
  static gw::policy::Store store = newStore();
  static const std::string text = policyText();
  if (state.thread_index() == 0 && store.Apply(text, true) == nullptr) state.SkipWithError("policy did not compile");
  const long before = gw::bench::Allocations();
  for (auto _ : state) benchmark::DoNotOptimize(store.Apply(text, true));
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(gw::bench::Allocations() - before), benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ApplyUnchanged);
BENCHMARK(BM_ApplyUnchanged)->Threads(2)->UseRealTime();

void BM_PolicyVersion(benchmark::State& state) {
  const std::string text = policyText();
  for (auto _ : state) benchmark::DoNotOptimize(gw::policy::PolicyVersion(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PolicyVersion);

}  // namespace

BENCHMARK_MAIN();
