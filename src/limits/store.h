#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "limits/config.h"
#include "limits/metrics.h"
#include "log/logger.h"

namespace gw::limits {

// What is in force at one instant: the three always change together.
struct Active {
  std::shared_ptr<const Config> Limits;  // null: no limits
  std::string Version;                   // empty before the first activation
  std::string Rejected;                  // empty when nothing was refused since
};

// Store activates the limits text Envoy's listener metadata carries beside
// the PII policy. Every downstream stream hands it the text in force; the
// store decodes a text only when it changes, recognising texts it already
// activated or already refused by their version (the lower-case hex
// SHA-256 of the exact text). A text that fails to decode is logged once
// and never replaces the limits in force.
//
// Store is a handle: copies share one store, and a default-constructed
// Store is absent (Apply returns null and does nothing). Safe for
// concurrent use.
class Store {
 public:
  Store() = default;

  // Brings `text` into force unless it already is, or was refused last
  // time, and returns the limits in force afterwards (null: none). An empty
  // text means no limits. Never fails. The common call, the same text
  // again, is a byte comparison under the lock.
  std::shared_ptr<const Config> Apply(std::string_view text) const;

  Active Current() const;

  explicit operator bool() const { return state_ != nullptr; }

 private:
  struct State;
  friend Store NewStore(log::Logger logger, std::shared_ptr<const Metrics> metrics);
  explicit Store(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

// A store with no limits in force, recording its reloads and activations
// in `metrics` (null: nowhere), which it keeps for its life. The store
// binds component "limits" to `logger`.
Store NewStore(log::Logger logger, std::shared_ptr<const Metrics> metrics = nullptr);

// The lower-case hex SHA-256 of `text`: 64 characters (empty only if the
// crypto library fails).
std::string LimitsVersion(std::string_view text);

}  // namespace gw::limits
