#pragma once

// Internal to the telemetry folder: the state behind an enabled tracer and
// a started span.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "telemetry/sampler.h"
#include "telemetry/span_data.h"
#include "telemetry/tracer.h"

namespace gw::telemetry::internal {

// What every copy of an enabled tracer shares: the sampler and the span
// processor that receives sampled spans when they end.
class TracePipeline {
 public:
  TracePipeline(Sampler sampler, std::shared_ptr<SpanProcessor> processor)
      : sampler_(sampler), processor_(std::move(processor)) {}

  // Starts a span as a child of `parent` (a new root when `parent` is
  // invalid). An unsampled span comes back without state: it carries its
  // span context (not-sampled flag) and records nothing.
  Span Start(const SpanContext& parent, std::string_view name, SpanKind kind, std::optional<SpanLink> link) const;

 private:
  Sampler sampler_;
  std::shared_ptr<SpanProcessor> processor_;
};

class TracerState {
 public:
  std::shared_ptr<const TracePipeline> pipeline;  // absent when tracing is off
  bool enabled = false;
  std::string processor;  // stamped as mesh.extproc.processor when not empty
  bool capture_content = false;
};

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
  uint64_t start_unix_nano() const { return start_unix_nano_; }

 private:
  const std::shared_ptr<SpanProcessor> processor_;
  const SpanContext context_;
  const uint64_t start_unix_nano_;
  const std::chrono::steady_clock::time_point start_steady_;
  mutable std::mutex mu_;
  bool ended_ = false;
  SpanData data_;
};

}  // namespace gw::telemetry::internal
