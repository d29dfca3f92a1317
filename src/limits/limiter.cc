/*
 * Reserve estimates a request, charges up to four counters of the rule's budget in one store call
 * and, on admission, records those charges as a pending entry under a fresh random id. Entries
 * live in sixteen mutex-guarded shards chosen by the id's first 64 bits, so concurrent
 * reservations rarely share a lock. Settle takes the entry out and sends the store the difference
 * between what was charged and what was used. Release and Close act on the entry in place, giving
 * back tokens and spend while the request stays counted. Every store call runs outside the shard
 * locks.
 */
#include "limits/limiter.h"

#include <sys/random.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <unordered_map>

namespace gw::limits {

namespace {

// The counters of one budget, by their index in the store (kCounterNames).
enum slot : uint8_t { kRequestsPerMinute, kTokensPerMinute, kTokensPerDay, kSpendPerDay };
constexpr double kMinute = 60;
constexpr double kDay = 86400;
// A reservation nobody settled (its exchange never finished) is forgotten
// after this long; its estimate simply stays charged.
constexpr double kStaleAfter = 3600;
// Each shard sweeps stale entries on every 1024th insertion, which spreads the cost and needs no
// timer.
constexpr size_t kSweepEvery = 1024;
// Store failures are logged at most once per this many seconds, while metrics count every one.
constexpr double kWarnEvery = 60;

// Both token counters report as kTokens; the trailing return covers a value outside the enum.
LimitKind kindOf(slot s) {
  switch (s) {
    case kRequestsPerMinute:
      return LimitKind::kRequests;
    case kTokensPerMinute:
    case kTokensPerDay:
      return LimitKind::kTokens;
    case kSpendPerDay:
      return LimitKind::kSpend;
  }
  return LimitKind::kRequests;
}

std::string_view windowOf(slot s) { return s == kRequestsPerMinute || s == kTokensPerMinute ? "minute" : "day"; }

// %.15g prints whole limits without a fraction or exponent: 1000 prints as 1000 and 0.5 as 0.5.
std::string number(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  return buf;
}

// A reservation id as the 128-bit number it spells; absent for any text
// NewReservationID cannot have made.
std::optional<std::pair<uint64_t, uint64_t>> parseID(std::string_view id) {
  // Any other length, or any upper-case or non-hex character, rejects the id, so text from
  // elsewhere never reaches a shard.
  if (id.size() != 32) return std::nullopt;
  uint64_t half[2] = {0, 0};
  for (size_t i = 0; i < 32; ++i) {
    const char c = id[i];
    uint64_t v = 0;
    if (c >= '0' && c <= '9') {
      v = static_cast<uint64_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v = static_cast<uint64_t>(c - 'a' + 10);
    } else {
      return std::nullopt;
    }
    // The first 16 digits build half[0] and the last 16 build half[1], most significant first, so
    // "000000000000000a" followed by 16 zeros gives {10, 0}.
    half[i / 16] = half[i / 16] << 4 | v;
  }
  return std::make_pair(half[0], half[1]);
}

struct idHash {
  // The id is random: either half is as good a hash as any.
  size_t operator()(const std::pair<uint64_t, uint64_t>& id) const { return static_cast<size_t>(id.second); }
};

// A remaining count as a header shows it: whole units, rounded down.
std::string wholeUnits(double v) {
  // NaN, zero and negatives print 0, and the 1e18 cap keeps the cast in range. The 1e-9 nudge
  // turns 2.9999999999 into 3 instead of 2.
  if (!(v > 0)) return "0";
  return std::to_string(static_cast<int64_t>(std::floor(std::min(v, 1e18) + 1e-9)));
}

std::string tenantLabel(const identity::TenantContext& who) {
  // Empty only when both parts are empty; otherwise both are joined even if one is blank, as in
  // "p/".
  if (who.Partition.empty() && who.Namespace.empty()) return {};
  return who.Partition + "/" + who.Namespace;
}

}  // namespace

// The four arrays are parallel, and only their first count entries are used, one for each limit
// the rule sets, in slot order. Release rewrites reserved, so it always holds what the store is
// charged for this exchange.
struct Limiter::pending {
  std::shared_ptr<const Config> config;
  std::string model;
  std::string tenant;
  std::string budget;
  std::array<Window, 4> windows;
  std::array<slot, 4> slots{};
  std::array<double, 4> reserved{};
  size_t count = 0;
  int64_t promptTokens = 0;
  double created = 0;
  bool released = false;  // Release gave its tokens and spend back
  bool closed = false;    // the reserving hop is done; the next settlement is the last
};

struct Limiter::shard {
  mutable std::mutex mu;
  std::unordered_map<std::pair<uint64_t, uint64_t>, pending, idHash> byID;
  // Counts insertions since the last stale sweep of this shard.
  size_t sinceSweep = 0;
};

Limiter::Limiter(LimiterOptions opts)
    : store_(std::move(opts.Store)),
      metrics_(opts.Metrics ? std::move(opts.Metrics) : NullMetrics()),
      logger_(opts.Logger.With({{"component", "limits"}})),
      clock_(opts.Clock ? std::move(opts.Clock) : SteadyClock()),
      shards_(std::make_unique<std::array<shard, kShards>>()) {}

Limiter::~Limiter() = default;

// Refills the 512-byte block whenever fewer than 16 unused bytes remain, which with 16-byte ids
// happens every 32 ids. Short reads from getrandom loop until the block is full, and EINTR
// retries.
std::string NewReservationID() {
  // getrandom costs a system call; ids are drawn from a per-thread block.
  thread_local std::array<unsigned char, 512> block;
  thread_local size_t used = block.size();
  constexpr size_t kBytes = 16;
  if (used + kBytes > block.size()) {
    size_t filled = 0;
    while (filled < block.size()) {
      const ssize_t n = getrandom(block.data() + filled, block.size() - filled, 0);
      if (n > 0) {
        filled += static_cast<size_t>(n);
      } else if (n < 0 && errno != EINTR) {
        // Only a kernel without getrandom gets here; the process could not
        // have started its TLS or tracing either.
        std::abort();
      }
    }
    used = 0;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(kBytes * 2, '0');
  for (size_t i = 0; i < kBytes; ++i) {
    // Each byte gives two digits, high nibble first, so 0x3f becomes "3f".
    out[2 * i] = kHex[block[used + i] >> 4];
    out[2 * i + 1] = kHex[block[used + i] & 0x0f];
  }
  // Spent bytes are wiped so an id never lingers in memory beyond its use.
  std::fill(block.begin() + static_cast<ptrdiff_t>(used), block.begin() + static_cast<ptrdiff_t>(used + kBytes), 0);
  used += kBytes;
  return out;
}

std::string FormatReset(double seconds) {
  // Integer arithmetic only: two of these go on every admitted answer.
  if (!(seconds > 0)) return "0s";
  // Rounds up to whole milliseconds, with the epsilon keeping a product a hair above a whole
  // millisecond from rising to the next one; the result is clamped to between 1 ms and 1e15 ms.
  const double ceiled = std::ceil(seconds * 1000 - 1e-6);
  const int64_t total = ceiled < 1 ? 1 : ceiled > 1e15 ? int64_t{1000000000000000} : static_cast<int64_t>(ceiled);
  // Below one second only milliseconds show: 0.25 gives "250ms".
  if (total < 1000) return std::to_string(total) + "ms";
  const int64_t hours = total / 3600000;
  const int64_t minutes = total / 60000 % 60;
  const int64_t millis = total % 60000;
  std::string out;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Minutes appear whenever hours do, so 3600 seconds prints "1h0m0s" and 90.5 seconds prints
  // "1m30.5s".
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  out += std::to_string(millis / 1000);
  if (int64_t frac = millis % 1000; frac != 0) {
    char digits[4] = {static_cast<char>('0' + frac / 100), static_cast<char>('0' + frac / 10 % 10),
                      static_cast<char>('0' + frac % 10), 0};
    size_t len = 3;
    while (digits[len - 1] == '0') --len;
    out += '.';
    out.append(digits, len);
  }
  out += 's';
  return out;
}

std::vector<Header> Limiter::rateHeaders(const Rule& rule, const pending& p, std::span<const WindowState> states) {
  std::vector<Header> out;
  // The token headers report the per-minute counter when the rule sets
  // one, the per-day counter otherwise.
  size_t requests = p.count, tokens = p.count;
  for (size_t i = 0; i < p.count; ++i) {
    if (p.slots[i] == kRequestsPerMinute) requests = i;
    if (p.slots[i] == kTokensPerMinute || (p.slots[i] == kTokensPerDay && tokens == p.count)) tokens = i;
  }
  // Request headers appear only when the rule has a per-minute request limit; the limit shows the
  // rule's integer value.
  if (requests < p.count) {
    out.reserve(6);
    out.push_back({kLimitRequestsHeader, std::to_string(rule.RequestsPerMinute)});
    out.push_back({kRemainingRequestsHeader, wholeUnits(states[requests].Remaining)});
    out.push_back({kResetRequestsHeader, FormatReset(states[requests].ResetSeconds)});
  }
  if (tokens < p.count) {
    const int64_t limit = p.slots[tokens] == kTokensPerMinute ? rule.TokensPerMinute : rule.TokensPerDay;
    out.push_back({kLimitTokensHeader, std::to_string(limit)});
    out.push_back({kRemainingTokensHeader, wholeUnits(states[tokens].Remaining)});
    out.push_back({kResetTokensHeader, FormatReset(states[tokens].ResetSeconds)});
  }
  return out;
}

void Limiter::refuse(Decision& d, const pending& p, std::span<const WindowState> states) {
  // The counter that frees up last decides: after its retry-after every
  // counter fits again (unless other requests come first).
  size_t worst = p.count;
  for (size_t i = 0; i < p.count; ++i) {
    if (states[i].Fits) continue;
    if (worst == p.count || states[i].RetryAfterSeconds > states[worst].RetryAfterSeconds) worst = i;
  }
  if (worst == p.count) worst = 0;  // cannot happen: some counter did not fit
  const slot s = p.slots[worst];
  d.Outcome = Outcome::kRefused;
  d.Status = 429;
  d.Kind = kindOf(s);
  d.Type = LimitKindName(*d.Kind);
  d.Limit = p.windows[worst].Limit;
  d.Window = windowOf(s);
  // Rounds up to whole seconds with a floor of 1: 2.3 gives 3 and 0.2 gives 1, while 2.0000000001
  // stays 2 because of the 1e-9.
  d.RetryAfterSeconds = std::max<int64_t>(1, static_cast<int64_t>(std::ceil(states[worst].RetryAfterSeconds - 1e-9)));
  // "requested" is what this reservation asked of that counter, as in "limit 1000, requested
  // 1200".
  d.Message = "limits: rate limit reached for " + std::string(d.Type) + " per " + std::string(d.Window) + ": limit " +
              number(d.Limit) + ", requested " + number(p.reserved[worst]) + "; retry after " +
              std::to_string(d.RetryAfterSeconds) + "s";
}

void Limiter::storeFailed(std::string_view operation, const Error& err) {
  metrics_->StoreFailed(operation, Is(err, ErrStoreTimeout()) ? "timeout" : "error");
  const double now = clock_();
  double last = lastWarn_.load(std::memory_order_relaxed);
  if (now - last < kWarnEvery) return;
  // The first call always logs because lastWarn_ starts far in the past. When several threads see
  // the interval expired, the compare-exchange lets only one of them log.
  if (!lastWarn_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  logger_.Warn("limits store call failed; each rule's OnStoreError decides until it answers again",
               {{"operation", operation}, {"error", err}});
}

Decision Limiter::Reserve(const std::shared_ptr<const Config>& config, const identity::TenantContext& who,
                          const RequestFacts& facts) {
  Decision d;
  // With no config, no rule or an unlimited rule, the request is admitted with no id and no
  // headers, so there is nothing to settle later.
  if (!config) return d;
  const Rule* rule = config->Select(who);
  if (rule == nullptr || rule->Unlimited()) return d;

  // A 1000-byte prompt gives 250 prompt tokens; with max_tokens 500 both token counters are
  // charged 750, priced at the requested model's reservation price.
  const int64_t prompt = PromptTokensOf(facts.PromptBytes);
  const int64_t completion = CompletionAllowance(facts, *rule);
  const double tokens = static_cast<double>(prompt + completion);
  const double spend = SpendOf(config->ReservationPrice(facts.Model), prompt, completion);

  pending p;
  p.config = config;
  p.model = facts.Model;
  p.tenant = tenantLabel(who);
  p.promptTokens = prompt;
  p.budget = Config::BudgetKey(*rule, who);
  // A limit that is zero, negative or NaN adds no counter, so the slots keep their enum order with
  // gaps closed.
  auto add = [&](slot s, double limit, double window, double amount) {
    if (!(limit > 0)) return;
    p.windows[p.count] = Window{limit, window};
    p.slots[p.count] = s;
    p.reserved[p.count] = amount;
    ++p.count;
  };
  add(kRequestsPerMinute, static_cast<double>(rule->RequestsPerMinute), kMinute, 1);
  add(kTokensPerMinute, static_cast<double>(rule->TokensPerMinute), kMinute, tokens);
  add(kTokensPerDay, static_cast<double>(rule->TokensPerDay), kDay, tokens);
  add(kSpendPerDay, rule->SpendPerDay, kDay, spend);

  std::array<CounterCharge, 4> charges;
  for (size_t i = 0; i < p.count; ++i) charges[i] = CounterCharge{p.slots[i], p.windows[i], p.reserved[i]};
  std::array<WindowState, 4> states;
  // The store sees only the first count charges and fills the matching states.
  Result<bool> fits = store_->Reserve(p.budget, std::span(charges.data(), p.count), std::span(states.data(), p.count));

  if (!fits.ok()) {
    storeFailed("reserve", fits.error());
    if (rule->OnStoreError == StoreErrorPolicy::kDeny) {
      metrics_->Decided(p.tenant, "unavailable", "none");
      d.Outcome = Outcome::kUnavailable;
      d.Status = 503;
      d.Type = kUnavailableType;
      d.RetryAfterSeconds = 1;
      d.Message = "limits: the limits store is unavailable; retry after 1s";
      return d;
    }
    // Admitted unchecked: nothing was charged, so settlement charges the
    // whole exchange, and a store that answers again counts it.
    metrics_->Decided(p.tenant, "unchecked", "none");
    p.reserved.fill(0);
  } else {
    // Headers are built from the store's states and go on refusals as well as on admissions.
    d.Headers = rateHeaders(*rule, p, std::span<const WindowState>(states.data(), p.count));
    if (!*fits) {
      refuse(d, p, std::span<const WindowState>(states.data(), p.count));
      metrics_->Decided(p.tenant, "refused", LimitKindName(*d.Kind));
      return d;
    }
    metrics_->Decided(p.tenant, "admitted", "none");
  }
  // An id is minted only on admission, whether checked or unchecked, so refusals and 503 answers
  // leave no pending entry.
  d.ReservationID = NewReservationID();
  p.created = clock_();
  // parseID accepts every id NewReservationID makes, so the optional always holds a key here.
  const std::pair<uint64_t, uint64_t> key = *parseID(d.ReservationID);
  shard& s = (*shards_)[key.first % kShards];
  std::lock_guard lock(s.mu);
  // On every 1024th insertion into this shard, entries created more than an hour before this one
  // are dropped; their charges stay in the store.
  if (++s.sinceSweep >= kSweepEvery) {
    s.sinceSweep = 0;
    std::erase_if(s.byID, [&](const auto& entry) { return p.created - entry.second.created > kStaleAfter; });
  }
  s.byID.emplace(key, std::move(p));
  return d;
}

// Removes the entry under its shard's lock and hands it over, so of two concurrent Settles of one
// id only one finds it.
std::optional<Limiter::pending> Limiter::take(std::string_view id) {
  const std::optional<std::pair<uint64_t, uint64_t>> key = parseID(id);
  if (!key) return std::nullopt;
  shard& s = (*shards_)[key->first % kShards];
  std::lock_guard lock(s.mu);
  auto it = s.byID.find(*key);
  if (it == s.byID.end()) return std::nullopt;
  std::optional<pending> out(std::move(it->second));
  s.byID.erase(it);
  return out;
}

Settled Limiter::Settle(std::string_view id, const Usage& usage) {
  Settled out;
  // An empty id is what Reserve returns when nothing was reserved.
  if (id.empty()) return out;
  std::optional<pending> p = take(id);
  if (!p) return out;
  out.Applied = true;

  switch (usage.Kind) {
    case UsageKind::kReported:
      // Negative reported counts are clamped to 0.
      out.PromptTokens = std::max<int64_t>(usage.PromptTokens, 0);
      out.CompletionTokens = std::max<int64_t>(usage.CompletionTokens, 0);
      break;
    case UsageKind::kNone:
      break;
    case UsageKind::kEstimated:
      out.Estimated = true;
      // The reservation's prompt estimate is reused, and streamed bytes count four per token: 2000
      // streamed bytes charge 500 completion tokens.
      out.PromptTokens = p->promptTokens;
      out.CompletionTokens = PromptTokensOf(usage.StreamedTextBytes);
      metrics_->EstimatedCharge(p->tenant, out.PromptTokens + out.CompletionTokens);
      break;
  }
  // Settlement prices the model actually sent; a model without a price adds
  // nothing.
  const std::string_view served = usage.ServedModel.empty() ? std::string_view(p->model) : usage.ServedModel;
  if (const Price* price = p->config->PriceOf(served); price != nullptr) {
    out.Spend = SpendOf(*price, out.PromptTokens, out.CompletionTokens);
  }

  std::array<CounterCharge, 4> corrections;
  size_t n = 0;
  const double tokens = static_cast<double>(out.PromptTokens + out.CompletionTokens);
  for (size_t i = 0; i < p->count; ++i) {
    // A request that reached the provider counts, whatever it cost.
    double actual = 1;
    if (p->slots[i] == kTokensPerMinute || p->slots[i] == kTokensPerDay) actual = tokens;
    if (p->slots[i] == kSpendPerDay) actual = out.Spend;
    // Each counter moves by actual minus reserved: reserving 750 tokens and then reporting 300 +
    // 200 sends -250, and a counter that is unchanged is not sent. After Release, or an unchecked
    // admission, reserved tokens and spend are 0, so the full usage is charged.
    const double delta = actual - p->reserved[i];
    if (delta != 0) corrections[n++] = CounterCharge{p->slots[i], p->windows[i], delta};
  }
  applyCorrections(p->budget, std::span<const CounterCharge>(corrections.data(), n));
  return out;
}

// A failure is only counted and logged; the counters keep whatever the store holds.
void Limiter::applyCorrections(const std::string& budget, std::span<const CounterCharge> corrections) {
  if (corrections.empty()) return;
  if (Status st = store_->Settle(budget, corrections); !st.ok()) storeFailed("settle", st.error());
}

// Storing the new amounts in reserved makes a later Settle correct from the released state. A
// second Release finds every delta at 0 and sends nothing.
std::array<CounterCharge, kMaxCounters> Limiter::releaseCorrections(pending& p, size_t& n) {
  std::array<CounterCharge, kMaxCounters> corrections;
  n = 0;
  for (size_t i = 0; i < p.count; ++i) {
    // The request keeps its count; tokens and spend go back.
    const double actual = p.slots[i] == kRequestsPerMinute ? 1 : 0;
    const double delta = actual - p.reserved[i];
    if (delta != 0) corrections[n++] = CounterCharge{p.slots[i], p.windows[i], delta};
    p.reserved[i] = actual;
  }
  p.released = true;
  return corrections;
}

bool Limiter::Release(std::string_view id) {
  const std::optional<std::pair<uint64_t, uint64_t>> key = parseID(id);
  if (!key) return false;
  std::array<CounterCharge, kMaxCounters> corrections;
  size_t n = 0;
  std::string budget;
  {
    shard& s = (*shards_)[key->first % kShards];
    std::lock_guard lock(s.mu);
    auto it = s.byID.find(*key);
    if (it == s.byID.end()) return false;
    // The entry stays for a later Settle unless Close has already marked it.
    corrections = releaseCorrections(it->second, n);
    budget = it->second.budget;
    // After Close nothing else will come for it.
    if (it->second.closed) s.byID.erase(it);
  }
  // The store is called outside the shard's lock: it may take its deadline.
  applyCorrections(budget, std::span<const CounterCharge>(corrections.data(), n));
  return true;
}

// True only while the entry is still pending and Release has run; a Settle removes the entry, so
// afterwards this is false.
bool Limiter::Released(std::string_view id) const {
  const std::optional<std::pair<uint64_t, uint64_t>> key = parseID(id);
  if (!key) return false;
  const shard& s = (*shards_)[key->first % kShards];
  std::lock_guard lock(s.mu);
  auto it = s.byID.find(*key);
  return it != s.byID.end() && it->second.released;
}

void Limiter::Close(std::string_view id, bool answered) {
  const std::optional<std::pair<uint64_t, uint64_t>> key = parseID(id);
  if (!key) return;
  std::array<CounterCharge, kMaxCounters> corrections;
  size_t n = 0;
  std::string budget;
  {
    shard& s = (*shards_)[key->first % kShards];
    std::lock_guard lock(s.mu);
    auto it = s.byID.find(*key);
    if (it == s.byID.end()) return;
    pending& p = it->second;
    // The client left before any release, so the entry is only marked: the running attempt's
    // Release removes it, and its Settle removes it as always.
    if (!p.released && !answered) {
      p.closed = true;
      return;
    }
    // An answered exchange that was never released never reached a provider, so its tokens and
    // spend go back; an entry already released is simply forgotten.
    if (!p.released) {
      corrections = releaseCorrections(p, n);
      budget = p.budget;
    }
    s.byID.erase(it);
  }
  // When nothing was released n is 0, so applyCorrections returns at once and the empty budget is
  // never used.
  applyCorrections(budget, std::span<const CounterCharge>(corrections.data(), n));
}

// Shards are locked one at a time, so under concurrent use the total may mix different moments.
size_t Limiter::Pending() const {
  size_t n = 0;
  for (const shard& s : *shards_) {
    std::lock_guard lock(s.mu);
    n += s.byID.size();
  }
  return n;
}

}  // namespace gw::limits
