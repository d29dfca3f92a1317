#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

namespace gw::limits {

// The measurements the limits component takes. The process binds them to
// the gateway's metric catalogue; until then NullMetrics() records nothing.
// Implementations must be safe for concurrent use and cheap: Decided runs
// on every admitted request. `tenant` is the gateway's tenant label
// ("partition/namespace"); no other caller identity is ever passed, so the
// series stay bounded by tenants.
class Metrics {
 public:
  virtual ~Metrics() = default;

  // One admission decision. `outcome`: "admitted", "refused" (a limit did
  // not fit), "unavailable" (the store failed and the rule denies),
  // "unchecked" (the store failed and the rule allows). `kind`: the refused
  // limit ("requests", "tokens", "spend"), else "none".
  virtual void Decided(std::string_view tenant, std::string_view outcome, std::string_view kind) const = 0;

  // A failed or late store call. `operation`: "reserve" or "settle";
  // `reason`: "timeout" or "error".
  virtual void StoreFailed(std::string_view operation, std::string_view reason) const = 0;

  // An exchange charged by estimate because no usage arrived.
  virtual void EstimatedCharge(std::string_view tenant, int64_t tokens) const = 0;

  // A limits text was decoded and activated ("success") or refused
  // ("failure").
  virtual void Reloaded(std::string_view outcome) const = 0;

  // Limits with `version` are in force, `elapsed` after the text arrived.
  virtual void Activated(std::string_view version, std::chrono::nanoseconds elapsed) const = 0;
};

// A Metrics that records nothing.
const std::shared_ptr<const Metrics>& NullMetrics();

}  // namespace gw::limits
