#pragma once

// Admission and settlement against the limits in force.
//
// Reserve runs before the provider call: it picks the caller's rule,
// estimates the exchange (limits/estimate.h) and charges the estimate to
// the rule's counters in one atomic store call. Settle runs once the
// exchange's usage is known and corrects each counter by the difference
// between what was charged and what was used. A reservation is known only
// by the random id Reserve mints; settling an id twice, or one that was
// never issued, does nothing.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "identity/resolver.h"
#include "limits/config.h"
#include "limits/counter_store.h"
#include "limits/estimate.h"
#include "limits/metrics.h"
#include "log/logger.h"

namespace gw::limits {

// Header names the gateway puts on answers (admitted and refused).
inline constexpr std::string_view kLimitRequestsHeader = "x-ratelimit-limit-requests";
inline constexpr std::string_view kLimitTokensHeader = "x-ratelimit-limit-tokens";
inline constexpr std::string_view kRemainingRequestsHeader = "x-ratelimit-remaining-requests";
inline constexpr std::string_view kRemainingTokensHeader = "x-ratelimit-remaining-tokens";
inline constexpr std::string_view kResetRequestsHeader = "x-ratelimit-reset-requests";
inline constexpr std::string_view kResetTokensHeader = "x-ratelimit-reset-tokens";
inline constexpr std::string_view kRetryAfterHeader = "retry-after";

// The error type of a refusal because the store failed under a "deny" rule.
inline constexpr std::string_view kUnavailableType = "limits_unavailable";
// The error code every refusal carries.
inline constexpr std::string_view kRateLimitCode = "rate_limit_exceeded";

enum class Outcome {
  kAdmitted,     // go on; settle ReservationID when the exchange ends
  kRefused,      // answer 429
  kUnavailable,  // answer 503: the store failed and the rule denies
};

struct Header {
  std::string_view Name;
  std::string Value;

  friend bool operator==(const Header&, const Header&) = default;
};

struct Decision {
  limits::Outcome Outcome = Outcome::kAdmitted;
  // Empty when there is nothing to settle (no rule, or a refusal).
  std::string ReservationID;
  // The x-ratelimit-* headers, for admitted answers and refusals alike
  // (empty when no rule applies or the store did not answer).
  std::vector<Header> Headers;

  // Refusals only.
  int Status = 0;                 // 429 or 503
  std::string_view Type;          // "requests", "tokens", "spend" or "limits_unavailable"
  std::optional<LimitKind> Kind;  // the limit that did not fit
  double Limit = 0;               // that limit
  std::string_view Window;        // "minute" or "day"
  int64_t RetryAfterSeconds = 0;  // whole seconds, at least 1
  std::string Message;            // names the limit and the window
};

// How an exchange ended, for settlement.
enum class UsageKind {
  kReported,   // the provider reported usage: charge it
  kNone,       // an error answer without usage: charge nothing
  kEstimated,  // the provider began to answer but no usage came: estimate
};

struct Usage {
  UsageKind Kind = UsageKind::kNone;
  int64_t PromptTokens = 0;       // kReported
  int64_t CompletionTokens = 0;   // kReported
  int64_t StreamedTextBytes = 0;  // kEstimated: generated text the client was sent
  std::string_view ServedModel;   // prices the settlement; empty: the requested model

  static Usage Reported(int64_t prompt, int64_t completion, std::string_view served = {}) {
    return Usage{UsageKind::kReported, prompt, completion, 0, served};
  }
  static Usage None() { return Usage{UsageKind::kNone, 0, 0, 0, {}}; }
  static Usage Estimated(int64_t streamedTextBytes, std::string_view served = {}) {
    return Usage{UsageKind::kEstimated, 0, 0, streamedTextBytes, served};
  }
};

// What a settlement charged.
struct Settled {
  bool Applied = false;  // false: unknown id or already settled
  bool Estimated = false;
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  double Spend = 0;
};

struct LimiterOptions {
  std::shared_ptr<CounterStore> Store;             // required
  std::shared_ptr<const limits::Metrics> Metrics;  // null: NullMetrics()
  log::Logger Logger;                              // the process logger; the limiter binds component "limits"
  limits::Clock Clock;  // for the once-a-minute warning and stale reservations; empty: SteadyClock()
};

class Limiter {
 public:
  explicit Limiter(LimiterOptions opts);
  ~Limiter();
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // Admits or refuses one request of `who` under `config` (null: no limits,
  // always admitted with nothing to settle). Never fails: a store failure is
  // decided by the rule's OnStoreError, logged at WARN at most once a
  // minute and counted.
  Decision Reserve(const std::shared_ptr<const Config>& config, const identity::TenantContext& who,
                   const RequestFacts& facts);

  // Settles the reservation `id` exactly once; later calls and unknown ids
  // do nothing (Applied false). A reservation Release gave back settles
  // from what it holds then (the request alone).
  Settled Settle(std::string_view id, const Usage& usage);

  // Gives back the tokens and spend of reservation `id` while its exchange
  // may still go on: a provider attempt ended with nothing to charge (an
  // error answer without usage, or no answer at all), and the proxy may try
  // again. The request itself stays counted. A later Settle (a retry that
  // was answered) charges from there; Close forgets it. Returns false for
  // an unknown id.
  bool Release(std::string_view id);

  // Whether reservation `id` is still pending after Release gave its tokens
  // back: a provider attempt failed and nothing has settled it since. The
  // proxy's retry cannot settle it (it carries no reservation), so the hop
  // that made it settles it from the final answer.
  bool Released(std::string_view id) const;

  // The hop that made reservation `id` is done with its exchange.
  // `answered`: the whole answer went through it, so every provider attempt
  // has already settled or released; a reservation still whole then never
  // reached a provider and is given back. A released reservation is
  // forgotten. Otherwise (the client left mid-answer) the attempt still
  // running is the last: its Settle or Release forgets the reservation.
  void Close(std::string_view id, bool answered);

  // Reservations not yet settled.
  size_t Pending() const;

 private:
  struct pending;
  struct shard;
  static constexpr size_t kShards = 16;

  void storeFailed(std::string_view operation, const Error& err);
  static std::vector<Header> rateHeaders(const Rule& rule, const pending& p, std::span<const WindowState> states);
  static void refuse(Decision& d, const pending& p, std::span<const WindowState> states);
  std::optional<pending> take(std::string_view id);
  // Moves `p`'s charges to what an exchange without usage costs and
  // returns the corrections that takes (their count in `n`).
  static std::array<CounterCharge, kMaxCounters> releaseCorrections(pending& p, size_t& n);
  void applyCorrections(const std::string& budget, std::span<const CounterCharge> corrections);

  std::shared_ptr<CounterStore> store_;
  std::shared_ptr<const Metrics> metrics_;
  log::Logger logger_;
  limits::Clock clock_;
  std::atomic<double> lastWarn_{-1e300};
  std::unique_ptr<std::array<shard, kShards>> shards_;
};

// The reset values of the headers: "250ms", "1s", "6m0s", "1h0m0s" (whole
// milliseconds below a second, otherwise hours, minutes and seconds with
// up to three decimals, rounded up).
std::string FormatReset(double seconds);

// A fresh reservation id: 32 lower-case hex digits from the system's
// secure random source.
std::string NewReservationID();

}  // namespace gw::limits
