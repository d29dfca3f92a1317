#pragma once

// Batches finished spans and hands them to an exporter on a thread of its
// own, so ending a span never waits for the network.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "telemetry/sdk/trace/span_data.h"

namespace gw::telemetry {

// The OpenTelemetry batch span processor's settings and defaults.
struct BatchOptions {
  size_t MaxQueueSize = 2048;
  std::chrono::milliseconds ScheduleDelay{5000};
  std::chrono::milliseconds ExportTimeout{30000};
  size_t MaxExportBatchSize = 512;

  // The defaults, overridden by OTEL_BSP_MAX_QUEUE_SIZE,
  // OTEL_BSP_SCHEDULE_DELAY, OTEL_BSP_EXPORT_TIMEOUT and
  // OTEL_BSP_MAX_EXPORT_BATCH_SIZE (positive decimal integers, times in
  // milliseconds) as `lookup` reports them (absent when unset). A value that is not a positive
  // integer keeps its default and adds a line to `problems`. The batch size
  // never exceeds the queue size.
  static BatchOptions FromEnvironment(const std::function<std::optional<std::string>(const char*)>& lookup,
                                      std::vector<std::string>* problems = nullptr);
};

// Receives asynchronous failures (a failed export, spans dropped because the
// queue was full). Runs on the processor's thread.
using ExportErrorHandler = std::function<void(const Error&)>;

class BatchSpanProcessor final : public SpanProcessor {
 public:
  BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter, BatchOptions options, ExportErrorHandler on_error);
  // Shuts down with a deadline of one export timeout if Shutdown was not
  // called.
  ~BatchSpanProcessor() override;

  BatchSpanProcessor(const BatchSpanProcessor&) = delete;
  BatchSpanProcessor& operator=(const BatchSpanProcessor&) = delete;

  // Queues the span; when the queue is full the span is dropped and
  // counted, never waited for.
  void OnEnd(SpanData&& span) override;
  Status ForceFlush(std::chrono::steady_clock::time_point deadline) override;
  Status Shutdown(std::chrono::steady_clock::time_point deadline) override;

  // Spans dropped so far because the queue was full.
  uint64_t dropped() const;
  const BatchOptions& options() const { return options_; }

 private:
  void run();
  // Exports up to one batch from the queue and returns its size; called by
  // the worker with `lock` held, released around the export.
  size_t exportBatch(std::unique_lock<std::mutex>& lock);
  void reportDrops(std::unique_lock<std::mutex>& lock);

  const std::unique_ptr<SpanExporter> exporter_;
  const BatchOptions options_;
  const ExportErrorHandler onError_;

  mutable std::mutex mu_;
  std::condition_variable wake_;     // the worker waits on it
  std::condition_variable drained_;  // flushing callers wait on it
  std::deque<SpanData> queue_;
  uint64_t dropped_ = 0;
  uint64_t droppedReported_ = 0;
  // Flush requests are numbered; the worker drains the queue for the latest
  // one and records it as done.
  uint64_t flushRequested_ = 0;
  uint64_t flushDone_ = 0;
  std::chrono::steady_clock::time_point flushDeadline_ = std::chrono::steady_clock::time_point::max();
  std::optional<Error> flushError_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace gw::telemetry
