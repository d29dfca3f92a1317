#pragma once

// The gateway's sampler: parent-based, with a trace-ID ratio for roots.

#include <cstdint>

#include "telemetry/sdk/trace/span_context.h"

namespace gw::telemetry {

class Sampler {
 public:
  // `ratio` is the fraction of new root traces to sample: 0 (or below, or
  // not a number) never samples a root, 1 (or above) always does.
  explicit Sampler(double ratio);

  // A span with a valid parent, remote or local, follows the parent's
  // sampled flag. A root is sampled when the last eight bytes of its trace
  // id, read big-endian and shifted right by one, fall below ratio × 2^63:
  // the same decision every OpenTelemetry SDK makes for that trace id, so
  // services sampling at one ratio keep the same traces.
  bool ShouldSample(const SpanContext& parent, const TraceID& trace_id) const;

  double ratio() const { return ratio_; }

 private:
  double ratio_;
  bool always_;
  uint64_t bound_;
};

}  // namespace gw::telemetry
