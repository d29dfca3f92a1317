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
  std::vector<double> bounds;    // upper boundaries, ascending
  std::vector<uint64_t> counts;  // bounds.size() + 1 buckets, the last unbounded
  uint64_t count = 0;            // the sum of counts
  double sum = 0;
  double min = 0;  // meaningful when count > 0
  double max = 0;
};

struct Point {
  AttributeSet attributes;
  // int64_t for integer counters and gauges, double for double ones.
  std::variant<int64_t, double, HistogramPoint> value;
};

struct MetricData {
  std::string name;
  std::string description;
  std::string unit;
  InstrumentKind kind = InstrumentKind::kCounter;
  NumberKind number = NumberKind::kInt;
  std::vector<Point> points;
};

// Cumulative temporality: every point covers [start, time].
struct ResourceMetrics {
  telemetry::Resource resource;
  std::string scope;
  std::chrono::system_clock::time_point start;
  std::chrono::system_clock::time_point time;
  std::vector<MetricData> metrics;  // in instrument creation order
};

}  // namespace gw::telemetry::sdk
