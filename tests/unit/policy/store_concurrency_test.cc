#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "policy/store.h"
#include "policy/store_fixture.h"

namespace gw::policy {
namespace {

// Phase k's good policy: its hold-back window (k + 1) tells its engine apart.
std::string goodText(int k) {
  return R"({"Detectors":[{"Name":"ssn"}],"StreamHoldbackBytes":)" + std::to_string(k + 1) + "}";
}

// Phase k's bad policy: alternately undecodable and uncompilable.
std::string badText(int k) {
  if (k % 2 == 0) return R"({"Detectors":[)" + std::to_string(k);
  return R"({"Detectors":[{"Name":"x","Regex":"()" + std::to_string(k) + R"("}]})";
}

// Many streams hand the store phase k's good text at once, then a mix of
// it and phase k's bad text, while a watcher reads what is in force. Each
// distinct text is compiled once per phase (the good one once although
// every stream races to bring it into force; the bad one once because the
// memo holds while the good one stays in force), and engine, version and
// refusal memo are only ever seen together.
TEST(StoreConcurrency, ManyStreamsOneActivationPerText) {
  constexpr int kThreads = 8;
  constexpr int kPhases = 12;
  constexpr int kCallsPerPhase = 200;

  testing::StoreFixture f;
  std::vector<std::string> good;
  std::vector<std::string> bad;
  std::vector<std::string> goodVersions;
  std::vector<std::string> badVersions;
  for (int k = 0; k < kPhases; ++k) {
    good.push_back(goodText(k));
    bad.push_back(badText(k));
    goodVersions.push_back(PolicyVersion(good.back()));
    badVersions.push_back(PolicyVersion(bad.back()));
  }

  std::atomic<bool> done{false};
  std::atomic<int> inconsistent{0};
  std::atomic<int> wrongEngine{0};
  std::thread watcher([&] {
    while (!done.load()) {
      Active now = f.store.Current();
      if (now.Engine == nullptr) {
        if (!now.Version.empty()) inconsistent.fetch_add(1);
        continue;
      }
      const int k = now.Engine->HoldbackBytes() - 1;
      if (k < 0 || k >= kPhases || now.Version != goodVersions[static_cast<size_t>(k)]) inconsistent.fetch_add(1);
      // A refusal remembered beside engine k can only be of phase k (the
      // refusal of phase k - 1 is cleared when engine k is activated).
      if (!now.Rejected.empty() && now.Rejected != badVersions[static_cast<size_t>(k)]) inconsistent.fetch_add(1);
    }
  });

  std::barrier phase(kThreads);
  std::vector<std::thread> streams;
  for (int t = 0; t < kThreads; ++t) {
    streams.emplace_back([&, t] {
      for (int k = 0; k < kPhases; ++k) {
        phase.arrive_and_wait();
        for (int i = 0; i < kCallsPerPhase / 2; ++i) {
          auto engine = f.store.Apply(good[static_cast<size_t>(k)], (i % 2) == 0);
          if (engine == nullptr || engine->HoldbackBytes() != k + 1) wrongEngine.fetch_add(1);
        }
        phase.arrive_and_wait();
        for (int i = 0; i < kCallsPerPhase / 2; ++i) {
          if ((i + t) % 3 == 0) {
            f.store.Apply(bad[static_cast<size_t>(k)], (i % 2) == 0);
          } else {
            auto engine = f.store.Apply(good[static_cast<size_t>(k)], (i % 2) == 0);
            if (engine == nullptr || engine->HoldbackBytes() != k + 1) wrongEngine.fetch_add(1);
          }
        }
      }
    });
  }
  for (auto& s : streams) s.join();
  done.store(true);
  watcher.join();

  EXPECT_EQ(inconsistent.load(), 0);
  EXPECT_EQ(wrongEngine.load(), 0);
  // Per phase: the good text compiled once; the bad one refused once
  // (decoded only, or decoded and compiled).
  EXPECT_EQ(f.Compiles(), kPhases + kPhases / 2);
  // Each phase installed its own engine, once, in phase order.
  const auto installed = f.Installed();
  ASSERT_EQ(installed.size(), static_cast<size_t>(kPhases));
  for (int k = 0; k < kPhases; ++k) {
    ASSERT_NE(installed[static_cast<size_t>(k)], nullptr);
    EXPECT_EQ(installed[static_cast<size_t>(k)]->HoldbackBytes(), k + 1);
  }
  EXPECT_EQ(f.Logged(testing::kApplied), static_cast<size_t>(kPhases));
  EXPECT_EQ(f.Logged(testing::kDecodeFailed) + f.Logged(testing::kApplyFailed), static_cast<size_t>(kPhases));
  EXPECT_EQ(f.metrics->Activations().size(), static_cast<size_t>(kPhases));
}

}  // namespace
}  // namespace gw::policy
