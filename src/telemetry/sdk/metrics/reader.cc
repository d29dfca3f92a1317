/*
 * Exports the MeterProvider's cumulative state on a timer thread and once more at shutdown. The
 * loop waits on cv_ under mu_ until the next tick or stopping_, then exports without mu_, while
 * exportMu_ lets only one export run at a time. Shutdown stops and joins the loop, cancelling an
 * export that outlasts the deadline, before the final export.
 */
#include "telemetry/sdk/metrics/reader.h"

#include <charconv>

#include "telemetry/sdk/error_handler.h"

namespace gw::telemetry::sdk {
namespace {

// The whole text must parse as a positive integer: "1500ms", "0" and "-5" are reported and
// ignored, leaving the default.
std::optional<std::chrono::milliseconds> PositiveMillis(const EnvLookup& env, const char* name) {
  const std::optional<std::string> text = env(name);
  if (!text) return std::nullopt;
  int64_t v = 0;
  const auto res = std::from_chars(text->data(), text->data() + text->size(), v);
  if (res.ec != std::errc() || res.ptr != text->data() + text->size() || v <= 0) {
    ReportError(Error("metrics: ignoring " + std::string(name) + "=" + *text + ": not a positive integer"));
    return std::nullopt;
  }
  return std::chrono::milliseconds(v);
}

}  // namespace

PeriodicSchedule PeriodicSchedule::FromEnv(const EnvLookup& env) {
  PeriodicSchedule s;
  if (auto v = PositiveMillis(env, "OTEL_METRIC_EXPORT_INTERVAL")) s.Interval = *v;
  if (auto v = PositiveMillis(env, "OTEL_METRIC_EXPORT_TIMEOUT")) s.Timeout = *v;
  return s;
}

PeriodicReader::PeriodicReader(std::shared_ptr<MeterProvider> provider, std::unique_ptr<MetricExporter> exporter,
                               PeriodicSchedule schedule)
    : provider_(std::move(provider)), exporter_(std::move(exporter)), schedule_(schedule) {
  thread_ = std::thread([this] { loop(); });
}

PeriodicReader::~PeriodicReader() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// The next tick is set after each export ends, so with a 60 s interval and a 5 s export, exports
// start 65 s apart.
void PeriodicReader::loop() {
  std::unique_lock<std::mutex> lock(mu_);
  auto next = std::chrono::steady_clock::now() + schedule_.Interval;
  while (!stopping_) {
    if (cv_.wait_until(lock, next, [this] { return stopping_; })) break;
    lock.unlock();
    if (Status st = exportOnce(std::chrono::steady_clock::now() + schedule_.Timeout); !st.ok()) {
      ReportError(st.error());
    }
    lock.lock();
    next = std::chrono::steady_clock::now() + schedule_.Interval;
  }
  loopDone_ = true;
  cv_.notify_all();
}

Status PeriodicReader::exportOnce(Deadline deadline) {
  std::lock_guard<std::mutex> lock(exportMu_);
  return exporter_->Export(provider_->Collect(), deadline);
}

Status PeriodicReader::Shutdown(Deadline deadline) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (shutdown_) return {};
    shutdown_ = true;
    stopping_ = true;
  }
  cv_.notify_all();
  {
    std::unique_lock<std::mutex> lock(mu_);
    // If the loop has not finished by the deadline, its export is cancelled so that join does not
    // wait on it.
    if (!cv_.wait_until(lock, deadline, [this] { return loopDone_; })) {
      lock.unlock();
      exporter_->Cancel();
    }
  }
  thread_.join();
  // The last export: what was recorded since the previous one is not lost.
  Status exported;
  if (std::chrono::steady_clock::now() >= deadline) {
    exported = Error("metrics: last export skipped: shutdown deadline exceeded");
  } else {
    exported = exportOnce(std::min(deadline, std::chrono::steady_clock::now() + schedule_.Timeout));
  }
  Status closed = exporter_->Shutdown(deadline);
  // An export failure is returned in preference to the exporter's shutdown result.
  if (!exported.ok()) return exported;
  return closed;
}

}  // namespace gw::telemetry::sdk
