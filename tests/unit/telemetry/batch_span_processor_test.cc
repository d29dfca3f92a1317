/*
 * Runs the batch span processor against a fake exporter that records the span names of each batch
 * it receives and can be made to hang or to fail. A fixture collects every message the processor
 * passes to its error handler. The tests cover option defaults and environment parsing, exports
 * triggered by batch size and by delay, drops on a full queue, flush and shutdown ordering,
 * deadlines against a hung exporter, error reporting and concurrent producers. Every wait on the
 * fake is capped at ten seconds, so a broken processor fails an assertion instead of hanging the
 * suite.
 */
#include "telemetry/sdk/trace/batch_span_processor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace gw::telemetry {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Records batches. While `hold` is set an export waits until it is released
// or the exporter is shut down, like a collector that does not answer.
class FakeExporter final : public SpanExporter {
 public:
  // The start count is raised and announced before the wait, so AwaitExportsStarted can see an
  // export that is about to block. The wait ends when the hold is lifted, when Shutdown cancels or
  // at the deadline. Only an export that got past the hold is recorded. A failing export is
  // recorded before its error is returned.
  Status Export(const std::vector<SpanData>& batch, Clock::time_point deadline) override {
    std::unique_lock lock(mu_);
    ++exports_started_;
    cv_.notify_all();
    cv_.wait_until(lock, deadline, [&] { return !hold_ || cancelled_; });
    // If the hold is still set here, the wait ended by deadline or by cancellation, so nothing is
    // recorded; the hung-collector test depends on Batches staying empty.
    if (hold_) return Error("fake: export cut short");
    std::vector<std::string> names;
    for (const SpanData& s : batch) names.push_back(s.Name);
    batches_.push_back(names);
    cv_.notify_all();
    if (fail_) return Error("fake: collector unavailable");
    return {};
  }
  // cancelled_ is never reset, so after the first Shutdown every held or later Export stops
  // waiting at once.
  Status Shutdown(Clock::time_point) override {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    ++shutdowns_;
    cv_.notify_all();
    return {};
  }

  // Notifies so that an Export already waiting checks its predicate again and goes on once the
  // hold is lifted.
  void Hold(bool hold) {
    std::lock_guard lock(mu_);
    hold_ = hold;
    cv_.notify_all();
  }
  void Fail() {
    std::lock_guard lock(mu_);
    fail_ = true;
  }
  // Waits (bounded) until `n` exports have started.
  bool AwaitExportsStarted(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return exports_started_ >= n; });
  }
  bool AwaitBatches(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return batches_.size() >= n; });
  }
  std::vector<std::vector<std::string>> Batches() {
    std::lock_guard lock(mu_);
    return batches_;
  }
  int Shutdowns() {
    std::lock_guard lock(mu_);
    return shutdowns_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false, cancelled_ = false, fail_ = false;
  int exports_started_ = 0, shutdowns_ = 0;
  std::vector<std::vector<std::string>> batches_;
};

SpanData Named(std::string name) {
  SpanData s;
  s.Name = std::move(name);
  return s;
}

// Keeps a non-owning pointer to the fake that the processor owns. Members are destroyed in reverse
// order, so processor, declared last, is torn down before the mu and errors that its handler uses.
// The handler captures this, so a Fixture must stay where it was built.
struct Fixture {
  explicit Fixture(BatchOptions options) {
    auto fake = std::make_unique<FakeExporter>();
    exporter = fake.get();
    processor = std::make_unique<BatchSpanProcessor>(std::move(fake), options, [this](const Error& e) {
      std::lock_guard lock(mu);
      errors.push_back(e.message());
    });
  }
  std::vector<std::string> Errors() {
    std::lock_guard lock(mu);
    return errors;
  }

  FakeExporter* exporter;
  std::mutex mu;
  std::vector<std::string> errors;
  std::unique_ptr<BatchSpanProcessor> processor;
};

// The one-hour default delay keeps the timer out of most tests, so exports happen only when a
// batch fills or on ForceFlush and Shutdown.
BatchOptions Options(size_t queue, size_t batch, std::chrono::milliseconds delay = 1h) {
  BatchOptions o;
  o.MaxQueueSize = queue;
  o.MaxExportBatchSize = batch;
  o.ScheduleDelay = delay;
  return o;
}

TEST(BatchOptionsTest, DefaultsAndEnvironment) {
  BatchOptions d = BatchOptions::FromEnvironment(nullptr);
  EXPECT_EQ(d.MaxQueueSize, 2048u);
  EXPECT_EQ(d.MaxExportBatchSize, 512u);
  EXPECT_EQ(d.ScheduleDelay, 5000ms);
  EXPECT_EQ(d.ExportTimeout, 30000ms);

  struct Case {
    std::map<std::string, std::string> env;
    size_t queue, batch;
    std::chrono::milliseconds delay, timeout;
    size_t problems;
  };
  // The second case sets only the queue, to 100, so the default batch size of 512 is cut to 100.
  // The last case rejects all four of its values (zero delay, negative timeout, exponent notation,
  // a word), keeps every default and reports four problems, one for each.
  const std::vector<Case> cases = {
      {{{"OTEL_BSP_MAX_QUEUE_SIZE", "100"},
        {"OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "10"},
        {"OTEL_BSP_SCHEDULE_DELAY", "250"},
        {"OTEL_BSP_EXPORT_TIMEOUT", "1000"}},
       100,
       10,
       250ms,
       1000ms,
       0},
      // The batch never exceeds the queue.
      {{{"OTEL_BSP_MAX_QUEUE_SIZE", "100"}}, 100, 100, 5000ms, 30000ms, 0},
      {{{"OTEL_BSP_SCHEDULE_DELAY", ""}}, 2048, 512, 5000ms, 30000ms, 0},
      {{{"OTEL_BSP_SCHEDULE_DELAY", "0"},
        {"OTEL_BSP_EXPORT_TIMEOUT", "-5"},
        {"OTEL_BSP_MAX_QUEUE_SIZE", "1e3"},
        {"OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "ten"}},
       2048,
       512,
       5000ms,
       30000ms,
       4},
  };
  for (const Case& c : cases) {
    std::vector<std::string> problems;
    // A name that is absent returns nullopt, which the parser treats as unset.
    BatchOptions o = BatchOptions::FromEnvironment(
        [&](const char* name) -> std::optional<std::string> {
          auto it = c.env.find(name);
          if (it == c.env.end()) return std::nullopt;
          return it->second;
        },
        &problems);
    EXPECT_EQ(o.MaxQueueSize, c.queue);
    EXPECT_EQ(o.MaxExportBatchSize, c.batch);
    EXPECT_EQ(o.ScheduleDelay, c.delay);
    EXPECT_EQ(o.ExportTimeout, c.timeout);
    EXPECT_EQ(problems.size(), c.problems);
  }
}

// Seven spans in batches of at most three need at least three exports, e.g. 3+3+1, and joining
// them must give back the original order.
TEST(BatchSpanProcessorTest, FlushExportsEverythingInBatchesInOrder) {
  Fixture f(Options(100, 3));
  for (int i = 0; i < 7; ++i) f.processor->OnEnd(Named("s" + std::to_string(i)));
  ASSERT_TRUE(f.processor->ForceFlush(Clock::now() + 10s).ok());
  std::vector<std::string> all;
  for (const auto& batch : f.exporter->Batches()) {
    EXPECT_LE(batch.size(), 3u);
    all.insert(all.end(), batch.begin(), batch.end());
  }
  EXPECT_EQ(all, (std::vector<std::string>{"s0", "s1", "s2", "s3", "s4", "s5", "s6"}));
}

// With the one-hour delay, only the fourth span, which fills the batch, can start this export;
// otherwise AwaitBatches times out.
TEST(BatchSpanProcessorTest, AFullBatchIsExportedWithoutWaitingForTheDelay) {
  Fixture f(Options(100, 4));
  for (int i = 0; i < 4; ++i) f.processor->OnEnd(Named("s"));
  ASSERT_TRUE(f.exporter->AwaitBatches(1));
  EXPECT_EQ(f.exporter->Batches()[0].size(), 4u);
}

TEST(BatchSpanProcessorTest, ThePartialBatchGoesOutAfterTheScheduleDelay) {
  Fixture f(Options(100, 50, 20ms));
  f.processor->OnEnd(Named("lonely"));
  ASSERT_TRUE(f.exporter->AwaitBatches(1));
  EXPECT_EQ(f.exporter->Batches()[0], std::vector<std::string>{"lonely"});
}

// The worker takes "taken" off the queue before its export blocks, so the queue of four is free
// again. q0 to q3 fill it and q4 to q9 are dropped, six in all. The drop count reaches the handler
// as its last message by the time ForceFlush returns.
TEST(BatchSpanProcessorTest, AFullQueueDropsAndCountsInsteadOfBlocking) {
  Fixture f(Options(4, 1));
  f.exporter->Hold(true);
  f.processor->OnEnd(Named("taken"));
  ASSERT_TRUE(f.exporter->AwaitExportsStarted(1));  // the worker is stuck in "taken"
  // The queue holds four; the rest are dropped without waiting for the
  // stuck export.
  for (int i = 0; i < 10; ++i) f.processor->OnEnd(Named("q" + std::to_string(i)));
  EXPECT_EQ(f.processor->dropped(), 6u);
  f.exporter->Hold(false);
  ASSERT_TRUE(f.processor->ForceFlush(Clock::now() + 10s).ok());
  std::vector<std::string> all;
  for (const auto& batch : f.exporter->Batches()) all.insert(all.end(), batch.begin(), batch.end());
  EXPECT_EQ(all, (std::vector<std::string>{"taken", "q0", "q1", "q2", "q3"}));
  auto errors = f.Errors();
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back(), "telemetry: span queue full: dropped 6 spans");
}

// After shutdown, OnEnd discards spans, and ForceFlush and a second Shutdown both report success
// without exporting or shutting the exporter down again.
TEST(BatchSpanProcessorTest, ShutdownFlushesWhatIsQueuedThenIgnoresNewSpans) {
  Fixture f(Options(100, 10));
  for (int i = 0; i < 3; ++i) f.processor->OnEnd(Named("s" + std::to_string(i)));
  ASSERT_TRUE(f.processor->Shutdown(Clock::now() + 10s).ok());
  EXPECT_EQ(f.exporter->Batches(), (std::vector<std::vector<std::string>>{{"s0", "s1", "s2"}}));
  EXPECT_EQ(f.exporter->Shutdowns(), 1);
  f.processor->OnEnd(Named("late"));
  EXPECT_TRUE(f.processor->ForceFlush(Clock::now() + 1s).ok());
  EXPECT_TRUE(f.processor->Shutdown(Clock::now() + 1s).ok());
  EXPECT_EQ(f.exporter->Batches().size(), 1u);
  EXPECT_EQ(f.exporter->Shutdowns(), 1);
}

// With batches of one, the first span's export blocks. Shutdown must give up at its 50 ms
// deadline, and the held export ends through the fake's cancellation without being recorded.
TEST(BatchSpanProcessorTest, ShutdownKeepsItsDeadlineWhenTheCollectorHangs) {
  Fixture f(Options(100, 1));
  f.exporter->Hold(true);
  for (int i = 0; i < 3; ++i) f.processor->OnEnd(Named("s"));
  ASSERT_TRUE(f.exporter->AwaitExportsStarted(1));
  Status st = f.processor->Shutdown(Clock::now() + 50ms);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "telemetry: shut down span processor: deadline exceeded");
  EXPECT_TRUE(f.exporter->Batches().empty());
}

// The three spans form one batch that is held inside the flush's export. A Shutdown that arrives
// then must wait for that export, export nothing more and shut the exporter down exactly once.
TEST(BatchSpanProcessorTest, AShutdownThatArrivesDuringAFlushIsStillServed) {
  Fixture f(Options(100, 10));
  f.exporter->Hold(true);
  for (int i = 0; i < 3; ++i) f.processor->OnEnd(Named("s" + std::to_string(i)));
  std::thread flusher([&] { EXPECT_TRUE(f.processor->ForceFlush(Clock::now() + 10s).ok()); });
  ASSERT_TRUE(f.exporter->AwaitExportsStarted(1));  // the flush's export is held
  // Released once the shutdown below is most likely waiting; if it is not
  // yet, the shutdown simply finds the flush done.
  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);
    f.exporter->Hold(false);
  });
  Status st = f.processor->Shutdown(Clock::now() + 5s);
  releaser.join();
  flusher.join();
  // The streamed message is evaluated only when the expectation fails.
  EXPECT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(f.exporter->Batches(), (std::vector<std::vector<std::string>>{{"s0", "s1", "s2"}}));
  EXPECT_EQ(f.exporter->Shutdowns(), 1);
}

// One failed export gives exactly one handler message, and ForceFlush returns that same error.
TEST(BatchSpanProcessorTest, ExportFailuresReachTheHandlerAndTheFlush) {
  Fixture f(Options(100, 10));
  f.exporter->Fail();
  f.processor->OnEnd(Named("s"));
  Status st = f.processor->ForceFlush(Clock::now() + 10s);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "fake: collector unavailable");
  EXPECT_EQ(f.Errors(), std::vector<std::string>{"fake: collector unavailable"});
}

// 4 threads × 2000 spans is 8000, far below the queue of 100000, so nothing may be dropped;
// Shutdown must export whatever the 5 ms timer has not yet sent.
TEST(BatchSpanProcessorTest, ConcurrentProducersLoseNothingWithinTheQueue) {
  Fixture f(Options(100000, 64, 5ms));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) f.processor->OnEnd(Named("s"));
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(f.processor->Shutdown(Clock::now() + 30s).ok());
  size_t total = 0;
  for (const auto& batch : f.exporter->Batches()) total += batch.size();
  EXPECT_EQ(total, 8000u);
  EXPECT_EQ(f.processor->dropped(), 0u);
}

}  // namespace
}  // namespace gw::telemetry
