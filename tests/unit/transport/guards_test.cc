/*
 * These tests exercise RunGuarded, which runs a stream step inside a list of guards and returns
 * the step's optional gRPC status, where nullopt means the stream goes on. RecoveryGuard turns a
 * thrown value into an INTERNAL status and writes an ERROR record. DisconnectGuard turns a client
 * cancel or a closing transport into OK with a DEBUG record, and passes other results through. The
 * fixture routes the default logger to a capture sink and restores the previous logger afterwards,
 * so each test sees only its own records.
 */
#include "transport/guards.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "support/capture_sink.h"

namespace gw::transport {
namespace {

class GuardsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = log::Default();
    // Debug level is needed, otherwise DisconnectGuard's DEBUG records would never reach the sink.
    log::SetDefault(log::Logger(sink_, log::kDebug));
  }
  // Restoring the logger keeps later tests from writing into this test's sink.
  void TearDown() override { log::SetDefault(previous_); }

  std::shared_ptr<testing::CaptureSink> sink_ = std::make_shared<testing::CaptureSink>();
  log::Logger previous_ = log::Default();
};

// The expected messages show how each thrown type is described: a std::exception by its what()
// text, an int by its type name, and a std::string by its contents.
TEST_F(GuardsTest, RecoveryTurnsExceptionsIntoInternal) {
  struct Case {
    std::function<void()> fault;
    std::string want;
  } cases[] = {
      {[] { throw std::runtime_error("nil map write"); }, "recovered: nil map write"},
      {[] { throw 42; }, "recovered: exception of type int"},
      {[] { throw std::string("text"); }, "recovered: text"},
  };
  for (const auto& c : cases) {
    // DisconnectGuard is the inner guard, so each exception passes through it to RecoveryGuard,
    // and the resulting INTERNAL status is returned as is.
    auto result =
        RunGuarded({RecoveryGuard(), DisconnectGuard()}, kProcessMethod, [&]() -> std::optional<grpc::Status> {
          c.fault();
          // This return is never reached. It exists only so the lambda has the step's return type.
          return std::nullopt;
        });
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(result->error_message(), c.want);
  }
  const auto records = sink_->WithMessage("ext_proc stream panic recovered");
  ASSERT_EQ(records.size(), 3u);
  EXPECT_NE(records[0].find(R"("level":"ERROR")"), std::string::npos);
  // The record carries the full gRPC path of kProcessMethod and the panic text. The match ends at
  // the opening quote of "stack", so the stack's contents are not checked.
  EXPECT_NE(records[0].find(
                R"("method":"/envoy.service.ext_proc.v3.ExternalProcessor/Process","panic":"nil map write","stack":")"),
            std::string::npos)
      << records[0];
  EXPECT_EQ(records[0].find("\"component\""), std::string::npos);
}

// Both an ongoing stream (nullopt) and a failed status pass through unchanged, and nothing is
// logged when nothing was thrown.
TEST_F(GuardsTest, RecoveryPassesResultsThrough) {
  auto ongoing = RunGuarded({RecoveryGuard()}, kProcessMethod, [] { return std::optional<grpc::Status>(); });
  EXPECT_FALSE(ongoing.has_value());
  auto failed = RunGuarded({RecoveryGuard()}, kProcessMethod, [] {
    return std::optional<grpc::Status>(grpc::Status(grpc::StatusCode::INTERNAL, "send: x"));
  });
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->error_message(), "send: x");
  EXPECT_TRUE(sink_->Lines().empty());
}

// UNAVAILABLE becomes OK only when its message says the transport is closing, as the "connection
// refused" case shows. CANCELLED always becomes OK.
TEST_F(GuardsTest, DisconnectTable) {
  struct Case {
    grpc::Status in;
    grpc::StatusCode want;
    const char* record;
  } cases[] = {
      {grpc::Status(grpc::StatusCode::CANCELLED, "context canceled"), grpc::StatusCode::OK,
       "ext_proc stream: client disconnected"},
      {grpc::Status(grpc::StatusCode::UNAVAILABLE, "rpc error: transport is closing"), grpc::StatusCode::OK,
       "ext_proc stream: transport closing"},
      {grpc::Status(grpc::StatusCode::UNAVAILABLE, "connection refused"), grpc::StatusCode::UNAVAILABLE, nullptr},
      {grpc::Status(grpc::StatusCode::INTERNAL, "dispatch: x"), grpc::StatusCode::INTERNAL, nullptr},
      {grpc::Status::OK, grpc::StatusCode::OK, nullptr},
  };
  for (const auto& c : cases) {
    auto before = sink_->Lines().size();
    auto result = RunGuarded({DisconnectGuard()}, kProcessMethod, [&] { return std::optional<grpc::Status>(c.in); });
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->error_code(), c.want) << c.in.error_message();
    // The message is compared only when the status passes through, since an OK status carries
    // none.
    if (c.want != grpc::StatusCode::OK) {
      EXPECT_EQ(result->error_message(), c.in.error_message());
    }
    const auto lines = sink_->Lines();
    if (c.record == nullptr) {
      EXPECT_EQ(lines.size(), before);
    } else {
      ASSERT_EQ(lines.size(), before + 1);
      EXPECT_NE(lines.back().find(std::string("\"msg\":\"") + c.record + "\""), std::string::npos);
      EXPECT_NE(lines.back().find("\"level\":\"DEBUG\""), std::string::npos);
      // The code field is the integer of the incoming status, for example 1 for CANCELLED and 14
      // for UNAVAILABLE.
      EXPECT_NE(lines.back().find("\"code\":" + std::to_string(static_cast<int>(c.in.error_code()))),
                std::string::npos);
    }
  }
}

// Guards wrap the step outermost first, each sees the method, and what the
// inner ones return reaches the outer ones; with no guards the step runs
// bare. A guard may also run its continuation more than once or not at all.
TEST_F(GuardsTest, ChainOrderAndResults) {
  std::string trace;
  // Each guard adds its letter before calling next and the upper-case letter after, for example
  // 'b' − 'a' + 'A' = 'B'. The trace therefore shows how the guards nest.
  auto recording = [&trace](char name) -> StreamGuard {
    return [&trace, name](std::string_view method, const StreamStep& next) -> std::optional<grpc::Status> {
      EXPECT_EQ(method, "/m");
      trace += name;
      std::optional<grpc::Status> result = next();
      trace += static_cast<char>(name - 'a' + 'A');
      return result;
    };
  };
  const StreamStep step = [&trace] {
    trace += '*';
    return std::optional<grpc::Status>(grpc::Status(grpc::StatusCode::NOT_FOUND, "x"));
  };

  // "abc*CBA" shows that the first guard in the list is the outermost and that the step's
  // NOT_FOUND status travels out through all three guards.
  auto result = RunGuarded({recording('a'), recording('b'), recording('c')}, "/m", step);
  EXPECT_EQ(trace, "abc*CBA");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->error_code(), grpc::StatusCode::NOT_FOUND);

  trace.clear();
  result = RunGuarded({}, "/m", step);
  EXPECT_EQ(trace, "*");
  ASSERT_TRUE(result.has_value());

  trace.clear();
  // The first result is discarded, and only the second run's status is returned.
  const StreamGuard twice = [](std::string_view, const StreamStep& next) {
    next();
    return next();
  };
  const StreamGuard skip = [](std::string_view, const StreamStep&) {
    return std::optional<grpc::Status>(grpc::Status::OK);
  };
  result = RunGuarded({twice, recording('a')}, "/m", step);
  EXPECT_EQ(trace, "a*Aa*A");
  trace.clear();
  // skip never calls next, so b and the step never run. a still receives skip's OK status and
  // returns it.
  result = RunGuarded({recording('a'), skip, recording('b')}, "/m", step);
  EXPECT_EQ(trace, "aA");
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->ok());
}

}  // namespace
}  // namespace gw::transport
