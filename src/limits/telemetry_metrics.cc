/*
 * Routes the limits Metrics hooks into the gateway's telemetry catalogue. Each hook forwards its
 * arguments to one recorder on the held telemetry::Metrics, with a default-constructed Context.
 * NewTelemetryMetrics wraps a catalogue in a shared, immutable adapter.
 */
#include "limits/telemetry_metrics.h"

#include <utility>

namespace gw::limits {
namespace {

// Reloads go to the shared config-reload recorder, and this kind label tells them apart from other
// reloaded configuration.
constexpr std::string_view kKind = "limits";

class telemetryMetrics final : public Metrics {
 public:
  explicit telemetryMetrics(telemetry::Metrics metrics) : metrics_(std::move(metrics)) {}

  void Decided(std::string_view tenant, std::string_view outcome, std::string_view kind) const override {
    metrics_.LimitsDecided(telemetry::Context(), tenant, outcome, kind);
  }
  void StoreFailed(std::string_view operation, std::string_view reason) const override {
    metrics_.LimitsStoreFailed(telemetry::Context(), operation, reason);
  }
  void EstimatedCharge(std::string_view tenant, int64_t tokens) const override {
    metrics_.LimitsEstimated(telemetry::Context(), tenant, tokens);
  }
  void Reloaded(std::string_view outcome) const override {
    metrics_.ConfigReloaded(telemetry::Context(), kKind, outcome);
  }
  void Activated(std::string_view version, std::chrono::nanoseconds elapsed) const override {
    metrics_.LimitsActivated(telemetry::Context(), version, elapsed);
  }

 private:
  // A const member held by value, so the adapter keeps this catalogue for its whole life.
  const telemetry::Metrics metrics_;
};

}  // namespace

std::shared_ptr<const Metrics> NewTelemetryMetrics(telemetry::Metrics metrics) {
  return std::make_shared<telemetryMetrics>(std::move(metrics));
}

}  // namespace gw::limits
