// Many threads through one tracer, one span and one span processor; also
// built under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "span_collector.h"
#include "telemetry/propagation.h"
#include "telemetry/sdk/trace/batch_span_processor.h"
#include "telemetry/tracer.h"
#include "telemetry/tracing.h"

namespace gw::telemetry {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Keeps the names of every span exported, and counts exports.
class NameExporter final : public SpanExporter {
 public:
  // Export appends each span's name under mu_, so the processor's export calls and the test
  // thread's reads of Names() never touch names_ at once. It always returns success, so no batch
  // is treated as failed.
  Status Export(const std::vector<SpanData>& batch, Clock::time_point) override {
    std::lock_guard lock(mu_);
    for (const SpanData& s : batch) names_.push_back(s.Name);
    return {};
  }
  Status Shutdown(Clock::time_point) override { return {}; }
  // Returns a copy taken under the lock, so the test can compare a snapshot taken at shutdown with
  // one taken after the threads are joined.
  std::vector<std::string> Names() {
    std::lock_guard lock(mu_);
    return names_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> names_;
};

// Four threads each end 300 streams, each with one stage span, while the test thread keeps forcing
// flushes. The processor is then shut down while the threads are still ending spans.
TEST(TracingConcurrencyTest, StreamsEndingWhileThePipelineFlushesAndStops) {
  auto exporter_owner = std::make_unique<NameExporter>();
  NameExporter* exporter = exporter_owner.get();
  BatchOptions options;
  options.MaxQueueSize = 256;
  options.MaxExportBatchSize = 32;
  options.ScheduleDelay = 1ms;
  // A queue of 256 against up to 2400 spans means some spans may be dropped rather than exported.
  // The check at the end counts those drops.
  auto processor = std::make_shared<BatchSpanProcessor>(std::move(exporter_owner), options, nullptr);
  const Tracer tracer = NewTracer(processor, Sampler(1), "svc", false);

  constexpr int kThreads = 4, kStreams = 300;
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kStreams; ++i) {
        // Ids such as "2-17" are unique across all threads, so every span name is unique and the
        // set check below can detect a span exported twice.
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        Started stream = tracer.StartStream(Context(), StreamStart{"downstream", id, {}, "", "", ""});
        stream.Span.SetName("stream " + id);
        Started stage = tracer.Stage(stream.Context, "classify");
        stage.Span.SetName("stage " + id);
        stage.Span.End();
        (void)tracer.TraceHeaders(stream.Context);
        stream.Span.EndStream("served", 200);
        started.fetch_add(1);
      }
    });
  }
  // Flush while the streams run, then stop the pipeline under them.
  while (started.load() < kThreads * kStreams / 2) EXPECT_TRUE(processor->ForceFlush(Clock::now() + 10s).ok());
  // The loop above stops once 600 of the 1200 streams have ended. About half the spans are
  // therefore ended against a processor that is already shut down.
  ASSERT_TRUE(processor->Shutdown(Clock::now() + 10s).ok());
  // This snapshot must not grow later, even though the threads are still ending spans after the
  // shutdown.
  const size_t exported_at_stop = exporter->Names().size();
  for (auto& th : threads) th.join();

  // Nothing is exported after the stop, and no span twice.
  const std::vector<std::string> names = exporter->Names();
  EXPECT_EQ(names.size(), exported_at_stop);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
  // Each stream yields two spans, so exported plus dropped is at most 2 × 4 × 300 = 2400. Spans
  // ended after shutdown may count as neither.
  EXPECT_LE(names.size() + processor->dropped(), size_t{2 * kThreads * kStreams});
  // At least one span must have been exported, so the checks above cannot pass vacuously.
  EXPECT_GT(names.size(), 0u);
}

// In each of 20 rounds, four threads write to one span. Each thread ends the span at i == 25 and
// keeps writing afterwards, so four ends race and writes arrive after the end.
TEST(TracingConcurrencyTest, ASharedSpanEndsOnceWhileOthersStillWriteToIt) {
  auto collector = std::make_shared<testing::SpanCollector>();
  const Tracer tracer = NewTracer(collector, Sampler(1), "svc", false);
  for (int round = 0; round < 20; ++round) {
    Started call = tracer.ProviderCall(Context(), {"openai", "auto", "gpt-4o", "c"});
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) {
          call.Span.SetAttrs({"k" + std::to_string(t), std::string(200, 'v')});
          call.Span.SetStringSlice("list", {"a", "b"});
          call.Span.AddEvent("e");
          if (i == 25) {
            ProviderExchangeResult result;
            result.ServedModel = "gpt-4o";
            call.Span.EndProviderCall(result);
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    // At least one end has run by the time of the join, so the span no longer records.
    EXPECT_FALSE(call.Span.Recording());
  }
  // Every span was exported exactly once, by whichever thread ended it first.
  EXPECT_EQ(collector->Spans().size(), 20u);
}

}  // namespace
}  // namespace gw::telemetry
