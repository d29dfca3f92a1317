#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "limits/limiter.h"
#include "limits/limits_fixture.h"
#include "limits/store.h"
#include "support/capture_sink.h"

namespace gw::limits {
namespace {

// Many threads reserve and settle against one in-process store while the
// clock stands still: exactly the limit is admitted, never more, and every
// reservation is settled once.
TEST(LimiterConcurrency, AdmitsExactlyTheLimitAcrossThreads) {
  testing::FakeClock clock;
  auto cfg = DecodeLimits(R"({"Rules": [{"TokensPerMinute": 20000, "RequestsPerMinute": 1000000}]})");
  ASSERT_TRUE(cfg.ok());
  Limiter limiter(LimiterOptions{NewMemoryStore(clock.Fn()), nullptr,
                                 log::Logger(std::make_shared<gw::testing::CaptureSink>(), log::kInfo), clock.Fn()});
  constexpr int kThreads = 8;
  constexpr int kPerThread = 400;
  std::atomic<int> admitted{0}, settledTwice{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Two tenants: one shares the budget with the other threads of its
      // parity, so both shared and separate shards are exercised.
      const identity::TenantContext who{"default", t % 2 == 0 ? "even" : "odd", "svc" + std::to_string(t), "", false};
      for (int i = 0; i < kPerThread; ++i) {
        // 25 prompt tokens + 75 allowance = 100 per request.
        Decision d = limiter.Reserve(*cfg, who, RequestFacts{"m", 100, 75, std::nullopt});
        if (d.Outcome != Outcome::kAdmitted) continue;
        ++admitted;
        // Usage equal to the estimate, so the budget holds exactly limit / 100.
        limiter.Settle(d.ReservationID, Usage::Reported(25, 75));
        if (limiter.Settle(d.ReservationID, Usage::Reported(1000, 1000)).Applied) ++settledTwice;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(admitted.load(), 2 * 200);  // two budgets of 20000 tokens
  EXPECT_EQ(settledTwice.load(), 0);
  EXPECT_EQ(limiter.Pending(), 0u);
}

// The limits store is applied from every stream at once while the text
// changes.
// The two hops of one exchange end on different threads at once: the
// provider-side hop settles (or releases) while the client-side hop closes.
// Whatever the order, every reservation is forgotten and the budget is
// charged exactly what was settled (or only the requests, when released).
TEST(LimiterConcurrency, SettleAndCloseRaceOnEveryReservation) {
  testing::FakeClock clock;
  auto cfg = DecodeLimits(R"({"Rules": [{"TokensPerMinute": 100000000, "RequestsPerMinute": 100000000}]})");
  ASSERT_TRUE(cfg.ok());
  Limiter limiter(LimiterOptions{NewMemoryStore(clock.Fn()), nullptr,
                                 log::Logger(std::make_shared<gw::testing::CaptureSink>(), log::kInfo), clock.Fn()});
  const identity::TenantContext who{"p", "n", "s", "", false};
  const RequestFacts facts{"m", 400, std::nullopt, 100};  // 200 tokens reserved
  constexpr int kExchanges = 2000;
  std::vector<std::string> ids;
  for (int i = 0; i < kExchanges; ++i) ids.push_back(limiter.Reserve(*cfg, who, facts).ReservationID);
  std::thread upstream([&] {
    for (int i = 0; i < kExchanges; ++i) {
      if (i % 2 == 0) {
        limiter.Settle(ids[i], Usage::Reported(10, 20));
      } else {
        limiter.Release(ids[i]);
      }
    }
  });
  std::thread downstream([&] {
    // "Answered" only where the provider-side hop released: a hop that saw
    // the whole answer closes after any settlement of it, never before.
    for (int i = 0; i < kExchanges; ++i) limiter.Close(ids[i], i % 4 == 1);
  });
  upstream.join();
  downstream.join();
  EXPECT_EQ(limiter.Pending(), 0u);
  // Half settled at 30 tokens, half released to 0 (within the last token a
  // window of this size rounds away).
  Decision next = limiter.Reserve(*cfg, who, facts);
  std::string remaining;
  for (const Header& h : next.Headers) {
    if (h.Name == kRemainingTokensHeader) remaining = h.Value;
  }
  EXPECT_NEAR(std::stod(remaining), 100000000 - kExchanges / 2 * 30 - 200, 1);
}

TEST(LimitsStoreConcurrency, ApplyFromManyThreads) {
  Store store = NewStore(log::Logger(std::make_shared<gw::testing::CaptureSink>(), log::kInfo));
  const std::string texts[] = {R"({"Rules":[{"TokensPerMinute":1}]})", R"({"Rules":[{"TokensPerMinute":2}]})",
                               R"({"Rules":[)"};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        auto cfg = store.Apply(texts[(i + t) % 3]);
        if (cfg) {
          EXPECT_EQ(cfg->Rules().size(), 1u);
        }
        (void)store.Current();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_NE(store.Current().Limits, nullptr);
}

}  // namespace
}  // namespace gw::limits
