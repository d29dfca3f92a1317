/*
 * Turns each metering record into one token-usage measurement in the gateway metrics, tagged with
 * the caller's context: prompt and completion counts, the estimate flag, operation, provider, both
 * models and tenant. The meter keeps only its metrics handle, const once built, so records
 * measured at the same time share no mutable state here.
 */
#include "metering/metrics_meter.h"

#include <utility>

namespace gw::metering {
namespace {

class MetricsMeter final : public Meter {
 public:
  explicit MetricsMeter(telemetry::Metrics metrics) : metrics_(std::move(metrics)) {}

  void MeterRecord(const telemetry::Context& ctx, const Record& record) override {
    metrics_.TokensUsed(ctx, telemetry::TokenUsage{
                                 .PromptTokens = record.Usage.PromptTokens,
                                 .CompletionTokens = record.Usage.CompletionTokens,
                                 .Estimated = record.UsageEstimated,
                                 .Operation = record.Operation,
                                 .Provider = record.Provider,
                                 .RequestedModel = record.RequestedModel,
                                 .ServedModel = record.ServedModel,
                                 .Tenant = record.Tenant,
                             });
  }

 private:
  const telemetry::Metrics metrics_;
};

}  // namespace

std::shared_ptr<Meter> NewMetricsMeter(telemetry::Metrics metrics) {
  return std::make_shared<MetricsMeter>(std::move(metrics));
}

}  // namespace gw::metering
