#pragma once

// Push export of metrics: the exporter interface and the periodic reader
// that collects the provider's cumulative state and hands it over on a
// schedule, with one last export at shutdown.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "errors/error.h"
#include "telemetry/sdk/metrics/meter.h"
#include "telemetry/sdk/resource.h"

namespace gw::telemetry::sdk {

using Deadline = std::chrono::steady_clock::time_point;

// MetricExporter sends one collection somewhere. Export and Shutdown are
// called from one thread at a time.
class MetricExporter {
 public:
  virtual ~MetricExporter() = default;
  virtual Status Export(const ResourceMetrics& metrics, Deadline deadline) = 0;
  virtual Status Shutdown(Deadline deadline) = 0;
  // Cuts an export in flight short (it fails); may be called from another
  // thread than the exporting one. Later exports are not affected.
  virtual void Cancel() {}
};

// The schedule: OTEL_METRIC_EXPORT_INTERVAL and OTEL_METRIC_EXPORT_TIMEOUT
// (milliseconds) when set to a positive integer, else 60 s and 30 s.
struct PeriodicSchedule {
  std::chrono::milliseconds Interval{60000};
  std::chrono::milliseconds Timeout{30000};

  static PeriodicSchedule FromEnv(const EnvLookup& env);
};

// PeriodicReader exports every `Interval` on a thread of its own; a failed
// export goes to the telemetry error handler. Shutdown runs one last
// collection and export within the deadline, then shuts the exporter down;
// a periodic export still in flight may use the deadline, not its own
// timeout, and is cancelled when the deadline passes.
class PeriodicReader {
 public:
  PeriodicReader(std::shared_ptr<MeterProvider> provider, std::unique_ptr<MetricExporter> exporter,
                 PeriodicSchedule schedule);
  ~PeriodicReader();
  PeriodicReader(const PeriodicReader&) = delete;
  PeriodicReader& operator=(const PeriodicReader&) = delete;

  // Once; later calls return no error and do nothing.
  Status Shutdown(Deadline deadline);

 private:
  void loop();
  Status exportOnce(Deadline deadline);

  std::shared_ptr<MeterProvider> provider_;
  std::unique_ptr<MetricExporter> exporter_;
  const PeriodicSchedule schedule_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool shutdown_ = false;
  bool loopDone_ = false;
  std::mutex exportMu_;  // one export at a time
  std::thread thread_;
};

}  // namespace gw::telemetry::sdk
