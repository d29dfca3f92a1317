#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "limits/counter_store.h"

namespace gw::limits {

namespace {

struct keyHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The budget part of a key ("{...}"), so every counter of one budget falls
// in one shard and a reservation locks one mutex.
std::string_view hashTag(std::string_view key) {
  const size_t open = key.find('{');
  if (open == std::string_view::npos) return key;
  const size_t close = key.find('}', open + 1);
  if (close == std::string_view::npos) return key;
  return key.substr(open + 1, close - open - 1);
}

class memoryStore final : public CounterStore {
 public:
  explicit memoryStore(Clock clock) : clock_(std::move(clock)) {}

  Result<bool> Reserve(std::span<const CounterCharge> charges, std::span<WindowState> states) override {
    if (charges.size() > kMaxCharges || states.size() < charges.size()) return tooMany();
    locks held(*this, charges);
    const double now = clock_();
    bool fits = true;
    for (size_t i = 0; i < charges.size(); ++i) {
      const CounterCharge& c = charges[i];
      states[i] = OfferCharge(c.Window, held.tat(c.Key), now, c.Amount);
      fits = fits && states[i].Fits;
    }
    if (!fits) {
      // Nothing is charged: the counters that would have fitted report
      // what they hold now, not what they would have held.
      for (size_t i = 0; i < charges.size(); ++i) {
        if (states[i].Fits) states[i] = Peek(charges[i].Window, held.tat(charges[i].Key), now);
      }
      return false;
    }
    for (size_t i = 0; i < charges.size(); ++i) held.set(charges[i].Key, states[i].Tat, now);
    return true;
  }

  Status Settle(std::span<const CounterCharge> corrections) override {
    if (corrections.size() > kMaxCharges) return tooMany();
    locks held(*this, corrections);
    const double now = clock_();
    for (const CounterCharge& c : corrections) {
      held.set(c.Key, AdjustCharge(c.Window, held.tat(c.Key), now, c.Amount), now);
    }
    return {};
  }

 private:
  static constexpr size_t kShards = 32;     // one bit each in a uint32_t
  static constexpr size_t kMaxCharges = 8;  // a reservation touches at most four counters

  static Error tooMany() { return Error("limits: too many counters in one call"); }
  static constexpr size_t kSweepEvery = 4096;

  struct shard {
    std::mutex mu;
    std::unordered_map<std::string, double, keyHash, std::equal_to<>> tats;
    size_t sinceSweep = 0;
  };

  static size_t shardOf(std::string_view key) { return keyHash{}(hashTag(key)) % kShards; }

  // Holds the mutexes of every shard the keys fall in, taken in shard
  // order so two calls never wait on each other crosswise.
  class locks {
   public:
    locks(memoryStore& store, std::span<const CounterCharge> charges) : store_(store) {
      for (const CounterCharge& c : charges) held_ |= uint32_t{1} << shardOf(c.Key);
      for (size_t i = 0; i < kShards; ++i) {
        if (held_ & (uint32_t{1} << i)) store_.shards_[i].mu.lock();
      }
    }
    ~locks() {
      for (size_t i = kShards; i > 0; --i) {
        if (held_ & (uint32_t{1} << (i - 1))) store_.shards_[i - 1].mu.unlock();
      }
    }
    locks(const locks&) = delete;
    locks& operator=(const locks&) = delete;

    double tat(std::string_view key) const {
      const shard& s = store_.shards_[shardOf(key)];
      auto it = s.tats.find(key);
      return it == s.tats.end() ? 0 : it->second;
    }

    void set(std::string_view key, double tat, double now) {
      shard& s = store_.shards_[shardOf(key)];
      if (tat <= now) {
        // Drained: the same as never charged.
        if (auto it = s.tats.find(key); it != s.tats.end()) s.tats.erase(it);
        return;
      }
      if (auto it = s.tats.find(key); it != s.tats.end()) {
        it->second = tat;
        return;
      }
      s.tats.emplace(std::string(key), tat);
      if (++s.sinceSweep >= kSweepEvery) {
        s.sinceSweep = 0;
        std::erase_if(s.tats, [now](const auto& entry) { return entry.second <= now; });
      }
    }

   private:
    memoryStore& store_;
    uint32_t held_ = 0;
  };

  Clock clock_;
  std::array<shard, kShards> shards_;
};

}  // namespace

Clock SteadyClock() {
  return [] {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
  };
}

std::shared_ptr<CounterStore> NewMemoryStore(Clock clock) { return std::make_shared<memoryStore>(std::move(clock)); }

const Error& ErrStoreTimeout() {
  static const Error* err = new Error("limits: counter store deadline exceeded");
  return *err;
}

}  // namespace gw::limits
