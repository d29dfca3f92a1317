#pragma once

// What one collection of the metrics core yields: every instrument's series
// with cumulative values, ready for an exporter to write out. Plain values,
// owned by the caller.

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "telemetry/sdk/resource.h"

namespace gw::telemetry::sdk {

enum class InstrumentKind { kCounter, kUpDownCounter, kHistogram, kObservableGauge };
enum class NumberKind { kInt, kDouble };

// One attribute set, sorted by key, keys unique.
using AttributeSet = std::vector<std::pair<std::string, std::string>>;

struct HistogramPoint {
  std::vector<double> Bounds;    // upper boundaries, ascending
  std::vector<uint64_t> Counts;  // Bounds.size() + 1 buckets, the last unbounded
  uint64_t Count = 0;            // the sum of Counts
  double Sum = 0;
  double Min = 0;  // meaningful when Count > 0
  double Max = 0;
};

struct Point {
  AttributeSet Attributes;
  // int64_t for integer counters and gauges, double for double ones.
  std::variant<int64_t, double, HistogramPoint> Value;
};

struct MetricData {
  std::string Name;
  std::string Description;
  std::string Unit;
  InstrumentKind Kind = InstrumentKind::kCounter;
  NumberKind Number = NumberKind::kInt;
  std::vector<Point> Points;
};

// Cumulative temporality: every point covers [Start, Time].
struct ResourceMetrics {
  telemetry::Resource Resource;
  std::string Scope;
  std::chrono::system_clock::time_point Start;
  std::chrono::system_clock::time_point Time;
  std::vector<MetricData> Metrics;  // in instrument creation order
};

}  // namespace gw::telemetry::sdk
