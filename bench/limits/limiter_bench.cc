// The CPU the in-process limits add to one exchange: a reservation at the
// request body (rule selection, the estimate, four counters charged at
// once, the reservation id minted and kept) and its settlement when the
// usage arrives (one correction per counter). Beside it, the same pair from
// several threads at once (one budget shared, or one budget per thread),
// and the parts on their own. The clock is the real steady clock.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "limits/estimate.h"
#include "limits/limiter.h"
#include "limits/redis_store.h"
#include "log/logger.h"

namespace {

using namespace gw::limits;

class discardSink final : public gw::log::Sink {
 public:
  void Write(std::string_view) override {}
};

// Limits large enough that nothing is ever refused: the bench measures the
// admission path, which is the common one.
std::shared_ptr<const Config> limits() {
  auto cfg = DecodeLimits(R"({"Rules": [
      {"Match": {"Namespace": "team-a"}, "RequestsPerMinute": 1000000000, "TokensPerMinute": 1000000000000,
       "TokensPerDay": 1000000000000000, "SpendPerDay": 1000000000},
      {"Match": {"Namespace": "team-b", "Service": "batch"}, "TokensPerMinute": 5},
      {"Match": {"Partition": "eu"}, "TokensPerMinute": 5},
      {"TokensPerMinute": 1000000000000}],
    "Prices": {"gpt-4o-mini": {"InputPerMillion": 0.15, "OutputPerMillion": 0.60},
               "gpt-4o": {"InputPerMillion": 2.5, "OutputPerMillion": 10}}})");
  if (!cfg.ok()) std::abort();
  return *cfg;
}

Limiter& limiter() {
  static Limiter* l = new Limiter(
      LimiterOptions{NewMemoryStore(), nullptr, gw::log::Logger(std::make_shared<discardSink>(), gw::log::kInfo), {}});
  return *l;
}

const RequestFacts kFacts{"gpt-4o-mini", 1800, std::nullopt, 256};

void BM_ReserveSettle(benchmark::State& state) {
  static const std::shared_ptr<const Config> cfg = limits();
  // Threads share one budget (argument 0) or have one each (argument 1).
  const std::string ns = state.range(0) == 0 ? "team-a" : "team-a-" + std::to_string(state.thread_index());
  const gw::identity::TenantContext who{"default", ns, "checkout", "spiffe://cluster.local/ns/team-a/sa/checkout",
                                        false};
  for (auto _ : state) {
    Decision d = limiter().Reserve(cfg, who, kFacts);
    Settled s = limiter().Settle(d.ReservationID, Usage::Reported(430, 212, "gpt-4o-mini"));
    benchmark::DoNotOptimize(s);
  }
  if (limiter().Pending() != 0) state.SkipWithError("reservations left unsettled");
}
BENCHMARK(BM_ReserveSettle)->Arg(0)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_ReserveSettle)->Arg(0)->Threads(2)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_ReserveSettle)->Arg(1)->Threads(2)->MeasureProcessCPUTime()->UseRealTime();

// The exchange as the gateway runs it: the downstream hop reads the body's
// facts (one more pass over a 1.8 KB body) and reserves, the upstream hop
// settles, the downstream hop closes (nothing left to do by then).
void BM_WiredExchange(benchmark::State& state) {
  static const std::shared_ptr<const Config> cfg = limits();
  static const std::string body = [] {
    std::string text(1800, 'x');
    for (size_t i = 5; i < text.size(); i += 6) text[i] = ' ';
    return R"({"model":"gpt-4o-mini","max_tokens":256,"messages":[{"role":"system","content":"be brief"},)"
           R"({"role":"user","content":")" +
           text + R"("}]})";
  }();
  const gw::identity::TenantContext who{"default", "team-a", "checkout", "spiffe://cluster.local/ns/team-a/sa/checkout",
                                        false};
  for (auto _ : state) {
    gw::Result<RequestFacts> facts = ReadRequestFacts(body);
    Decision d = limiter().Reserve(cfg, who, *facts);
    Settled s = limiter().Settle(d.ReservationID, Usage::Reported(430, 212, "gpt-4o-mini"));
    limiter().Close(d.ReservationID, true);
    benchmark::DoNotOptimize(s);
  }
  if (limiter().Pending() != 0) state.SkipWithError("reservations left unsettled");
}
BENCHMARK(BM_WiredExchange)->MeasureProcessCPUTime()->UseRealTime();

// The same exchange against a Redis server (GATEWAY_BENCH_REDIS names it:
// host:port or unix:/path; skipped without it): two round trips, one at
// admission and one at settlement. Real time is the latency the two calls
// add to an exchange; CPU time is this process's share.
void BM_WiredExchangeRedis(benchmark::State& state) {
  const char* address = std::getenv("GATEWAY_BENCH_REDIS");
  if (address == nullptr || *address == '\0') {
    state.SkipWithError("GATEWAY_BENCH_REDIS is not set");
    return;
  }
  static const std::shared_ptr<const Config> cfg = limits();
  static Limiter* redis = [address] {
    RedisOptions opts;
    opts.Address = address;
    auto store = NewRedisStore(opts);
    if (!store.ok()) std::abort();
    return new Limiter(
        LimiterOptions{*store, nullptr, gw::log::Logger(std::make_shared<discardSink>(), gw::log::kInfo), {}});
  }();
  const gw::identity::TenantContext who{"default", "team-a", "checkout", "", false};
  for (auto _ : state) {
    Decision d = redis->Reserve(cfg, who, kFacts);
    if (d.Headers.empty()) state.SkipWithError("the store did not answer");
    Settled s = redis->Settle(d.ReservationID, Usage::Reported(430, 212, "gpt-4o-mini"));
    redis->Close(d.ReservationID, true);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_WiredExchangeRedis)->MeasureProcessCPUTime()->UseRealTime();

void BM_Select(benchmark::State& state) {
  const std::shared_ptr<const Config> cfg = limits();
  const gw::identity::TenantContext who{"default", "team-a", "checkout", "", false};
  for (auto _ : state) benchmark::DoNotOptimize(cfg->Select(who));
}
BENCHMARK(BM_Select);

void BM_ReservationID(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(NewReservationID());
}
BENCHMARK(BM_ReservationID);

}  // namespace

BENCHMARK_MAIN();
