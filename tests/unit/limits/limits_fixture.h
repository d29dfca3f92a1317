/*
 * Test doubles for the limiter. FakeClock keeps time in an atomic double that the test advances by
 * hand, and Fn gives the limiter and store a Clock that reads it. RecordingMetrics turns each
 * measurement into a line of text under a mutex, so several threads can record at once and tests
 * can match exact strings. SwitchableStore forwards Reserve and Settle to a wrapped CounterStore
 * unless down is set.
 */
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "limits/counter_store.h"
#include "limits/metrics.h"

namespace gw::limits::testing {

// A clock the test moves by hand.
class FakeClock {
 public:
  explicit FakeClock(double start = 1000) : now_(start) {}
  void Advance(double seconds) { now_.store(now_.load() + seconds); }
  double Now() const { return now_.load(); }
  Clock Fn() {
    // The returned Clock keeps this pointer, so the FakeClock must outlive whatever holds it.
    return [this] { return now_.load(); };
  }

 private:
  std::atomic<double> now_;
};

// Records every measurement as text, in order.
class RecordingMetrics final : public Metrics {
 public:
  void Decided(std::string_view tenant, std::string_view outcome, std::string_view kind) const override {
    add("decided " + std::string(tenant) + " " + std::string(outcome) + " " + std::string(kind));
  }
  void StoreFailed(std::string_view operation, std::string_view reason) const override {
    add("store_failed " + std::string(operation) + " " + std::string(reason));
  }
  void EstimatedCharge(std::string_view tenant, int64_t tokens) const override {
    add("estimated " + std::string(tenant) + " " + std::to_string(tokens));
  }
  void Reloaded(std::string_view outcome) const override { add("reloaded " + std::string(outcome)); }
  // The duration is dropped, so the event text does not vary with timing.
  void Activated(std::string_view version, std::chrono::nanoseconds) const override {
    add("activated " + std::string(version));
  }

  std::vector<std::string> Events() const {
    std::lock_guard lock(mu_);
    // Returns a copy taken under the lock, so the caller can read while others keep recording.
    return events_;
  }

 private:
  void add(std::string e) const {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  mutable std::mutex mu_;
  // Mutable because every recording method is a const override.
  mutable std::vector<std::string> events_;
};

// A store that fails every call while `down` is set and otherwise passes
// calls to the one it wraps.
class SwitchableStore final : public CounterStore {
 public:
  explicit SwitchableStore(std::shared_ptr<CounterStore> inner) : inner_(std::move(inner)) {}
  std::atomic<bool> down{false};
  // Counts every Settle call, including those that fail while down.
  std::atomic<int> settles{0};

  Result<bool> Reserve(std::string_view budget, std::span<const CounterCharge> charges,
                       std::span<WindowState> states) override {
    // A Reserve failure comes back as a timeout and a Settle failure as a plain error; the
    // limiter's metrics name them "timeout" and "error".
    if (down) return ErrStoreTimeout();
    return inner_->Reserve(budget, charges, states);
  }
  Status Settle(std::string_view budget, std::span<const CounterCharge> corrections) override {
    ++settles;
    if (down) return Error("limits: test store is down");
    return inner_->Settle(budget, corrections);
  }

 private:
  std::shared_ptr<CounterStore> inner_;
};

}  // namespace gw::limits::testing
