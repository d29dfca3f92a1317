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
  if (text.empty() || text.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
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
  read("OTEL_BSP_MAX_QUEUE_SIZE", [&](int64_t v) { o.max_queue_size = static_cast<size_t>(v); });
  read("OTEL_BSP_SCHEDULE_DELAY", [&](int64_t v) { o.schedule_delay = std::chrono::milliseconds(v); });
  read("OTEL_BSP_EXPORT_TIMEOUT", [&](int64_t v) { o.export_timeout = std::chrono::milliseconds(v); });
  read("OTEL_BSP_MAX_EXPORT_BATCH_SIZE", [&](int64_t v) { o.max_export_batch_size = static_cast<size_t>(v); });
  o.max_export_batch_size = std::min(o.max_export_batch_size, o.max_queue_size);
  return o;
}

BatchSpanProcessor::BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter, BatchOptions options,
                                       ExportErrorHandler on_error)
    : exporter_(std::move(exporter)),
      options_([&] {
        // Guard against settings built by hand rather than FromEnvironment.
        options.max_queue_size = std::max<size_t>(options.max_queue_size, 1);
        options.max_export_batch_size = std::clamp<size_t>(options.max_export_batch_size, 1, options.max_queue_size);
        options.schedule_delay = std::max(options.schedule_delay, std::chrono::milliseconds(1));
        return options;
      }()),
      on_error_(std::move(on_error)) {
  worker_ = std::thread([this] { Run(); });
}

BatchSpanProcessor::~BatchSpanProcessor() { (void)Shutdown(Clock::now() + options_.export_timeout); }

void BatchSpanProcessor::OnEnd(SpanData&& span) {
  std::unique_lock lock(mu_);
  if (stopping_) return;
  if (queue_.size() >= options_.max_queue_size) {
    ++dropped_;
    return;
  }
  queue_.push_back(std::move(span));
  bool wake = queue_.size() == options_.max_export_batch_size;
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
  uint64_t target = ++flush_requested_;
  flush_deadline_ = std::min(flush_deadline_, deadline);
  wake_.notify_one();
  if (!drained_.wait_until(lock, deadline, [&] { return flush_done_ >= target; })) {
    return Error("telemetry: flush spans: deadline exceeded");
  }
  if (flush_error_) {
    Error err = *flush_error_;
    flush_error_.reset();
    return err;
  }
  return {};
}

Status BatchSpanProcessor::Shutdown(Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  if (stopping_) return {};
  stopping_ = true;
  uint64_t target = ++flush_requested_;
  flush_deadline_ = std::min(flush_deadline_, deadline);
  wake_.notify_one();
  const bool drained = drained_.wait_until(lock, deadline, [&] { return flush_done_ >= target; });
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
  if (flush_error_) return *flush_error_;
  return exporter_status;
}

void BatchSpanProcessor::Run() {
  std::unique_lock lock(mu_);
  Clock::time_point next_export = Clock::now() + options_.schedule_delay;
  for (;;) {
    wake_.wait_until(lock, next_export, [&] {
      return flush_requested_ != flush_done_ || queue_.size() >= options_.max_export_batch_size;
    });
    if (flush_requested_ != flush_done_) {
      uint64_t target = flush_requested_;
      // The spans queued before the request are at the front. Spans that
      // arrive during the flush wait for the next export, so a flush under
      // steady load still ends.
      size_t pending = queue_.size();
      while (pending > 0 && !queue_.empty() && Clock::now() < flush_deadline_) {
        pending -= std::min(pending, ExportBatch(lock));
      }
      if (pending > 0 && !queue_.empty()) {
        if (!flush_error_) flush_error_ = Error("telemetry: export spans: deadline exceeded");
        // A shutdown that ran out of time drops the rest; a flush leaves it
        // for the next export.
        if (stopping_) {
          dropped_ += queue_.size();
          queue_.clear();
        }
      }
      ReportDrops(lock);
      flush_done_ = target;
      if (flush_done_ == flush_requested_) flush_deadline_ = Clock::time_point::max();
      drained_.notify_all();
      // A shutdown that arrived during a flush is served by the next round.
      if (stopping_ && flush_done_ == flush_requested_) return;
      next_export = Clock::now() + options_.schedule_delay;
      continue;
    }
    if (Clock::now() >= next_export) {
      while (!queue_.empty() && flush_requested_ == flush_done_) ExportBatch(lock);
      next_export = Clock::now() + options_.schedule_delay;
    } else {
      while (queue_.size() >= options_.max_export_batch_size && flush_requested_ == flush_done_) {
        ExportBatch(lock);
      }
    }
    ReportDrops(lock);
  }
}

size_t BatchSpanProcessor::ExportBatch(std::unique_lock<std::mutex>& lock) {
  size_t n = std::min(queue_.size(), options_.max_export_batch_size);
  std::vector<SpanData> batch;
  batch.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    batch.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  Clock::time_point deadline = std::min(Clock::now() + options_.export_timeout, flush_deadline_);
  lock.unlock();
  Status st = exporter_->Export(batch, deadline);
  if (!st.ok() && on_error_) on_error_(st.error());
  lock.lock();
  if (!st.ok() && flush_requested_ != flush_done_ && !flush_error_) flush_error_ = st.error();
  return n;
}

void BatchSpanProcessor::ReportDrops(std::unique_lock<std::mutex>& lock) {
  if (dropped_ == dropped_reported_) return;
  uint64_t newly = dropped_ - dropped_reported_;
  dropped_reported_ = dropped_;
  if (!on_error_) return;
  lock.unlock();
  on_error_(Error("telemetry: span queue full: dropped " + std::to_string(newly) + " spans"));
  lock.lock();
}

}  // namespace gw::telemetry
