#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "limits/window.h"

namespace gw::limits {

// The counters of one budget, by index: requests per minute, tokens per
// minute, tokens per day, spend per day. A shared store names them
// "<budget>:<name>".
inline constexpr size_t kMaxCounters = 4;
inline constexpr std::array<std::string_view, kMaxCounters> kCounterNames = {"rpm", "tpm", "tpd", "spd"};

// One counter a call touches: which counter of the budget, its limit and
// window, and the amount to charge (a reservation's estimate, or a
// settlement's correction, which may be negative).
struct CounterCharge {
  uint8_t Counter = 0;  // below kMaxCounters, each at most once per call
  limits::Window Window;
  double Amount = 0;
};

// Where the counters live. Every call touches the counters of one budget
// (Config::BudgetKey). Implementations are safe for concurrent use and
// never block longer than their deadline: a late store is a failed call.
class CounterStore {
 public:
  virtual ~CounterStore() = default;

  // Offers every charge at once, atomically: when all fit, all are applied;
  // when one does not, none is. `states` (as long as `charges`) receives
  // each counter's state; the result says whether the charges were applied.
  virtual Result<bool> Reserve(std::string_view budget, std::span<const CounterCharge> charges,
                               std::span<WindowState> states) = 0;

  // Applies settlement corrections (AdjustCharge) to the budget's counters.
  virtual Status Settle(std::string_view budget, std::span<const CounterCharge> corrections) = 0;
};

// Seconds on a steady clock; tests substitute their own.
using Clock = std::function<double()>;
Clock SteadyClock();

// The default store: counters in this process, the counters of a budget
// together, budgets in shards under one mutex each, so callers of
// different budgets rarely meet. Budgets whose counters have all drained
// are dropped as a shard grows.
std::shared_ptr<CounterStore> NewMemoryStore(Clock clock = SteadyClock());

// Error a store returns when a call ran out of time. Recognise it with Is().
const Error& ErrStoreTimeout();

}  // namespace gw::limits
