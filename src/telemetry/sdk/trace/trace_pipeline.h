#pragma once

// The tracing core behind an enabled tracer: the pipeline that starts
// spans (sampling them) and the state of a started span, which hands its
// data to the span processor when it ends.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "telemetry/sdk/trace/sampler.h"
#include "telemetry/sdk/trace/span_context.h"
#include "telemetry/sdk/trace/span_data.h"

namespace gw::telemetry::internal {

// A sampled span. Operations lock a short mutex, so copies of one Span may
// be used from several threads; after End every operation is ignored.
class SpanState {
 public:
  SpanState(std::shared_ptr<SpanProcessor> processor, SpanData data);

  const SpanContext& context() const { return context_; }

  // Runs `mutate` on the span's data unless the span has ended.
  template <typename F>
  void Update(F&& mutate) {
    std::lock_guard lock(mu_);
    if (!ended_) mutate(data_);
  }
  bool Recording() const;
  // Ends the span at now and hands it to the processor; only the first call
  // does anything.
  void End();
  // The span's start on the wall clock, for tests and exporters of events.
  uint64_t start_unix_nano() const { return startUnixNano_; }

 private:
  const std::shared_ptr<SpanProcessor> processor_;
  const SpanContext context_;
  const uint64_t startUnixNano_;
  const std::chrono::steady_clock::time_point startSteady_;
  mutable std::mutex mu_;
  bool ended_ = false;
  SpanData data_;
};

// A span as the pipeline starts it: its state when sampled (null when not)
// and its identity either way.
struct StartedSpan {
  std::shared_ptr<SpanState> State;
  SpanContext Context;
};

// What every copy of an enabled tracer shares: the sampler and the span
// processor that receives sampled spans when they end.
class TracePipeline {
 public:
  TracePipeline(Sampler sampler, std::shared_ptr<SpanProcessor> processor)
      : sampler_(sampler), processor_(std::move(processor)) {}

  // Starts a span as a child of `parent` (a new root when `parent` is
  // invalid). An unsampled span comes back without state: it carries its
  // span context (not-sampled flag) and records nothing.
  StartedSpan Start(const SpanContext& parent, std::string_view name, SpanKind kind,
                    std::optional<SpanLink> link) const;

 private:
  Sampler sampler_;
  std::shared_ptr<SpanProcessor> processor_;
};

}  // namespace gw::telemetry::internal
