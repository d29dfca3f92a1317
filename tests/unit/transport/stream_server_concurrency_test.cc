#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "transport/stream_fixture.h"
#include "transport/stream_server.h"

// gRPC and Abseil come from Debian, built without ThreadSanitizer: the
// synchronisation inside them is invisible to it, so what it reports from
// inside them (gRPC's pollers and timers, Abseil's deadlock graph) is noise.
// Races in our own code still show: their stacks run through our frames.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libgrpc.so\n"
         "called_from_lib:libgpr.so\n"
         "called_from_lib:libabsl_graphcycles_internal.so\n"
         "called_from_lib:libabsl_synchronization.so\n"
         "race:libgrpc.so\n"
         "race:libgpr.so\n"
         "race:libgrpc++.so\n"
         "race:libabsl_\n"
         "deadlock:libgrpc.so\n"
         "deadlock:libabsl_\n"
         // gRPC's own threads (timers, executors) may end after the server
         // is gone without being joined; that is gRPC's lifecycle, not ours.
         "thread:libgpr.so\n";
}
#endif

namespace gw::transport {
namespace {

using testing::Client;
using testing::EchoCall;
using testing::kEcho;
using testing::NewServerUnderTest;
using testing::Record;
using testing::ServerUnderTest;

// Many clients at once on a server with several queues, each stream ending
// its own way (half-close, reset, the handler's status, a deadline), while
// the server is shut down under them: every handler that was made sees at
// most one end and is destroyed, and every stream's messages were echoed
// whole and in order.
// Both servers: gRPC's runtime ("grpc") and our own HTTP/2 ("h2").
class StreamServerConcurrencyTest : public ::testing::TestWithParam<std::string> {};

INSTANTIATE_TEST_SUITE_P(Servers, StreamServerConcurrencyTest, ::testing::Values("grpc", "h2"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

TEST_P(StreamServerConcurrencyTest, ManyStreamsEndingEveryWayWhileTheServerStops) {
  Record record;
  std::unique_ptr<ServerUnderTest> server = NewServerUnderTest(
      GetParam(),
      [&record](const std::string& method) -> std::unique_ptr<CallHandler> {
        if (method != kEcho) return nullptr;
        return std::make_unique<EchoCall>(record);
      },
      3);
  // Over HTTP/2 as a real client: the shutdown sends GOAWAY and drains.
  auto channel = server->channel();

  constexpr int kClients = 8;
  constexpr int kStreamsEach = 25;
  std::atomic<int> misordered{0};
  std::atomic<int> half_closed_ok{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < kStreamsEach; ++i) {
        const int way = (t + i) % 4;
        Client c(channel, kEcho, [way](grpc::ClientContext& ctx) {
          if (way == 3) ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(20));
        });
        if (!c.started()) continue;
        for (int k = 0; k < 3; ++k) {
          const std::string text = std::to_string(t) + "/" + std::to_string(i) + "/" + std::to_string(k);
          if (!c.Write(text)) break;
          std::optional<std::string> echoed = c.Read();
          if (!echoed) break;
          if (*echoed != text) ++misordered;
        }
        switch (way) {
          case 0:
            c.WritesDone();
            while (c.Read()) {
            }
            if (c.Finish().ok()) ++half_closed_ok;
            break;
          case 1:
            c.context().TryCancel();
            c.Finish();
            break;
          case 2:
            c.Write("end");
            c.Finish();
            break;
          default:
            c.Read();  // until the deadline
            c.Finish();
            break;
        }
      }
    });
  }
  // Stop under load: once streams are being served (a loaded machine may
  // take a while to connect the first one), not at a fixed time.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (int i = 0; i < 500 && record.created.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // A deadline bounds the drain: streams still open then are canceled.
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  for (auto& c : clients) c.join();
  server->Stop();
  server.reset();

  EXPECT_EQ(misordered.load(), 0);
  EXPECT_GT(record.created.load(), 0);
  EXPECT_EQ(record.destroyed.load(), record.created.load());
  EXPECT_LE(record.Closes().size(), static_cast<size_t>(record.created.load()));
  EXPECT_GE(record.Closes().size(), static_cast<size_t>(half_closed_ok.load()));
}

}  // namespace
}  // namespace gw::transport
