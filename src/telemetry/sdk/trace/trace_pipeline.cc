#include "telemetry/sdk/trace/trace_pipeline.h"

#include <string>
#include <utility>

#include "telemetry/sdk/trace/trace_ids.h"

namespace gw::telemetry::internal {

SpanState::SpanState(std::shared_ptr<SpanProcessor> processor, SpanData data)
    : processor_(std::move(processor)),
      context_(data.context),
      startUnixNano_(data.start_unix_nano),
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
    data_.end_unix_nano =
        startUnixNano_ + static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
    done = std::move(data_);
  }
  if (processor_) processor_->OnEnd(std::move(done));
}

StartedSpan TracePipeline::Start(const SpanContext& parent, std::string_view name, SpanKind kind,
                                 std::optional<SpanLink> link) const {
  SpanContext sc;
  if (parent.IsValid()) {
    sc.trace_id = parent.trace_id;
    sc.trace_state = parent.trace_state;
  } else {
    sc.trace_id = NewTraceID();
  }
  sc.span_id = NewSpanID();
  if (!sampler_.ShouldSample(parent, sc.trace_id)) return StartedSpan{nullptr, std::move(sc)};
  sc.flags = 0x01;
  SpanData data;
  data.context = sc;
  if (parent.IsValid()) {
    data.parent_span_id = parent.span_id;
    data.parent_remote = parent.remote;
  }
  data.name = std::string(name);
  data.kind = kind;
  data.start_unix_nano = UnixNano(std::chrono::system_clock::now());
  if (link) data.links.push_back(std::move(*link));
  return StartedSpan{std::make_shared<SpanState>(processor_, std::move(data)), std::move(sc)};
}

}  // namespace gw::telemetry::internal
