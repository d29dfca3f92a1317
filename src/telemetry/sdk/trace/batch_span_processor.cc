/*
 * Queues finished spans under one mutex and exports them in batches from a dedicated worker
 * thread. OnEnd only appends a span or counts a drop. The worker wakes on a timer, on a full
 * batch, or on a numbered flush request from ForceFlush or Shutdown, and answers a request by
 * advancing flushDone_ and signalling drained_. flushDeadline_ and flushError_ carry the caller's
 * deadline to the worker and its first failure back. Shutdown sets stopping_ before its final
 * flush, so later spans are ignored and the worker returns once that flush is served.
 */
#include "telemetry/sdk/trace/batch_span_processor.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "errors/quote.h"

namespace gw::telemetry {

namespace {

using Clock = std::chrono::steady_clock;

// A positive decimal integer, or nothing.
std::optional<int64_t> PositiveInteger(std::string_view text) {
  // At most 18 digits keeps v * 10 + digit below the int64_t maximum, so the loop cannot overflow.
  if (text.empty() || text.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  // Rejects "0" and strings like "000", so no size or delay can be zero.
  if (v <= 0) return std::nullopt;
  return v;
}

}  // namespace

BatchOptions BatchOptions::FromEnvironment(const std::function<std::optional<std::string>(const char*)>& lookup,
                                           std::vector<std::string>* problems) {
  BatchOptions o;
  auto read = [&](const char* name, auto apply) {
    std::optional<std::string> raw = lookup ? lookup(name) : std::nullopt;
    if (!raw || raw->empty()) return;
    std::optional<int64_t> v = PositiveInteger(*raw);
    if (!v) {
      if (problems) {
        problems->push_back(std::string("telemetry: ") + name + " " + Quote(*raw) +
                            " is not a positive integer; using the default");
      }
      return;
    }
    apply(*v);
  };
  read("OTEL_BSP_MAX_QUEUE_SIZE", [&](int64_t v) { o.MaxQueueSize = static_cast<size_t>(v); });
  read("OTEL_BSP_SCHEDULE_DELAY", [&](int64_t v) { o.ScheduleDelay = std::chrono::milliseconds(v); });
  read("OTEL_BSP_EXPORT_TIMEOUT", [&](int64_t v) { o.ExportTimeout = std::chrono::milliseconds(v); });
  read("OTEL_BSP_MAX_EXPORT_BATCH_SIZE", [&](int64_t v) { o.MaxExportBatchSize = static_cast<size_t>(v); });
  // A queue size of 100 with the default batch of 512 gives batches of 100.
  o.MaxExportBatchSize = std::min(o.MaxExportBatchSize, o.MaxQueueSize);
  return o;
}

BatchSpanProcessor::BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter, BatchOptions options,
                                       ExportErrorHandler on_error)
    : exporter_(std::move(exporter)),
      options_([&] {
        // Guard against settings built by hand rather than FromEnvironment.
        options.MaxQueueSize = std::max<size_t>(options.MaxQueueSize, 1);
        options.MaxExportBatchSize = std::clamp<size_t>(options.MaxExportBatchSize, 1, options.MaxQueueSize);
        options.ScheduleDelay = std::max(options.ScheduleDelay, std::chrono::milliseconds(1));
        return options;
      }()),
      onError_(std::move(on_error)) {
  // Started last, once every member the worker reads is initialised.
  worker_ = std::thread([this] { run(); });
}

BatchSpanProcessor::~BatchSpanProcessor() { (void)Shutdown(Clock::now() + options_.ExportTimeout); }

void BatchSpanProcessor::OnEnd(SpanData&& span) {
  std::unique_lock lock(mu_);
  if (stopping_) return;
  if (queue_.size() >= options_.MaxQueueSize) {
    ++dropped_;
    return;
  }
  queue_.push_back(std::move(span));
  // Notifies only on the push that fills exactly one batch, and after unlocking so the woken
  // worker need not wait for the mutex.
  bool wake = queue_.size() == options_.MaxExportBatchSize;
  lock.unlock();
  if (wake) wake_.notify_one();
}

uint64_t BatchSpanProcessor::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

Status BatchSpanProcessor::ForceFlush(Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  if (stopping_) return {};
  // Each request takes the next number. The wait ends once the worker has served this number or a
  // later one, so overlapping flushes share one drain.
  uint64_t target = ++flushRequested_;
  // With overlapping requests, the earliest deadline governs the shared drain.
  flushDeadline_ = std::min(flushDeadline_, deadline);
  wake_.notify_one();
  if (!drained_.wait_until(lock, deadline, [&] { return flushDone_ >= target; })) {
    return Error("telemetry: flush spans: deadline exceeded");
  }
  if (flushError_) {
    Error err = *flushError_;
    // Cleared after the first caller reads it, so a later flush does not report the same error
    // again.
    flushError_.reset();
    return err;
  }
  return {};
}

Status BatchSpanProcessor::Shutdown(Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  if (stopping_) return {};
  stopping_ = true;
  uint64_t target = ++flushRequested_;
  flushDeadline_ = std::min(flushDeadline_, deadline);
  wake_.notify_one();
  const bool drained = drained_.wait_until(lock, deadline, [&] { return flushDone_ >= target; });
  lock.unlock();
  // An export still running past the deadline is cut short by the
  // exporter's shutdown; only then can the worker be joined.
  if (!drained) {
    (void)exporter_->Shutdown(deadline);
    worker_.join();
    return Error("telemetry: shut down span processor: deadline exceeded");
  }
  worker_.join();
  Status exporter_status = exporter_->Shutdown(deadline);
  // A flush that began before the shutdown may still be reading the outcome.
  std::lock_guard relock(mu_);
  // Not reset here, so a flush racing with the shutdown can still read it.
  if (flushError_) return *flushError_;
  return exporter_status;
}

void BatchSpanProcessor::run() {
  std::unique_lock lock(mu_);
  Clock::time_point next_export = Clock::now() + options_.ScheduleDelay;
  for (;;) {
    wake_.wait_until(lock, next_export,
                     [&] { return flushRequested_ != flushDone_ || queue_.size() >= options_.MaxExportBatchSize; });
    if (flushRequested_ != flushDone_) {
      uint64_t target = flushRequested_;
      // The spans queued before the request are at the front. Spans that
      // arrive during the flush wait for the next export, so a flush under
      // steady load still ends.
      size_t pending = queue_.size();
      while (pending > 0 && !queue_.empty() && Clock::now() < flushDeadline_) {
        pending -= std::min(pending, exportBatch(lock));
      }
      if (pending > 0 && !queue_.empty()) {
        if (!flushError_) flushError_ = Error("telemetry: export spans: deadline exceeded");
        // A shutdown that ran out of time drops the rest; a flush leaves it
        // for the next export.
        if (stopping_) {
          dropped_ += queue_.size();
          queue_.clear();
        }
      }
      reportDrops(lock);
      // target can be below flushRequested_ if another request arrived meanwhile. The loop then
      // serves that request next, and the shared deadline resets only when all requests are done.
      flushDone_ = target;
      if (flushDone_ == flushRequested_) flushDeadline_ = Clock::time_point::max();
      drained_.notify_all();
      // A shutdown that arrived during a flush is served by the next round.
      if (stopping_ && flushDone_ == flushRequested_) return;
      next_export = Clock::now() + options_.ScheduleDelay;
      continue;
    }
    if (Clock::now() >= next_export) {
      while (!queue_.empty() && flushRequested_ == flushDone_) exportBatch(lock);
      next_export = Clock::now() + options_.ScheduleDelay;
    } else {
      // When woken by a full batch before the timer, only full batches go out; a partial batch
      // waits for the timer.
      while (queue_.size() >= options_.MaxExportBatchSize && flushRequested_ == flushDone_) {
        exportBatch(lock);
      }
    }
    reportDrops(lock);
  }
}

size_t BatchSpanProcessor::exportBatch(std::unique_lock<std::mutex>& lock) {
  size_t n = std::min(queue_.size(), options_.MaxExportBatchSize);
  std::vector<SpanData> batch;
  batch.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    batch.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  // With no flush pending, flushDeadline_ is the maximum time point, so only ExportTimeout
  // applies.
  Clock::time_point deadline = std::min(Clock::now() + options_.ExportTimeout, flushDeadline_);
  // Unlocked so OnEnd can keep queueing while the exporter works.
  lock.unlock();
  Status st = exporter_->Export(batch, deadline);
  if (!st.ok() && onError_) onError_(st.error());
  lock.lock();
  // An export failure becomes the flush result only while a flush is pending, and only the first
  // failure is kept.
  if (!st.ok() && flushRequested_ != flushDone_ && !flushError_) flushError_ = st.error();
  return n;
}

void BatchSpanProcessor::reportDrops(std::unique_lock<std::mutex>& lock) {
  if (dropped_ == droppedReported_) return;
  uint64_t newly = dropped_ - droppedReported_;
  // Advanced even without a handler, so each drop appears in at most one report.
  droppedReported_ = dropped_;
  if (!onError_) return;
  // The handler runs unlocked, so it may call dropped(), which takes mu_, without deadlocking.
  lock.unlock();
  onError_(Error("telemetry: span queue full: dropped " + std::to_string(newly) + " spans"));
  lock.lock();
}

}  // namespace gw::telemetry
