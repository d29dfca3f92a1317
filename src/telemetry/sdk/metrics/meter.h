#pragma once

// The metrics core: instruments keyed by attribute sets, cumulative
// temporality, and a collection the exporters read. It stands in for an
// OpenTelemetry metrics SDK and keeps that SDK's behaviour and defaults
// where the gateway relies on them (explicit-bucket histograms with min and
// max, bucket layouts chosen by view, a cardinality limit with an overflow
// series), behind interfaces small enough for a real SDK to replace.
//
// Recording never takes a lock shared with other series or other threads:
// a series is found in an insert-only table by atomic loads, and its cells
// are striped per thread. Only the first recording of a new attribute set
// takes the instrument's mutex.

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "telemetry/sdk/metrics/metric_data.h"
#include "telemetry/sdk/resource.h"

namespace gw::telemetry::sdk {

// One attribute while recording: views into the caller's strings, copied
// only when a new series is created.
struct KeyValue {
  std::string_view Key;
  std::string_view Value;
};
using Attributes = std::span<const KeyValue>;

// Series per instrument, the overflow series included, unless the provider
// is given another limit; past the limit new attribute sets are recorded in
// one series with the single attribute otel.metric.overflow=true.
inline constexpr size_t kDefaultCardinalityLimit = 10000;

// Called once per instrument, the first time its limit turns an attribute
// set away, with the instrument's name and the limit.
using OverflowCallback = std::function<void(std::string_view instrument, size_t limit)>;

// A histogram bucket layout for every instrument of `Unit`.
struct View {
  std::string Unit;
  std::vector<double> Bounds;
};

// The layout for histograms no view matches.
const std::vector<double>& DefaultHistogramBounds();

namespace internal {
class Instrument;  // storage behind a handle, owned by the MeterProvider
}  // namespace internal

// Instrument handles are cheap to copy and valid while their MeterProvider
// lives. A default handle (or one from a no-op Meter) records nothing.
class Counter {
 public:
  Counter() = default;
  explicit Counter(internal::Instrument* inst) : inst_(inst) {}
  // Negative increments are dropped.
  void Add(int64_t value, Attributes attrs = {}) const;

 private:
  internal::Instrument* inst_ = nullptr;
};

class UpDownCounter {
 public:
  UpDownCounter() = default;
  explicit UpDownCounter(internal::Instrument* inst) : inst_(inst) {}
  void Add(int64_t value, Attributes attrs = {}) const;

 private:
  internal::Instrument* inst_ = nullptr;
};

class Int64Histogram {
 public:
  Int64Histogram() = default;
  explicit Int64Histogram(internal::Instrument* inst) : inst_(inst) {}
  void Record(int64_t value, Attributes attrs = {}) const;

 private:
  internal::Instrument* inst_ = nullptr;
};

class Float64Histogram {
 public:
  Float64Histogram() = default;
  explicit Float64Histogram(internal::Instrument* inst) : inst_(inst) {}
  // NaN and infinities are dropped.
  void Record(double value, Attributes attrs = {}) const;

 private:
  internal::Instrument* inst_ = nullptr;
};

// Receives an observable gauge's values during one collection; the last
// value observed for an attribute set wins.
class Observer {
 public:
  void Observe(int64_t value, Attributes attrs = {});
  std::vector<Point> Take() { return std::move(points_); }

 private:
  std::vector<Point> points_;
};

// Runs on the collecting thread (a scrape or the periodic reader); must be
// safe to call from any thread.
using GaugeCallback = std::function<void(Observer&)>;

class MeterProvider;

// Meter creates instruments under one instrumentation scope. A default
// Meter is the no-op meter: creation succeeds and the handles do nothing.
class Meter {
 public:
  Meter() = default;

  Result<sdk::Counter> Int64Counter(std::string_view name, std::string_view description,
                                    std::string_view unit = "") const;
  Result<sdk::UpDownCounter> Int64UpDownCounter(std::string_view name, std::string_view description,
                                                std::string_view unit = "") const;
  Result<sdk::Int64Histogram> Int64Histogram(std::string_view name, std::string_view description,
                                             std::string_view unit) const;
  Result<sdk::Float64Histogram> Float64Histogram(std::string_view name, std::string_view description,
                                                 std::string_view unit) const;
  // The callback is called once per collection.
  Status Int64ObservableGauge(std::string_view name, std::string_view description, GaugeCallback callback,
                              std::string_view unit = "") const;

  bool noop() const { return provider_ == nullptr; }

 private:
  friend class MeterProvider;
  explicit Meter(MeterProvider* provider) : provider_(provider) {}
  MeterProvider* provider_ = nullptr;
};

// MeterProvider owns every instrument and its series. Collect may run on
// any thread while others record.
class MeterProvider {
 public:
  struct Options {
    telemetry::Resource Resource;
    std::string Scope;  // the instrumentation scope of the one meter
    std::vector<View> Views;
    // Series per instrument, the overflow series included; at least 2.
    // Each instrument keeps a lookup table of 16 bytes per allowed series.
    size_t CardinalityLimit = kDefaultCardinalityLimit;
    OverflowCallback OnOverflow{};  // may be absent
  };

  explicit MeterProvider(Options options);
  ~MeterProvider();
  MeterProvider(const MeterProvider&) = delete;
  MeterProvider& operator=(const MeterProvider&) = delete;

  // The provider's meter; valid while the provider lives.
  Meter GetMeter() { return Meter(this); }

  // Every instrument's cumulative state now; gauge callbacks run here.
  ResourceMetrics Collect() const;

  const telemetry::Resource& resource() const { return options_.Resource; }

 private:
  friend class Meter;
  Result<internal::Instrument*> create(InstrumentKind kind, NumberKind number, std::string_view name,
                                       std::string_view description, std::string_view unit, GaugeCallback callback);

  Options options_;
  std::chrono::system_clock::time_point start_;
  struct Registry;
  std::unique_ptr<Registry> registry_;
};

}  // namespace gw::telemetry::sdk
