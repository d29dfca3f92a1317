/*
 * Behaviour tests for Limiter over the in-memory counter store and a fake clock. Each test decodes
 * a limits config and calls Reserve for a tenant and its request facts. It may then call Settle,
 * Release or Close with the returned reservation ID. It checks the Decision, the rate-limit
 * headers of a following reservation, the Pending count, recorded metrics and logged warnings.
 * Most numbers follow one budget: 1000 tokens a minute, with each request estimated at 200.
 * FormatReset, which writes the reset durations, is tested on its own.
 */
#include "limits/limiter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "limits/limits_fixture.h"
#include "support/capture_sink.h"

namespace gw::limits {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

identity::TenantContext who(std::string p, std::string n, std::string s) {
  return identity::TenantContext{std::move(p), std::move(n), std::move(s), "", false};
}

// A config that fails to decode fails the test through EXPECT and yields nullptr, which Reserve
// admits without a reservation.
std::shared_ptr<const Config> decode(std::string_view text) {
  Result<std::shared_ptr<const Config>> cfg = DecodeLimits(text);
  EXPECT_TRUE(cfg.ok()) << cfg.error().message();
  return cfg.ok() ? *cfg : nullptr;
}

// A request whose estimate is 100 prompt tokens plus its allowance.
RequestFacts request(std::optional<int64_t> maxTokens = std::nullopt, std::string model = "m") {
  // 400 prompt bytes make 100 prompt tokens. With no maxTokens the rule's DefaultMaxTokens
  // supplies the allowance, so under kTokensPerMinute the estimate is 100 + 100 = 200.
  return RequestFacts{std::move(model), 400, std::nullopt, maxTokens};
}

std::string header(const Decision& d, std::string_view name) {
  for (const Header& h : d.Headers) {
    if (h.Name == name) return h.Value;
  }
  // A missing header reads as this marker, which no real value equals, so a test can assert that
  // the header is absent.
  return "<absent>";
}

class LimiterTest : public ::testing::Test {
 protected:
  // Builds a limiter on another store while keeping this fixture's metrics, log sink and clock, so
  // a test can swap in a fresh or failing store.
  std::shared_ptr<Limiter> make(std::shared_ptr<CounterStore> store) {
    return std::make_shared<Limiter>(
        LimiterOptions{std::move(store), metrics, log::Logger(sink, log::kDebug), clock.Fn()});
  }

  testing::FakeClock clock;
  std::shared_ptr<testing::RecordingMetrics> metrics = std::make_shared<testing::RecordingMetrics>();
  std::shared_ptr<gw::testing::CaptureSink> sink = std::make_shared<gw::testing::CaptureSink>();
  // This store and the limiter read the clock through Fn, which captures its address. Declaring
  // clock first makes it outlive them.
  std::shared_ptr<CounterStore> memory = NewMemoryStore(clock.Fn());
  std::shared_ptr<Limiter> limiter = make(memory);
  const identity::TenantContext alice = who("default", "team-a", "alice");
};

// 1000 tokens a minute; each request below is estimated at 200.
constexpr std::string_view kTokensPerMinute =
    R"({"Rules": [{"TokensPerMinute": 1000, "RequestsPerMinute": 100, "DefaultMaxTokens": 100}]})";

TEST_F(LimiterTest, AdmitsUpToTheLimitThenRefusesWithRetryAfterAndHeaders) {
  auto cfg = decode(kTokensPerMinute);
  for (int i = 0; i < 5; ++i) {
    Decision d = limiter->Reserve(cfg, alice, request());
    ASSERT_EQ(d.Outcome, Outcome::kAdmitted) << i;
    // Each admission takes 200, so the remaining tokens go 800, 600, 400, 200 and then 0.
    EXPECT_EQ(header(d, kRemainingTokensHeader), std::to_string(800 - 200 * i)) << i;
  }
  Decision d = limiter->Reserve(cfg, alice, request());
  EXPECT_EQ(d.Outcome, Outcome::kRefused);
  EXPECT_EQ(d.Status, 429);
  EXPECT_EQ(d.Type, "tokens");
  EXPECT_EQ(d.Kind, LimitKind::kTokens);
  EXPECT_EQ(d.Window, "minute");
  EXPECT_EQ(d.Limit, 1000);
  EXPECT_EQ(d.RetryAfterSeconds, 12);  // 200 tokens drain in 12 s at 1000 a minute
  EXPECT_TRUE(d.ReservationID.empty());
  EXPECT_THAT(d.Message, HasSubstr("tokens per minute"));
  EXPECT_THAT(d.Message, HasSubstr("limit 1000"));
  // Five of 100 requests are used, and they reset in 3s because each request drains in 0.6 s. All
  // 1000 tokens are held and drain in a minute. The refused request is charged nothing.
  EXPECT_THAT(d.Headers, ElementsAre(Header{kLimitRequestsHeader, "100"}, Header{kRemainingRequestsHeader, "95"},
                                     Header{kResetRequestsHeader, "3s"}, Header{kLimitTokensHeader, "1000"},
                                     Header{kRemainingTokensHeader, "0"}, Header{kResetTokensHeader, "1m0s"}));
  EXPECT_THAT(metrics->Events(), Contains("decided default/team-a refused tokens"));

  // After the retry-after the same request fits.
  clock.Advance(11.9);
  // At 11.9 s only about 198 of the 200 tokens have drained, so the request is still refused; at
  // 12 s exactly 200 have.
  EXPECT_EQ(limiter->Reserve(cfg, alice, request()).Outcome, Outcome::kRefused);
  clock.Advance(0.1);
  EXPECT_EQ(limiter->Reserve(cfg, alice, request()).Outcome, Outcome::kAdmitted);
}

TEST_F(LimiterTest, RefusalNamesTheLimitThatFreesLast) {
  auto cfg = decode(R"({"Rules": [{"RequestsPerMinute": 2, "TokensPerDay": 1000000}]})");
  EXPECT_EQ(limiter->Reserve(cfg, alice, request(10)).Outcome, Outcome::kAdmitted);
  EXPECT_EQ(limiter->Reserve(cfg, alice, request(10)).Outcome, Outcome::kAdmitted);
  Decision d = limiter->Reserve(cfg, alice, request(10));
  EXPECT_EQ(d.Type, "requests");
  EXPECT_EQ(d.Window, "minute");
  // Each request(10) is 100 + 10 = 110 tokens. One request drains in 60 / 2 = 30 s. The day budget
  // shows 1000000 − 2 × 110, so the refused third request charged nothing.
  EXPECT_EQ(d.RetryAfterSeconds, 30);
  // No tokens per minute: the token headers report the day.
  EXPECT_EQ(header(d, kLimitTokensHeader), "1000000");
  EXPECT_EQ(header(d, kRemainingTokensHeader), "999780");
}

TEST_F(LimiterTest, SettlementReconcilesTheEstimate) {
  // Each case: reserve 200 (100 prompt + 100 allowance), settle, then the
  // next reservation of 200 shows what remains of the 1000.
  struct Case {
    std::string_view name;
    Usage usage;
    int64_t remaining;
    Settled want;
  };
  // Settlement replaces the 200 estimate with the usage: 30 + 20 leaves 1000 − 50 before the next
  // 200. Usage::Estimated(41) keeps the 100-token prompt estimate and charges the 41 streamed
  // bytes as ceil(41 / 4) = 11 completion tokens.
  const Case cases[] = {
      {"over-estimate gives back", Usage::Reported(30, 20), 1000 - 50 - 200, {true, false, 30, 20, 0}},
      {"under-estimate charges the rest", Usage::Reported(300, 200), 1000 - 500 - 200, {true, false, 300, 200, 0}},
      {"exact estimate changes nothing", Usage::Reported(100, 100), 1000 - 200 - 200, {true, false, 100, 100, 0}},
      {"error answer without usage is charged nothing", Usage::None(), 1000 - 200, {true, false, 0, 0, 0}},
      {"no usage after the answer began: prompt estimate plus streamed text",
       Usage::Estimated(41),
       1000 - (100 + 11) - 200,
       {true, true, 100, 11, 0}},
  };
  for (const Case& c : cases) {
    auto cfg = decode(kTokensPerMinute);
    // A fresh store for each case, so each one starts with the full 1000.
    limiter = make(NewMemoryStore(clock.Fn()));
    Decision d = limiter->Reserve(cfg, alice, request());
    ASSERT_EQ(d.Outcome, Outcome::kAdmitted) << c.name;
    Settled s = limiter->Settle(d.ReservationID, c.usage);
    EXPECT_EQ(s.Applied, c.want.Applied) << c.name;
    EXPECT_EQ(s.Estimated, c.want.Estimated) << c.name;
    EXPECT_EQ(s.PromptTokens, c.want.PromptTokens) << c.name;
    EXPECT_EQ(s.CompletionTokens, c.want.CompletionTokens) << c.name;
    Decision next = limiter->Reserve(cfg, alice, request());
    EXPECT_EQ(header(next, kRemainingTokensHeader), std::to_string(c.remaining)) << c.name;
    // The request itself stays counted whatever it cost.
    EXPECT_EQ(header(next, kRemainingRequestsHeader), "98") << c.name;
  }
}

TEST_F(LimiterTest, EstimatedChargeIsCounted) {
  auto cfg = decode(kTokensPerMinute);
  Decision d = limiter->Reserve(cfg, alice, request());
  // Estimated(400) charges 100 prompt + 100 completion tokens, and that charge is reported to
  // metrics as 200.
  limiter->Settle(d.ReservationID, Usage::Estimated(400));
  EXPECT_THAT(metrics->Events(), Contains("estimated default/team-a 200"));
}

TEST_F(LimiterTest, SettlesExactlyOnce) {
  auto cfg = decode(kTokensPerMinute);
  Decision d = limiter->Reserve(cfg, alice, request());
  EXPECT_EQ(limiter->Pending(), 1u);
  EXPECT_TRUE(limiter->Settle(d.ReservationID, Usage::Reported(500, 300)).Applied);
  // A second settlement, of any kind, changes nothing.
  EXPECT_FALSE(limiter->Settle(d.ReservationID, Usage::None()).Applied);
  EXPECT_FALSE(limiter->Settle(d.ReservationID, Usage::Reported(1, 1)).Applied);
  EXPECT_FALSE(limiter->Settle("", Usage::None()).Applied);
  // A well-formed ID that was never issued is refused like the empty one.
  EXPECT_FALSE(limiter->Settle("0123456789abcdef0123456789abcdef", Usage::None()).Applied);
  EXPECT_EQ(limiter->Pending(), 0u);
  // 800 charged once: 200 left, the next estimate of 200 takes it.
  EXPECT_EQ(header(limiter->Reserve(cfg, alice, request()), kRemainingTokensHeader), "0");
}

TEST_F(LimiterTest, ReservationIDsAreRandomHex) {
  auto cfg = decode(kTokensPerMinute);
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    // request(0) estimates 100 tokens, so all four fit.
    Decision d = limiter->Reserve(cfg, alice, request(0));
    ASSERT_EQ(d.ReservationID.size(), 32u);
    EXPECT_EQ(d.ReservationID.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(d.ReservationID);
  }
  EXPECT_EQ(seen.size(), 4u);
}

TEST_F(LimiterTest, NothingToDoWithoutAnApplicableRule) {
  // Three cases: no config, a rule only for another namespace, and a first matching rule that sets
  // no limit. In the last case the later catch-all limit is not consulted. In each, nothing is
  // reserved and no headers are sent.
  const std::shared_ptr<const Config> cases[] = {
      nullptr,
      decode(R"({"Rules": [{"Match": {"Namespace": "team-b"}, "TokensPerMinute": 1}]})"),
      decode(R"({"Rules": [{"Match": {"Namespace": "team-a"}, "DefaultMaxTokens": 5}, {"TokensPerMinute": 1}]})"),
  };
  for (const auto& cfg : cases) {
    Decision d = limiter->Reserve(cfg, alice, request());
    EXPECT_EQ(d.Outcome, Outcome::kAdmitted);
    EXPECT_TRUE(d.ReservationID.empty());
    EXPECT_THAT(d.Headers, IsEmpty());
  }
  EXPECT_EQ(limiter->Pending(), 0u);
}

TEST_F(LimiterTest, TheApplicableRuleIsUsedWhole) {
  // The namespace rule sets only requests; the default's token limit does
  // not apply to team-a.
  auto cfg = decode(R"({"Rules": [{"Match": {"Namespace": "team-a"}, "RequestsPerMinute": 100},
                                  {"TokensPerMinute": 10}]})");
  Decision d = limiter->Reserve(cfg, alice, request());
  EXPECT_EQ(d.Outcome, Outcome::kAdmitted);
  EXPECT_EQ(header(d, kLimitTokensHeader), "<absent>");
  // bob falls to the catch-all rule, whose 10 tokens a minute is below the 200 estimate, so even
  // his first request is refused.
  EXPECT_EQ(limiter->Reserve(cfg, who("default", "team-b", "bob"), request()).Outcome, Outcome::kRefused);
}

TEST_F(LimiterTest, BudgetsAreSharedAsTheMatchSays) {
  // A namespace match pools every service in that namespace. The catch-all pools per tenant, and
  // the first two TenantContext fields together tell tenants apart, as ("other", "team-b") beside
  // ("default", "team-b") shows.
  auto cfg = decode(R"({"Rules": [{"Match": {"Namespace": "team-a"}, "RequestsPerMinute": 2},
                                  {"RequestsPerMinute": 1}]})");
  // team-a's services share two requests.
  EXPECT_EQ(limiter->Reserve(cfg, who("default", "team-a", "s1"), request()).Outcome, Outcome::kAdmitted);
  EXPECT_EQ(limiter->Reserve(cfg, who("default", "team-a", "s2"), request()).Outcome, Outcome::kAdmitted);
  EXPECT_EQ(limiter->Reserve(cfg, who("default", "team-a", "s3"), request()).Outcome, Outcome::kRefused);
  // Under the default, each tenant has its own one request, shared by its
  // services, and other tenants are unaffected.
  EXPECT_EQ(limiter->Reserve(cfg, who("default", "team-b", "s1"), request()).Outcome, Outcome::kAdmitted);
  EXPECT_EQ(limiter->Reserve(cfg, who("default", "team-b", "s2"), request()).Outcome, Outcome::kRefused);
  EXPECT_EQ(limiter->Reserve(cfg, who("default", "team-c", "s1"), request()).Outcome, Outcome::kAdmitted);
  EXPECT_EQ(limiter->Reserve(cfg, who("other", "team-b", "s1"), request()).Outcome, Outcome::kAdmitted);
}

// A spend budget of 1.0 a day, with prices per million input and output tokens.
constexpr std::string_view kSpend = R"({"Rules": [{"SpendPerDay": 1.0}],
  "Prices": {"cheap": {"InputPerMillion": 1, "OutputPerMillion": 2},
             "dear": {"InputPerMillion": 10, "OutputPerMillion": 20}}})";

TEST_F(LimiterTest, SpendReservesAtTheBodysModelOrTheHighestPrice) {
  struct Case {
    std::string_view model;
    int admitted;  // requests of 10000 output tokens (no prompt) before the first refusal
  };
  // dear: 0.2 each; cheap: 0.02 each; auto and unpriced models: the highest, 0.2.
  const Case cases[] = {{"dear", 5}, {"cheap", 50}, {"auto", 5}, {"unpriced", 5}};
  for (const Case& c : cases) {
    auto cfg = decode(kSpend);
    // A fresh store per case, so each model starts from the whole 1.0.
    limiter = make(NewMemoryStore(clock.Fn()));
    int admitted = 0;
    RequestFacts f{std::string(c.model), 0, 10000, std::nullopt};
    while (limiter->Reserve(cfg, alice, f).Outcome == Outcome::kAdmitted && admitted < 1000) ++admitted;
    EXPECT_EQ(admitted, c.admitted) << c.model;
    Decision d = limiter->Reserve(cfg, alice, f);
    EXPECT_EQ(d.Type, "spend") << c.model;
    EXPECT_EQ(d.Window, "day") << c.model;
  }
}

TEST_F(LimiterTest, SettlementPricesTheServedModel) {
  auto cfg = decode(kSpend);
  struct Case {
    std::string_view requested, served;
    double spend;
  };
  // The limiter is shared across cases, but each reservation is only 10 output tokens, so all four
  // are admitted. Spend is input × input price + output × output price, per million: cheap gives
  // 0.001 + 0.004 = 0.005.
  const Case cases[] = {
      {"auto", "cheap", (1000 * 1 + 2000 * 2) / 1e6},
      {"dear", "cheap", (1000 * 1 + 2000 * 2) / 1e6},
      {"cheap", "unpriced", 0},                     // a model without a price adds nothing
      {"dear", "", (1000 * 10 + 2000 * 20) / 1e6},  // no served model known: the requested one
  };
  for (const Case& c : cases) {
    Decision d = limiter->Reserve(cfg, alice, RequestFacts{std::string(c.requested), 0, 10, std::nullopt});
    ASSERT_EQ(d.Outcome, Outcome::kAdmitted);
    Settled s = limiter->Settle(d.ReservationID, Usage::Reported(1000, 2000, c.served));
    EXPECT_DOUBLE_EQ(s.Spend, c.spend) << c.requested << " -> " << c.served;
  }
}

TEST_F(LimiterTest, StoreFailureFollowsTheRule) {
  auto store = std::make_shared<testing::SwitchableStore>(memory);
  limiter = make(store);
  auto cfg = decode(R"({"Rules": [{"Match": {"Namespace": "strict"}, "TokensPerMinute": 1000, "OnStoreError": "deny"},
                                  {"TokensPerMinute": 1000, "DefaultMaxTokens": 100}]})");
  store->down = true;

  // With the store down, the catch-all rule, which sets no OnStoreError, admits without checking:
  // it gives a reservation ID but no headers. The "deny" rule answers 503 with a one-second retry
  // and no ID.
  Decision allowed = limiter->Reserve(cfg, alice, request());
  EXPECT_EQ(allowed.Outcome, Outcome::kAdmitted);
  EXPECT_FALSE(allowed.ReservationID.empty());
  EXPECT_THAT(allowed.Headers, IsEmpty());

  Decision denied = limiter->Reserve(cfg, who("default", "strict", "x"), request());
  EXPECT_EQ(denied.Outcome, Outcome::kUnavailable);
  EXPECT_EQ(denied.Status, 503);
  EXPECT_EQ(denied.Type, "limits_unavailable");
  EXPECT_EQ(denied.RetryAfterSeconds, 1);
  EXPECT_TRUE(denied.ReservationID.empty());

  // Each failing Reserve records the store failure before its decision, which is tagged unchecked
  // or unavailable.
  EXPECT_THAT(metrics->Events(),
              ElementsAre("store_failed reserve timeout", "decided default/team-a unchecked none",
                          "store_failed reserve timeout", "decided default/strict unavailable none"));
  // One warning a minute, however many calls fail.
  const std::string warn = "limits store call failed; each rule's OnStoreError decides until it answers again";
  ASSERT_EQ(sink->WithMessage(warn).size(), 1u);
  EXPECT_THAT(sink->WithMessage(warn)[0], HasSubstr(R"("component":"limits")"));
  EXPECT_THAT(sink->WithMessage(warn)[0], HasSubstr(R"("level":"WARN")"));
  // The warning is paced by the fake clock: 59 s later there is still one, and 61 s after the
  // first a second one is logged.
  clock.Advance(59);
  (void)limiter->Reserve(cfg, alice, request());
  EXPECT_EQ(sink->WithMessage(warn).size(), 1u);
  clock.Advance(2);
  (void)limiter->Reserve(cfg, alice, request());
  EXPECT_EQ(sink->WithMessage(warn).size(), 2u);

  // The store answers again: the exchange admitted unchecked is charged in
  // full at settlement, so counting resumes with it.
  store->down = false;
  limiter->Settle(allowed.ReservationID, Usage::Reported(300, 100));
  // The unchecked reservation never reached the store, so settling it charges the full 300 + 100 =
  // 400. The reservations made at 59 s and 61 s while the store was down add nothing.
  EXPECT_EQ(header(limiter->Reserve(cfg, alice, request()), kRemainingTokensHeader), std::to_string(1000 - 400 - 200));
}

TEST_F(LimiterTest, FailedSettlementIsCountedNotRetried) {
  auto store = std::make_shared<testing::SwitchableStore>(memory);
  limiter = make(store);
  auto cfg = decode(kTokensPerMinute);
  Decision d = limiter->Reserve(cfg, alice, request());
  store->down = true;
  // With the store down the settlement still counts as applied and forgets the reservation. The
  // repeat is therefore refused, and the store's Settle runs only once.
  EXPECT_TRUE(limiter->Settle(d.ReservationID, Usage::Reported(10, 10)).Applied);
  EXPECT_FALSE(limiter->Settle(d.ReservationID, Usage::Reported(10, 10)).Applied);
  EXPECT_EQ(store->settles.load(), 1);
  EXPECT_THAT(metrics->Events(), Contains("store_failed settle error"));
}

// Release gives back an attempt's tokens while the exchange may go on (a
// retry); Close is the reserving hop's end. Each case reserves 200 of 1000,
// runs the steps, and reads what the next reservation of 200 leaves.
TEST_F(LimiterTest, ReleaseAndCloseAcrossRetriesAndBothHops) {
  // kSettle300 reports 100 + 200 = 300 tokens. kEstimate charges the 100-token prompt estimate
  // plus ceil(41 / 4) = 11 completion tokens, 111 in all.
  enum Step { kRelease, kSettle300, kEstimate, kCloseAnswered, kCloseUnanswered };
  struct Case {
    std::string_view name;
    std::vector<Step> steps;
    int64_t remaining;
    size_t pending;
  } cases[] = {
      {"an error answer, then the whole answer seen", {kRelease, kCloseAnswered}, 1000 - 200, 0},
      {"an error answer, then a retry with usage", {kRelease, kSettle300, kCloseAnswered}, 1000 - 300 - 200, 0},
      {"released twice charges nothing more", {kRelease, kRelease, kCloseAnswered}, 1000 - 200, 0},
      {"never reached a provider: closed with the answer", {kCloseAnswered}, 1000 - 200, 0},
      {"client gone first: the running attempt settles last", {kCloseUnanswered, kEstimate}, 1000 - 111 - 200, 0},
      {"client gone first: the running attempt releases last", {kCloseUnanswered, kRelease}, 1000 - 200, 0},
      {"client gone, nothing came after: the estimate stays charged", {kCloseUnanswered}, 1000 - 200 - 200, 1},
      {"settled before the close", {kSettle300, kCloseAnswered, kRelease}, 1000 - 300 - 200, 0},
  };
  // Close(id, false) with nothing after it leaves the reservation pending and its 200 estimate
  // charged. Close(id, true) forgets the reservation. A Release after a settlement changes
  // nothing.
  for (const Case& c : cases) {
    auto cfg = decode(kTokensPerMinute);
    limiter = make(NewMemoryStore(clock.Fn()));
    const std::string id = limiter->Reserve(cfg, alice, request()).ReservationID;
    for (Step step : c.steps) {
      switch (step) {
        case kRelease:
          limiter->Release(id);
          break;
        case kSettle300:
          limiter->Settle(id, Usage::Reported(100, 200));
          break;
        case kEstimate:
          limiter->Settle(id, Usage::Estimated(41));
          break;
        case kCloseAnswered:
          limiter->Close(id, true);
          break;
        case kCloseUnanswered:
          limiter->Close(id, false);
          break;
      }
    }
    EXPECT_EQ(limiter->Pending(), c.pending) << c.name;
    Decision next = limiter->Reserve(cfg, alice, request());
    EXPECT_EQ(header(next, kRemainingTokensHeader), std::to_string(c.remaining)) << c.name;
    // The request itself stays counted whatever it cost.
    EXPECT_EQ(header(next, kRemainingRequestsHeader), "98") << c.name;
  }
  // Release reports false for any ID it does not hold, malformed or well-formed.
  EXPECT_FALSE(limiter->Release("not an id"));
  EXPECT_FALSE(limiter->Release("0123456789abcdef0123456789abcdef"));
}

TEST(FormatReset, Table) {
  // Durations round up to whole milliseconds (0.0004 → 1ms, 0.9994 → 1s), and negatives read as
  // 0s. Under a second they print as ms. Longer ones print as hours, minutes and seconds with no
  // day unit, so 86400 → 24h0m0s.
  const std::pair<double, std::string_view> cases[] = {
      {0, "0s"},          {-1, "0s"},        {0.0004, "1ms"}, {0.25, "250ms"}, {0.9994, "1s"},   {1, "1s"},
      {1.5, "1.5s"},      {59.9991, "1m0s"}, {60, "1m0s"},    {360, "6m0s"},   {3600, "1h0m0s"}, {3723.25, "1h2m3.25s"},
      {86400, "24h0m0s"},
  };
  for (auto [seconds, want] : cases) EXPECT_EQ(FormatReset(seconds), want) << seconds;
}

}  // namespace
}  // namespace gw::limits
