/*
 * Checks how DecodeLimits turns a limits document into a Config, and how that Config is used. A
 * document holds rules and per-model prices. Each rule has an optional Match on partition,
 * namespace and service, plus rate, daily and spend limits. Bad input is refused with a "limits: "
 * message naming the offending path. Select picks the most specific matching rule for a caller,
 * BudgetKey derives the shared counter key from that rule and caller, and ReservationPrice chooses
 * the prices to reserve against.
 */
#include "limits/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace gw::limits {
namespace {

using ::testing::HasSubstr;

// The arguments are partition, namespace and service in that order. The other two members are
// fixed at "" and false.
identity::TenantContext who(std::string p, std::string n, std::string s) {
  return identity::TenantContext{std::move(p), std::move(n), std::move(s), "", false};
}

// On failure the test is marked failed and nullptr is returned, so callers assert non-null before
// use.
std::shared_ptr<const Config> decode(std::string_view text) {
  Result<std::shared_ptr<const Config>> cfg = DecodeLimits(text);
  EXPECT_TRUE(cfg.ok()) << cfg.error().message();
  return cfg.ok() ? *cfg : nullptr;
}

TEST(DecodeLimits, ReadsEveryMemberAndDefaults) {
  auto cfg = decode(R"({"Rules": [
      {"Match": {"Namespace": "team-a"}, "RequestsPerMinute": 600, "TokensPerMinute": 100000,
       "TokensPerDay": 2000000, "SpendPerDay": 25.5, "DefaultMaxTokens": 512, "OnStoreError": "deny"},
      {"tokensperminute": 7}],
    "Prices": {"gpt-4o-mini": {"InputPerMillion": 0.15, "OutputPerMillion": 0.60}}})");
  ASSERT_NE(cfg, nullptr);
  ASSERT_EQ(cfg->Rules().size(), 2u);
  const Rule& a = cfg->Rules()[0];
  EXPECT_EQ(a.Match, (Match{std::nullopt, "team-a", std::nullopt}));
  EXPECT_EQ(a.RequestsPerMinute, 600);
  EXPECT_EQ(a.TokensPerMinute, 100000);
  EXPECT_EQ(a.TokensPerDay, 2000000);
  EXPECT_EQ(a.SpendPerDay, 25.5);
  EXPECT_EQ(a.DefaultMaxTokens, 512);
  EXPECT_EQ(a.OnStoreError, StoreErrorPolicy::kDeny);
  // Without a Match the rule is the default. Absent members take DefaultMaxTokens 1024 and
  // OnStoreError allow.
  const Rule& def = cfg->Rules()[1];
  EXPECT_EQ(def.Match, Match{});
  EXPECT_EQ(def.TokensPerMinute, 7);  // member names fold case, as every body the gateway reads
  EXPECT_EQ(def.DefaultMaxTokens, 1024);
  EXPECT_EQ(def.OnStoreError, StoreErrorPolicy::kAllow);
  ASSERT_NE(cfg->PriceOf("gpt-4o-mini"), nullptr);
  EXPECT_EQ(*cfg->PriceOf("gpt-4o-mini"), (Price{0.15, 0.60}));
}

// Empty text means no limits at all and decodes to nullptr, while "{}" yields a Config with no
// rules.
TEST(DecodeLimits, EmptyTextIsNoLimitsButEmptyObjectIsLimitsWithoutRules) {
  Result<std::shared_ptr<const Config>> none = DecodeLimits("");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, nullptr);
  auto empty = decode("{}");
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->Rules().empty());
}

// Messages are matched by substring, so each case fixes only the path and the reason. The common
// prefix is checked on its own below.
TEST(DecodeLimits, RefusesBadTexts) {
  struct Case {
    std::string_view name, text, want;
  };
  const Case cases[] = {
      {"not json", R"({"Rules": [)", "limits: invalid JSON"},
      {"not an object", R"([])", "limits: document: want an object, got array"},
      {"rules not an array", R"({"Rules": {}})", "limits: Rules: want an array, got object"},
      {"rule not an object", R"({"Rules": [5]})", "limits: Rules[0]: want an object, got number"},
      {"limit as text", R"({"Rules": [{"TokensPerMinute": "100"}]})",
       "limits: Rules[0].TokensPerMinute: want an integer, got string"},
      {"negative limit", R"({"Rules": [{"RequestsPerMinute": -1}]})",
       "limits: Rules[0].RequestsPerMinute: must not be negative"},
      {"fractional count", R"({"Rules": [{"TokensPerDay": 1.5}]})",
       "limits: Rules[0].TokensPerDay: want a whole number"},
      {"huge count", R"({"Rules": [{"TokensPerDay": 1e300}]})", "limits: Rules[0].TokensPerDay: want a whole number"},
      {"negative spend", R"({"Rules": [{"SpendPerDay": -0.5}]})", "limits: Rules[0].SpendPerDay: must not be negative"},
      {"zero default max tokens", R"({"Rules": [{"DefaultMaxTokens": 0}]})",
       "limits: Rules[0].DefaultMaxTokens: must be at least 1"},
      {"unknown store policy", R"({"Rules": [{"OnStoreError": "Allow"}]})",
       R"(limits: Rules[0].OnStoreError: want "allow" or "deny", got "Allow")"},
      {"store policy not text", R"({"Rules": [{"OnStoreError": true}]})",
       "limits: Rules[0].OnStoreError: want a string, got bool"},
      {"misspelt limit", R"({"Rules": [{"TokensPerMinut": 10}]})",
       R"(limits: Rules[0]: unknown member "TokensPerMinut")"},
      {"unknown top member", R"({"Rule": []})", R"(limits: document: unknown member "Rule")"},
      {"match not an object", R"({"Rules": [{"Match": "team-a"}]})",
       "limits: Rules[0].Match: want an object, got string"},
      {"empty match part", R"({"Rules": [{"Match": {"Service": ""}}]})",
       "limits: Rules[0].Match.Service: must not be empty"},
      {"unknown match part", R"({"Rules": [{"Match": {"Tenant": "a"}}]})",
       R"(limits: Rules[0].Match: unknown member "Tenant")"},
      {"same match twice", R"({"Rules": [{"Match": {"Namespace": "a"}}, {"Match": {"Namespace": "b"}},
                                         {"Match": {"namespace": "a"}, "TokensPerDay": 1}]})",
       "limits: Rules[2].Match: same as Rules[0].Match"},
      {"two defaults", R"({"Rules": [{}, {"Match": null}]})", "limits: Rules[1].Match: same as Rules[0].Match"},
      {"price not an object", R"({"Prices": {"m": 1}})", R"(limits: Prices["m"]: want an object, got number)"},
      {"negative price", R"({"Prices": {"m": {"OutputPerMillion": -1}}})",
       R"(limits: Prices["m"].OutputPerMillion: must not be negative)"},
      {"price as text", R"({"Prices": {"m": {"InputPerMillion": "1"}}})",
       R"(limits: Prices["m"].InputPerMillion: want a number, got string)"},
  };
  // In "same match twice", the lowercase "namespace" folds to Namespace and the clash is reported
  // against the first equal rule, Rules[0]. In "two defaults", a null Match counts as no Match, so
  // it clashes with {}.
  for (const Case& c : cases) {
    Result<std::shared_ptr<const Config>> cfg = DecodeLimits(c.text);
    ASSERT_FALSE(cfg.ok()) << c.name;
    EXPECT_THAT(cfg.error().message(), HasSubstr(c.want)) << c.name;
    EXPECT_TRUE(cfg.error().message().starts_with("limits: ")) << c.name;
  }
}

// Eight rules, one for each combination of named parts, each told apart by
// its RequestsPerMinute.
constexpr std::string_view kEveryShape = R"({"Rules": [
  {"RequestsPerMinute": 1},
  {"Match": {"Partition": "p"}, "RequestsPerMinute": 2},
  {"Match": {"Namespace": "n"}, "RequestsPerMinute": 3},
  {"Match": {"Service": "s"}, "RequestsPerMinute": 4},
  {"Match": {"Partition": "p", "Namespace": "n"}, "RequestsPerMinute": 5},
  {"Match": {"Partition": "p", "Service": "s"}, "RequestsPerMinute": 6},
  {"Match": {"Namespace": "n", "Service": "s"}, "RequestsPerMinute": 7},
  {"Match": {"Partition": "p", "Namespace": "n", "Service": "s"}, "RequestsPerMinute": 8}]})";

// A caller matches every rule whose named parts all equal its own. For example, ("x","n","s")
// matches rules 1, 3, 4 and 7, and Select returns 7, the rule naming both namespace and service.
TEST(Select, MostSpecificRuleWins) {
  auto cfg = decode(kEveryShape);
  ASSERT_NE(cfg, nullptr);
  struct Case {
    identity::TenantContext caller;
    int64_t want;
  };
  const Case cases[] = {
      {who("p", "n", "s"), 8},  // all three
      {who("x", "n", "s"), 7},  // namespace+service beats partition+service and partition+namespace
      {who("p", "x", "s"), 6},  // partition+service beats partition+namespace
      {who("p", "n", "x"), 5}, {who("x", "x", "s"), 4},  // service beats namespace beats partition
      {who("x", "n", "x"), 3}, {who("p", "x", "x"), 2}, {who("x", "x", "x"), 1},  // the default
  };
  for (const Case& c : cases) {
    const Rule* r = cfg->Select(c.caller);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->RequestsPerMinute, c.want)
        << c.caller.Partition << "/" << c.caller.Namespace << "/" << c.caller.Service;
  }
}

TEST(Select, NoDefaultMeansNoRuleForOthers) {
  auto cfg = decode(R"({"Rules": [{"Match": {"Namespace": "n"}, "TokensPerDay": 5}]})");
  // With no default rule, a caller matching nothing gets nullptr.
  EXPECT_EQ(cfg->Select(who("default", "other", "s")), nullptr);
  // Parts are compared exactly: no folding of identity text.
  EXPECT_EQ(cfg->Select(who("default", "N", "s")), nullptr);
  EXPECT_NE(cfg->Select(who("default", "n", "s")), nullptr);
}

TEST(BudgetKey, TheRuleMatchDecidesWhoShares) {
  auto cfg = decode(kEveryShape);
  // The lambda selects the rule for the caller first, so each key comes from the winning rule.
  auto key = [&](const identity::TenantContext& c) { return Config::BudgetKey(*cfg->Select(c), c); };
  // A namespace rule: every caller of the namespace, whatever its partition
  // or service, shares one budget.
  EXPECT_EQ(key(who("a", "n", "x")), key(who("b", "n", "y")));
  // A service rule: one budget for that service.
  EXPECT_EQ(key(who("a", "x", "s")), key(who("b", "y", "s")));
  // The default rule: one budget per tenant (partition and namespace)...
  EXPECT_EQ(key(who("a", "x", "svc1")), key(who("a", "x", "svc2")));
  // Under the default rule, changing either the namespace or the partition splits the budget.
  EXPECT_NE(key(who("a", "x", "svc1")), key(who("a", "y", "svc1")));
  EXPECT_NE(key(who("a", "x", "svc1")), key(who("b", "x", "svc1")));
  // ...and no two different identities collide through their separators.
  EXPECT_NE(key(who("a:1", "b", "q")), key(who("a", "1:b", "q")));
  // Different rules never share, even where the named values coincide.
  EXPECT_NE(key(who("x", "n", "x")), key(who("x", "x", "n")));
  // Every counter of a budget shares one hash tag.
  const std::string k = key(who("a", "n", "x"));
  // The "{" at index 4 and the final "}" show that each key is four characters followed by a
  // braced part that ends the key.
  EXPECT_EQ(k.find('{'), 4u);
  EXPECT_EQ(k.back(), '}');
}

// A priced model reserves at its own prices. "auto", an unpriced model or an empty name take the
// highest input and the highest output separately: 10 from "dear" and 30 from "cheap", a pair no
// single model has.
TEST(ReservationPrice, UsesTheModelOrTheHighestPrices) {
  auto cfg = decode(R"({"Prices": {"cheap": {"InputPerMillion": 1, "OutputPerMillion": 30},
                                   "dear": {"InputPerMillion": 10, "OutputPerMillion": 20}}})");
  EXPECT_EQ(cfg->ReservationPrice("cheap"), (Price{1, 30}));
  EXPECT_EQ(cfg->ReservationPrice("auto"), (Price{10, 30}));
  EXPECT_EQ(cfg->ReservationPrice("unpriced"), (Price{10, 30}));
  EXPECT_EQ(cfg->ReservationPrice(""), (Price{10, 30}));
  auto none = decode("{}");
  // With no prices at all, both parts of the reservation are zero.
  EXPECT_EQ(none->ReservationPrice("auto"), (Price{0, 0}));
}

}  // namespace
}  // namespace gw::limits
