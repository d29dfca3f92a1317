#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "limits/window.h"

namespace gw::limits {

// One counter a call touches: its key, its limit and window, and the
// amount to charge (a reservation's estimate, or a settlement's
// correction, which may be negative).
struct CounterCharge {
  std::string_view Key;
  limits::Window Window;
  double Amount = 0;
};

// Where the counters live. Implementations are safe for concurrent use and
// never block longer than their deadline: a late store is a failed call.
class CounterStore {
 public:
  virtual ~CounterStore() = default;

  // Offers every charge at once, atomically: when all fit, all are applied;
  // when one does not, none is. `states` (as long as `charges`) receives
  // each counter's state; the result says whether the charges were applied.
  virtual Result<bool> Reserve(std::span<const CounterCharge> charges, std::span<WindowState> states) = 0;

  // Applies settlement corrections (AdjustCharge) to every counter.
  virtual Status Settle(std::span<const CounterCharge> corrections) = 0;
};

// Seconds on a steady clock; tests substitute their own.
using Clock = std::function<double()>;
Clock SteadyClock();

// The default store: counters in this process, in shards by budget (the
// hash tag of the key) under one mutex each, so callers of different
// budgets rarely meet. Counters that have drained are dropped as the shard
// grows.
std::shared_ptr<CounterStore> NewMemoryStore(Clock clock = SteadyClock());

// Error a store returns when a call ran out of time. Recognise it with Is().
const Error& ErrStoreTimeout();

}  // namespace gw::limits
