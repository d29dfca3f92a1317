#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "errors/error.h"
#include "log/logger.h"
#include "pipeline/pii.h"
#include "telemetry/metrics.h"

namespace gw::policy {

// Builds an engine from a decoded policy (absent: no policy). The process
// uses pipeline::NewPIIEngine.
using CompilePIIFunc =
    std::function<Result<std::shared_ptr<const pipeline::PIIEngine>>(const std::optional<pipeline::PIIConfig>&)>;

// Makes an engine (null included) current for the whole gateway. Called
// while streams may be reading the engine in force, so it must publish it
// atomically. The process uses the request processor's SetPIIEngine.
using InstallPIIFunc = std::function<void(std::shared_ptr<const pipeline::PIIEngine>)>;

// The measurements the store takes. Implementations must be safe for
// concurrent use; the store calls them under its own lock.
class StoreMetrics {
 public:
  virtual ~StoreMetrics() = default;
  virtual void ConfigReloaded(std::string_view kind, std::string_view outcome) const = 0;
  virtual void PolicyActivated(std::string_view kind, std::string_view version,
                               std::chrono::nanoseconds elapsed) const = 0;
};

// The gateway metrics as StoreMetrics. An absent Metrics records nothing.
std::shared_ptr<const StoreMetrics> StoreMetricsOf(telemetry::Metrics metrics);

// What is in force at one instant: the three always change together.
struct Active {
  std::shared_ptr<const pipeline::PIIEngine> Engine;  // null: no PII processing
  std::string Version;                                // empty before the first activation
  std::string Rejected;                               // empty when nothing was refused since
};

// Store activates the PII policy Envoy's listener metadata carries. Every
// downstream stream hands it the policy text in force; the store compiles
// and installs a text only when it changes, recognising texts it already
// activated or already refused by their version (the lower-case hex
// SHA-256 of the exact text). A text that fails to decode or compile is
// logged once and never replaces the policy in force.
//
// Store is a handle: copies share one store, and a default-constructed
// Store is absent (Apply returns null and does nothing). Safe for
// concurrent use.
class Store {
 public:
  Store() = default;

  // Brings `text` into force unless it already is, or was refused last
  // time, and returns the engine in force afterwards (null: none). A change
  // of `bodyModelRouting` is logged on its own. An empty text means no
  // policy. Never fails: a bad policy is logged, counted and ignored. The
  // common call, the text in force (or the one last refused) again, is a
  // byte comparison under the lock: no digest and no allocation.
  std::shared_ptr<const pipeline::PIIEngine> Apply(std::string_view text, bool bodyModelRouting) const;

  // The engine, version and rejection memo in force (all empty when absent).
  Active Current() const;

  explicit operator bool() const { return state_ != nullptr; }

 private:
  struct State;
  friend Store NewStore(log::Logger logger, CompilePIIFunc compile, InstallPIIFunc install,
                        std::shared_ptr<const StoreMetrics> metrics);
  explicit Store(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

// A store with no policy in force. `logger` is the process logger (the
// store binds component "policy"); `compile` is required, `install` may be
// empty; `metrics` (null: nothing is recorded) is fixed for the store's
// life.
Store NewStore(log::Logger logger, CompilePIIFunc compile, InstallPIIFunc install,
               std::shared_ptr<const StoreMetrics> metrics = nullptr);

// The lower-case hex SHA-256 of `text`: 64 characters.
std::string PolicyVersion(std::string_view text);

// Reads a policy text into a configuration: empty text is no policy;
// otherwise a JSON object whose members Scope, DefaultAction,
// StreamHoldbackBytes, Mask {Char, KeepLast} and Detectors [{Name, Regex,
// Action}] are matched exactly, then without regard to case. Values are
// copied unchecked (the compile step validates them). Fails with
// "invalid PII policy JSON: <cause>".
Result<std::optional<pipeline::PIIConfig>> DecodePII(std::string_view text);

}  // namespace gw::policy
