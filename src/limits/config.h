#pragma once

// The limits text: token budgets and rate limits per caller identity, as
// the control plane delivers them beside the PII policy. Decoding turns the
// outside text into validated records once; the hot path (rule selection)
// compares prepared keys and never looks at the text again.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "errors/error.h"
#include "identity/resolver.h"

namespace gw::limits {

// What a rule does when the counter store fails or is late.
enum class StoreErrorPolicy { kAllow, kDeny };

// The three kinds of limit a refusal names.
enum class LimitKind { kRequests, kTokens, kSpend };

// "requests", "tokens" or "spend": the error type of a refusal.
std::string_view LimitKindName(LimitKind kind);

// "allow" or "deny".
std::string_view StoreErrorPolicyName(StoreErrorPolicy policy);

// The identity parts a rule names; an absent part matches any caller.
struct Match {
  std::optional<std::string> Partition;
  std::optional<std::string> Namespace;
  std::optional<std::string> Service;

  friend bool operator==(const Match&, const Match&) = default;
};

inline constexpr int64_t kDefaultMaxTokens = 1024;

// One rule. A limit of 0 is no limit of that kind.
struct Rule {
  limits::Match Match;
  int64_t RequestsPerMinute = 0;
  int64_t TokensPerMinute = 0;
  int64_t TokensPerDay = 0;
  double SpendPerDay = 0;  // in the currency of Prices
  int64_t DefaultMaxTokens = kDefaultMaxTokens;
  StoreErrorPolicy OnStoreError = StoreErrorPolicy::kAllow;

  // True when the rule sets no limit at all.
  bool Unlimited() const {
    return RequestsPerMinute == 0 && TokensPerMinute == 0 && TokensPerDay == 0 && SpendPerDay == 0;
  }
};

// Price of one model per million tokens.
struct Price {
  double InputPerMillion = 0;
  double OutputPerMillion = 0;

  friend bool operator==(const Price&, const Price&) = default;
};

// A decoded, validated limits text. Immutable once built; shared by every
// stream and by the reservations made under it.
class Config {
 public:
  // The rule that applies to `who`, or null when none does (no default rule
  // and no match). The most specific rule wins: more named parts first;
  // between as many parts, naming Service beats naming Namespace, which
  // beats naming Partition.
  const Rule* Select(const identity::TenantContext& who) const;

  // The budget `rule` (one of this config's) charges for `who`: the parts
  // the rule's Match names, or for the default rule the caller's tenant
  // (partition and namespace). The text is a hash-tagged key prefix: every
  // counter of one budget shares the tag, so a clustered store keeps them in
  // one slot.
  static std::string BudgetKey(const Rule& rule, const identity::TenantContext& who);

  // The price of `model`, or null when it has none.
  const Price* PriceOf(std::string_view model) const;

  // The price a reservation uses: the model's own, or, for a model without
  // a price or "auto", the highest input and the highest output price listed
  // (each taken on its own, so the estimate is never below a real charge).
  Price ReservationPrice(std::string_view model) const;

  const std::vector<Rule>& Rules() const { return rules_; }
  const std::map<std::string, Price, std::less<>>& Prices() const { return prices_; }

 private:
  friend Result<std::shared_ptr<const Config>> DecodeLimits(std::string_view text);

  // Masks of named parts, most specific first.
  static constexpr int kPartition = 1, kNamespace = 2, kService = 4;
  static const std::array<int, 8>& precedence();
  static void lookupKey(std::string& out, int mask, std::string_view p, std::string_view n, std::string_view s);
  struct textHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  std::vector<Rule> rules_;
  std::map<std::string, Price, std::less<>> prices_;
  Price highest_;
  // One index per mask: lookup key -> rule position.
  std::array<std::unordered_map<std::string, size_t, textHash, std::equal_to<>>, 8> byMask_;
  unsigned masksPresent_ = 0;
};

// Reads a limits text. An empty text is "no limits" (null config, no
// error). Otherwise a JSON object {"Rules": [...], "Prices": {...}} with the
// members matched exactly, then without regard to case. Strict: a wrong
// type, a negative limit or price, a DefaultMaxTokens below 1, an
// OnStoreError other than "allow" or "deny", an empty Match part, a member
// this format does not know (a misspelt limit would otherwise be no limit)
// or two rules with the same Match fail with "limits: ...".
Result<std::shared_ptr<const Config>> DecodeLimits(std::string_view text);

}  // namespace gw::limits
