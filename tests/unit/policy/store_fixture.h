/*
 * Builds a policy store over the real PII engine factory, wrapping its compile and install
 * callbacks so tests can count compiles and list installed engines, both guarded by one mutex. The
 * store's log lines land in a capture sink and its measurements in RecordingMetrics, which keeps
 * each reload as "kind/outcome" and each activation's kind and version behind its own mutex.
 * Readers get copies taken under the lock, and the message constants are what tests pass to
 * Logged.
 */
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/logger.h"
#include "pipeline/pii.h"
#include "policy/store.h"
#include "support/capture_sink.h"

namespace gw::policy::testing {

// Records the store's measurements.
class RecordingMetrics final : public StoreMetrics {
 public:
  struct Activation {
    std::string kind;
    std::string version;
  };

  // The vectors are mutable so these const overrides can still record; the lock orders recordings
  // from concurrent store calls.
  void ConfigReloaded(std::string_view kind, std::string_view outcome) const override {
    std::lock_guard lock(mu_);
    reloads_.push_back(std::string(kind) + "/" + std::string(outcome));
  }
  void PolicyActivated(std::string_view kind, std::string_view version, std::chrono::nanoseconds) const override {
    std::lock_guard lock(mu_);
    activations_.push_back(Activation{std::string(kind), std::string(version)});
  }

  // Returns a copy made under the lock, so a test can inspect it while the store keeps recording.
  std::vector<std::string> Reloads() const {
    std::lock_guard lock(mu_);
    return reloads_;
  }
  std::vector<Activation> Activations() const {
    std::lock_guard lock(mu_);
    return activations_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::string> reloads_;
  mutable std::vector<Activation> activations_;
};

// A store over the real engine factory that counts compiles and records
// every installed engine.
struct StoreFixture {
  StoreFixture() {
    store = NewStore(
        log::Logger(sink, log::kDebug),
        [this](const std::optional<pipeline::PIIConfig>& cfg) {
          std::lock_guard lock(mu);
          // Counted before the factory runs, so a config that fails to compile still adds one.
          ++compiles;
          return pipeline::NewPIIEngine(cfg);
        },
        [this](std::shared_ptr<const pipeline::PIIEngine> engine) {
          std::lock_guard lock(mu);
          installed.push_back(std::move(engine));
        },
        metrics);
  }

  int Compiles() const {
    std::lock_guard lock(mu);
    return compiles;
  }
  std::vector<std::shared_ptr<const pipeline::PIIEngine>> Installed() const {
    std::lock_guard lock(mu);
    return installed;
  }
  size_t Logged(std::string_view msg) const { return sink->WithMessage(msg).size(); }

  std::shared_ptr<gw::testing::CaptureSink> sink = std::make_shared<gw::testing::CaptureSink>();
  std::shared_ptr<RecordingMetrics> metrics = std::make_shared<RecordingMetrics>();
  mutable std::mutex mu;
  int compiles = 0;
  std::vector<std::shared_ptr<const pipeline::PIIEngine>> installed;
  // Declared last, so it is destroyed first, while the sink, metrics, mutex and vectors its
  // callbacks use still exist.
  Store store;
};

inline constexpr std::string_view kApplied = "PII policy applied";
inline constexpr std::string_view kCleared = "PII policy cleared";
inline constexpr std::string_view kDecodeFailed =
    "failed to decode the PII policy Ostrel forwarded; keeping the policy already in force";
inline constexpr std::string_view kApplyFailed =
    "failed to apply the PII policy Ostrel forwarded; keeping the policy already in force";
inline constexpr std::string_view kFlagChanged = "body-model routing flag changed";

}  // namespace gw::policy::testing
