#include "transport/stream_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "transport/stream_fixture.h"

namespace gw::transport {
namespace {

using testing::Client;
using testing::EchoCall;
using testing::kEcho;
using testing::NewServerUnderTest;
using testing::Record;
using testing::ServerUnderTest;

// Every test here runs against both servers: gRPC's runtime ("grpc") and
// our own HTTP/2 ("h2"), through a real HTTP/2 client on loopback.
class StreamServerTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    server_ = NewServerUnderTest(
        GetParam(),
        [this](const std::string& method) -> std::unique_ptr<CallHandler> {
          if (method != kEcho) return nullptr;
          return std::make_unique<EchoCall>(record_);
        },
        2);
    channel_ = server_->channel();
  }
  void TearDown() override { server_.reset(); }

  // Waits for the asynchronous end of `n` calls.
  void waitForDestroyed(int n) {
    for (int i = 0; i < 400 && record_.destroyed.load() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  Record record_;
  std::unique_ptr<ServerUnderTest> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

INSTANTIATE_TEST_SUITE_P(Servers, StreamServerTest, ::testing::Values("grpc", "h2"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

TEST_P(StreamServerTest, EchoesInOrderAndEndsAtHalfClose) {
  Client c(channel_, kEcho);
  ASSERT_TRUE(c.started());
  for (const char* text : {"one", "two", ""}) {
    ASSERT_TRUE(c.Write(text));
    EXPECT_EQ(c.Read(), std::optional<std::string>(text));
  }
  c.WritesDone();
  EXPECT_EQ(c.Read(), std::nullopt);
  EXPECT_TRUE(c.Finish().ok());
  waitForDestroyed(1);
  EXPECT_EQ(record_.Closes(), std::vector<std::string>{"half-close"});
  EXPECT_EQ(record_.destroyed.load(), 1);
}

// Every way a call can end reaches the handler once, and the handler is
// gone afterwards: the status it asked for, a reset, a deadline, a
// compressed message (refused before any handler step), an unknown method.
TEST_P(StreamServerTest, EachWayAStreamEndsIsSeenOnce) {
  struct Case {
    std::string name;
    std::string method;
    std::function<void(grpc::ClientContext&)> setup;
    std::function<void(Client&)> drive;
    grpc::StatusCode want;
    std::vector<std::string> closes;
    int messages;
  } cases[] = {
      {"handler ends it", kEcho, nullptr, [](Client& c) { c.Write("end"); }, grpc::StatusCode::ABORTED, {}, 1},
      {"client cancels",
       kEcho,
       nullptr,
       [](Client& c) {
         c.Write("x");
         c.Read();
         c.context().TryCancel();
       },
       grpc::StatusCode::CANCELLED,
       {"canceled"},
       1},
      {"deadline passes",
       kEcho,
       [](grpc::ClientContext& ctx) {
         ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(100));
       },
       [](Client& c) {
         c.Write("x");
         c.Read();
         std::this_thread::sleep_for(std::chrono::milliseconds(300));
       },
       grpc::StatusCode::DEADLINE_EXCEEDED,
       {"canceled"},
       1},
      {"compressed message",
       kEcho,
       [](grpc::ClientContext& ctx) { ctx.set_compression_algorithm(GRPC_COMPRESS_GZIP); },
       [](Client& c) { c.Write(std::string(4096, 'a')); },
       grpc::StatusCode::UNIMPLEMENTED,
       {"any"},
       0},
      {"unknown method",
       "/test.Echo/Other",
       nullptr,
       [](Client& c) { c.Write("x"); },
       grpc::StatusCode::UNIMPLEMENTED,
       {},
       0},
  };
  int calls = 0;
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const int messages_before = record_.messages.load();
    const size_t closes_before = record_.Closes().size();
    const int created_before = record_.created.load();
    {
      Client c(channel_, tc.method, tc.setup);
      ASSERT_TRUE(c.started());
      tc.drive(c);
      while (c.Read()) {
      }
      EXPECT_EQ(c.Finish().error_code(), tc.want);
    }
    // gRPC's runtime refuses a compressed message by ending the call
    // itself, after the handler was made; our own server refuses the
    // call's grpc-encoding before making one. Either way a handler that
    // was made sees one end.
    const bool either = tc.closes == std::vector<std::string>{"any"};
    const int made = record_.created.load() - created_before;
    const bool handled = either ? made == 1 : tc.method == kEcho;
    if (handled) ++calls;
    waitForDestroyed(calls);
    const size_t want_closes = either ? static_cast<size_t>(made) : tc.closes.size();
    for (int i = 0; i < 200 && record_.Closes().size() < closes_before + want_closes; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::vector<std::string> closes = record_.Closes();
    std::vector<std::string> seen(closes.begin() + static_cast<long>(closes_before), closes.end());
    if (either) {
      EXPECT_EQ(seen.size(), static_cast<size_t>(made));
    } else {
      EXPECT_EQ(seen, tc.closes);
    }
    EXPECT_EQ(record_.messages.load() - messages_before, tc.messages);
    EXPECT_EQ(made, handled ? 1 : 0);
    EXPECT_EQ(record_.destroyed.load(), record_.created.load());
  }
}

// Shutting the server down lets an open stream finish: it keeps being
// served, and the shutdown completes when the stream ends.
TEST_P(StreamServerTest, ShutdownDrainsOpenStreams) {
  Client c(channel_, kEcho);
  ASSERT_TRUE(c.Write("before"));
  ASSERT_EQ(c.Read(), std::optional<std::string>("before"));

  std::atomic<bool> shut{false};
  std::thread shutdown([&] {
    server_->Shutdown();
    shut = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(shut.load());
  EXPECT_TRUE(c.Write("during"));
  EXPECT_EQ(c.Read(), std::optional<std::string>("during"));
  c.WritesDone();
  EXPECT_EQ(c.Read(), std::nullopt);
  EXPECT_TRUE(c.Finish().ok());
  shutdown.join();
  EXPECT_TRUE(shut.load());
  server_->Stop();
  EXPECT_EQ(record_.Closes(), std::vector<std::string>{"half-close"});
  EXPECT_EQ(record_.destroyed.load(), 1);
}

// A shutdown with a deadline cancels what is still open when it passes;
// each handler still sees its end once.
TEST_P(StreamServerTest, ShutdownDeadlineCancelsIdleStreams) {
  Client a(channel_, kEcho);
  Client b(channel_, kEcho);
  ASSERT_TRUE(a.Write("a") && a.Read());
  ASSERT_TRUE(b.Write("b") && b.Read());
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(50));
  server_->Stop();
  EXPECT_EQ(record_.Closes(), (std::vector<std::string>{"canceled", "canceled"}));
  EXPECT_EQ(record_.destroyed.load(), 2);
  EXPECT_NE(a.Finish().error_code(), grpc::StatusCode::OK);
  EXPECT_NE(b.Finish().error_code(), grpc::StatusCode::OK);
}

}  // namespace
}  // namespace gw::transport
