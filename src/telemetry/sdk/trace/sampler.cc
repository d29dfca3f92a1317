/*
 * Decides whether a span records: a valid parent decides for its children, and a trace-ID
 * threshold decides for roots.
 */
#include "telemetry/sdk/trace/sampler.h"

namespace gw::telemetry {

Sampler::Sampler(double ratio) : ratio_(ratio), always_(ratio >= 1), bound_(0) {
  // A ratio of 0.25 gives a bound of 2^61.
  if (!always_ && ratio > 0) bound_ = static_cast<uint64_t>(ratio * 9223372036854775808.0);  // 2^63
}

bool Sampler::ShouldSample(const SpanContext& parent, const TraceID& trace_id) const {
  if (parent.IsValid()) return parent.IsSampled();
  if (always_) return true;
  uint64_t x = 0;
  for (size_t i = 8; i < 16; ++i) x = x << 8 | trace_id[i];
  return (x >> 1) < bound_;
}

}  // namespace gw::telemetry
