#include "transport/guards.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/capture_sink.h"

namespace gw::transport {
namespace {

class GuardsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = log::Default();
    log::SetDefault(log::Logger(sink_, log::kDebug));
  }
  void TearDown() override { log::SetDefault(previous_); }

  std::shared_ptr<testing::CaptureSink> sink_ = std::make_shared<testing::CaptureSink>();
  log::Logger previous_ = log::Default();
};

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
    auto result = RunGuarded({RecoveryGuard(), DisconnectGuard()}, kProcessMethod, [&]() -> std::optional<grpc::Status> {
      c.fault();
      return std::nullopt;
    });
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(result->error_message(), c.want);
  }
  const auto records = sink_->WithMessage("ext_proc stream panic recovered");
  ASSERT_EQ(records.size(), 3u);
  EXPECT_NE(records[0].find(R"("level":"ERROR")"), std::string::npos);
  EXPECT_NE(records[0].find(R"("method":"/envoy.service.ext_proc.v3.ExternalProcessor/Process","panic":"nil map write","stack":")"),
            std::string::npos)
      << records[0];
  EXPECT_EQ(records[0].find("\"component\""), std::string::npos);
}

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
      EXPECT_NE(lines.back().find("\"code\":" + std::to_string(static_cast<int>(c.in.error_code()))), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace gw::transport
