/*
 * Starts and ends spans. Start picks the ids, asks the sampler, and gives only sampled spans a
 * SpanState. End stamps the end time once and passes the data to the shared processor.
 */
#include "telemetry/sdk/trace/trace_pipeline.h"

#include <string>
#include <utility>

#include "telemetry/sdk/trace/trace_ids.h"

namespace gw::telemetry::internal {

SpanState::SpanState(std::shared_ptr<SpanProcessor> processor, SpanData data)
    : processor_(std::move(processor)),
      context_(data.Context),
      startUnixNano_(data.StartUnixNano),
      startSteady_(std::chrono::steady_clock::now()),
      data_(std::move(data)) {}

bool SpanState::Recording() const {
  std::lock_guard lock(mu_);
  return !ended_;
}

void SpanState::End() {
  auto elapsed = std::chrono::steady_clock::now() - startSteady_;
  SpanData done;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    // The end is the wall-clock start plus the elapsed steady time, so a wall-clock jump mid-span
    // cannot make the span end before it starts.
    data_.EndUnixNano =
        startUnixNano_ + static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
    // Moved out under the lock. OnEnd runs after unlocking, so the processor is never called with
    // mu_ held.
    done = std::move(data_);
  }
  if (processor_) processor_->OnEnd(std::move(done));
}

StartedSpan TracePipeline::Start(const SpanContext& parent, std::string_view name, SpanKind kind,
                                 std::optional<SpanLink> link) const {
  SpanContext sc;
  if (parent.IsValid()) {
    sc.TraceID = parent.TraceID;
    sc.TraceState = parent.TraceState;
  } else {
    sc.TraceID = NewTraceID();
  }
  // A fresh span id is drawn even when the span is unsampled, so the returned context still
  // identifies a child span to propagate.
  sc.SpanID = NewSpanID();
  if (!sampler_.ShouldSample(parent, sc.TraceID)) return StartedSpan{nullptr, std::move(sc)};
  sc.Flags = 0x01;
  SpanData data;
  data.Context = sc;
  if (parent.IsValid()) {
    data.ParentSpanID = parent.SpanID;
    data.ParentRemote = parent.Remote;
  }
  data.Name = std::string(name);
  data.Kind = kind;
  data.StartUnixNano = UnixNano(std::chrono::system_clock::now());
  if (link) data.Links.push_back(std::move(*link));
  return StartedSpan{std::make_shared<SpanState>(processor_, std::move(data)), std::move(sc)};
}

}  // namespace gw::telemetry::internal
