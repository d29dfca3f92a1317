/*
 * Adapts the metering sink interface to the gateway metrics. NewMeter wraps a Metrics value in a
 * private meter, and each MeterRecord call turns one metering record into a TokenUsage and hands
 * it, with the caller's context, to TokensUsed.
 */
#include "telemetry/usage_meter.h"

#include <utility>

namespace gw::telemetry {
namespace {

class meter final : public metering::Meter {
 public:
  explicit meter(Metrics metrics) : metrics_(std::move(metrics)) {}

  // Copies only the prompt and completion counts and the labels.
  void MeterRecord(const Context& ctx, const metering::Record& record) override {
    metrics_.TokensUsed(ctx, TokenUsage{
                                 .PromptTokens = record.Usage.PromptTokens,
                                 .CompletionTokens = record.Usage.CompletionTokens,
                                 .Operation = record.Operation,
                                 .Provider = record.Provider,
                                 .RequestedModel = record.RequestedModel,
                                 .ServedModel = record.ServedModel,
                                 .Tenant = record.Tenant,
                             });
  }

 private:
  const Metrics metrics_;
};

}  // namespace

std::shared_ptr<metering::Meter> NewMeter(Metrics metrics) { return std::make_shared<meter>(std::move(metrics)); }

}  // namespace gw::telemetry
