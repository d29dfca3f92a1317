// Recording from many threads at once, as every stream thread does, while
// collections (scrapes, periodic exports) and policy activations run
// beside them. Run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "telemetry/export/prometheus.h"
#include "telemetry/instruments.h"
#include "telemetry/metrics.h"
#include "telemetry/sdk/metrics/meter.h"

namespace gw::telemetry {
namespace {

using namespace std::chrono_literals;

struct Fixture {
  std::shared_ptr<sdk::MeterProvider> provider = std::make_shared<sdk::MeterProvider>(
      sdk::MeterProvider::Options{{}, "test", {{"s", {0.001, 0.01, 0.1, 1}}, {"{token}", {100, 1000}}}});
  Metrics metrics;

  Fixture() {
    auto built = internal::newInstruments(provider->GetMeter(), provider, "1", "c", true);
    EXPECT_TRUE(built.ok());
    metrics = *built;
  }

  sdk::MetricData Get(std::string_view name) const {
    for (auto& m : provider->Collect().Metrics) {
      if (m.Name == name) return m;
    }
    ADD_FAILURE() << "no metric " << name;
    return {};
  }
};

const sdk::HistogramPoint& Hist(const sdk::Point& p) { return std::get<sdk::HistogramPoint>(p.Value); }

// Counts and histogram totals add up exactly, whichever thread created a
// series first, while collections and scrapes read the same state.
TEST(MetricsConcurrencyTest, EveryRecordingIsCounted) {
  Fixture f;
  constexpr int kThreads = 8, kPerThread = 5000, kTenants = 16;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    prometheus::Registry registry(f.provider, {});
    while (!done.load()) {
      (void)f.provider->Collect();
      (void)registry.Serve("");
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // New series are created by several threads at once.
        const std::string tenant = "t" + std::to_string((i + t) % kTenants);
        f.metrics.RequestFinished({}, {.Outcome = "served", .Status = 200, .Tenant = tenant});
        f.metrics.RequestAdmitted({});
        f.metrics.StageCompleted({}, "classify", 2ms);
        f.metrics.TokensUsed({}, {.PromptTokens = 3, .CompletionTokens = 1, .Tenant = tenant});
        f.metrics.RequestReleased({});
      }
    });
  }
  for (auto& t : threads) t.join();
  done.store(true);
  reader.join();

  const auto requests = f.Get("gateway.requests");
  ASSERT_EQ(requests.Points.size(), static_cast<size_t>(kTenants));
  int64_t total = 0;
  for (const auto& p : requests.Points) total += std::get<int64_t>(p.Value);
  EXPECT_EQ(total, kThreads * kPerThread);

  EXPECT_EQ(std::get<int64_t>(f.Get("gateway.requests.in_flight").Points.at(0).Value), 0);

  const auto stage = Hist(f.Get("gateway.stage.duration").Points.at(0));
  EXPECT_EQ(stage.Count, static_cast<uint64_t>(kThreads * kPerThread));
  EXPECT_EQ(stage.Counts[1], stage.Count);  // every 2 ms in (1 ms, 10 ms]
  EXPECT_DOUBLE_EQ(stage.Min, 0.002);
  EXPECT_DOUBLE_EQ(stage.Max, 0.002);
  EXPECT_NEAR(stage.Sum, 0.002 * kThreads * kPerThread, 1e-6);

  uint64_t tokenPoints = 0;
  double tokens = 0;
  for (const auto& p : f.Get("gen_ai.client.token.usage").Points) {
    tokenPoints += Hist(p).Count;
    tokens += Hist(p).Sum;
  }
  EXPECT_EQ(tokenPoints, 2u * kThreads * kPerThread);
  EXPECT_EQ(tokens, 4.0 * kThreads * kPerThread);
}

// Past the cardinality limit, racing threads still account for every
// recording: the overflow series takes what the limit turns away.
TEST(MetricsConcurrencyTest, OverflowUnderContention) {
  constexpr size_t kLimit = 2000;
  sdk::MeterProvider provider({{}, "test", {}, kLimit});
  auto counter = provider.GetMeter().Int64Counter("c", "d");
  ASSERT_TRUE(counter.ok());
  constexpr int kThreads = 8, kPerThread = 600;  // 4800 distinct sets
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string v = std::to_string(t * kPerThread + i);
        const sdk::KeyValue kv[] = {{"k", v}};
        counter->Add(1, kv);
      }
    });
  }
  for (int i = 0; i < 10; ++i) (void)provider.Collect();
  for (auto& t : threads) t.join();
  const auto m = provider.Collect().Metrics.at(0);
  ASSERT_EQ(m.Points.size(), kLimit);
  int64_t total = 0;
  for (const auto& p : m.Points) total += std::get<int64_t>(p.Value);
  EXPECT_EQ(total, kThreads * kPerThread);
}

// The policy-version gauge is read on the collecting thread while
// activations replace it: each collection sees one whole (hash, kind) pair.
TEST(MetricsConcurrencyTest, PolicyVersionIsReadWhole) {
  Fixture f;
  std::atomic<bool> done{false};
  std::thread activator([&] {
    for (int i = 0; !done.load(); ++i) {
      const std::string n = std::to_string(i % 50);
      f.metrics.PolicyActivated({}, "kind" + n, "hash" + n, 1ms);
    }
  });
  for (int i = 0; i < 300; ++i) {
    for (const auto& m : f.provider->Collect().Metrics) {
      if (m.Name != "gateway.policy.version.info") continue;
      ASSERT_LE(m.Points.size(), 1u);
      if (m.Points.empty()) continue;
      const auto& attrs = m.Points[0].Attributes;
      ASSERT_EQ(attrs.size(), 2u);
      EXPECT_EQ(attrs[0].second.substr(4), attrs[1].second.substr(4)) << "hash and kind from one activation";
    }
  }
  done.store(true);
  activator.join();
}

}  // namespace
}  // namespace gw::telemetry
