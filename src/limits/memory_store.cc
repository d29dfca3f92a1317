/*
 * Keeps each budget's counter values in process memory, split by budget-name hash across 32
 * shards, each a mutex and a map. Reserve reads the held values under the shard lock, offers every
 * charge, and writes the new values only when every charge fits; Settle applies its corrections
 * unconditionally. Both read time from the injected clock while holding the lock and hand the
 * result to store, which forgets budgets whose values have all passed.
 */
#include <array>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "limits/counter_store.h"

namespace gw::limits {

namespace {

struct budgetHash {
  using is_transparent = void;
  // is_transparent together with std::equal_to<> lets find take a string_view without building a
  // std::string; shardOf uses the same hash.
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The counters of one budget; 0 is a counter never charged.
using tats = std::array<double, kMaxCounters>;

class memoryStore final : public CounterStore {
 public:
  explicit memoryStore(Clock clock) : clock_(std::move(clock)) {}

  Result<bool> Reserve(std::string_view budget, std::span<const CounterCharge> charges,
                       std::span<WindowState> states) override {
    if (Status st = check(charges); !st.ok()) return st.error();
    if (states.size() < charges.size()) return Error("limits: fewer states than charges");
    shard& s = shardOf(budget);
    std::lock_guard lock(s.mu);
    const double now = clock_();
    auto it = s.budgets.find(budget);
    // A copy, so a refusal leaves the map untouched.
    const tats held = it == s.budgets.end() ? tats{} : it->second;
    bool fits = true;
    for (size_t i = 0; i < charges.size(); ++i) {
      const CounterCharge& c = charges[i];
      states[i] = OfferCharge(c.Window, held[c.Counter], now, c.Amount);
      fits = fits && states[i].Fits;
    }
    if (!fits) {
      // Nothing is charged: the counters that would have fitted report
      // what they hold now, not what they would have held.
      for (size_t i = 0; i < charges.size(); ++i) {
        if (states[i].Fits) states[i] = Peek(charges[i].Window, held[charges[i].Counter], now);
      }
      return false;
    }
    // Every charge fitted: commit each counter's new Tat, leaving counters not named in the call
    // as they were.
    tats next = held;
    for (size_t i = 0; i < charges.size(); ++i) next[charges[i].Counter] = states[i].Tat;
    store(s, it, budget, next, now);
    return true;
  }

  Status Settle(std::string_view budget, std::span<const CounterCharge> corrections) override {
    if (Status st = check(corrections); !st.ok()) return st;
    shard& s = shardOf(budget);
    std::lock_guard lock(s.mu);
    const double now = clock_();
    auto it = s.budgets.find(budget);
    tats next = it == s.budgets.end() ? tats{} : it->second;
    for (const CounterCharge& c : corrections) next[c.Counter] = AdjustCharge(c.Window, next[c.Counter], now, c.Amount);
    store(s, it, budget, next, now);
    return {};
  }

 private:
  static constexpr size_t kShards = 32;
  static constexpr size_t kSweepEvery = 4096;

  struct shard {
    std::mutex mu;
    std::unordered_map<std::string, tats, budgetHash, std::equal_to<>> budgets;
    size_t sinceSweep = 0;
  };
  using iterator = std::unordered_map<std::string, tats, budgetHash, std::equal_to<>>::iterator;

  static Status check(std::span<const CounterCharge> charges) {
    if (charges.size() > kMaxCounters) return Error("limits: too many counters in one call");
    for (const CounterCharge& c : charges) {
      if (c.Counter >= kMaxCounters) return Error("limits: no such counter");
    }
    return {};
  }

  // The same hash as the map, so a budget always lands in one shard under one lock.
  shard& shardOf(std::string_view budget) { return shards_[budgetHash{}(budget) % kShards]; }

  // A value at or before now holds nothing; a zero value, as in a never-charged counter, counts as
  // drained whenever now is non-negative.
  static bool drained(const tats& t, double now) {
    for (double v : t) {
      if (v > now) return false;
    }
    return true;
  }

  // Keeps `next` for the budget, or forgets a budget that holds nothing.
  static void store(shard& s, iterator it, std::string_view budget, const tats& next, double now) {
    if (drained(next, now)) {
      if (it != s.budgets.end()) s.budgets.erase(it);
      return;
    }
    if (it != s.budgets.end()) {
      it->second = next;
      return;
    }
    s.budgets.emplace(std::string(budget), next);
    // Only inserts count toward the sweep, because updates erase their own budget when it drains;
    // budgets never touched again stay until the sweep, e.g. after 4096 new budgets in a shard,
    // every drained entry there is erased in one pass under the lock.
    if (++s.sinceSweep >= kSweepEvery) {
      s.sinceSweep = 0;
      std::erase_if(s.budgets, [now](const auto& entry) { return drained(entry.second, now); });
    }
  }

  Clock clock_;
  std::array<shard, kShards> shards_;
};

}  // namespace

// Seconds since the steady clock's epoch as a double, so the time never goes backward when the
// wall clock is set.
Clock SteadyClock() {
  return [] {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
  };
}

std::shared_ptr<CounterStore> NewMemoryStore(Clock clock) { return std::make_shared<memoryStore>(std::move(clock)); }

const Error& ErrStoreTimeout() {
  // Allocated once and never deleted, so every call returns the same object, which stays valid
  // even during static destruction.
  static const Error* err = new Error("limits: counter store deadline exceeded");
  return *err;
}

}  // namespace gw::limits
