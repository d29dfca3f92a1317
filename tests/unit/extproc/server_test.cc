#include "extproc/server.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "support/capture_sink.h"

namespace gw::extproc {
namespace {

using Stream = grpc::ClientReaderWriter<pb::ProcessingRequest, pb::ProcessingResponse>;

// Counts how the server drives its handlers.
struct Tally {
  std::atomic<int> finishes{0};
  std::atomic<int> handled{0};
  std::mutex mu;
  std::vector<std::string> errors;  // "phase/kind"
};

class CountingMetrics final : public StreamMetrics {
 public:
  explicit CountingMetrics(Tally& t) : tally_(t) {}
  void StreamError(std::string_view phase, std::string_view kind) override {
    std::lock_guard lock(tally_.mu);
    tally_.errors.push_back(std::string(phase) + "/" + std::string(kind));
  }

 private:
  Tally& tally_;
};

// Handles like the real dispatcher, but throws on a request body "panic"
// and fails on "fail", and counts Finish.
class ScriptedHandler final : public StreamHandler {
 public:
  ScriptedHandler(Tally& t, log::Logger logger)
      : tally_(t), inner_(std::make_shared<metering::NopMeter>(), std::move(logger)) {}
  Result<pb::ProcessingResponse> Handle(const pb::ProcessingRequest& r) override {
    ++tally_.handled;
    if (r.has_request_body() && r.request_body().body() == "panic") throw std::runtime_error("handler exploded");
    if (r.has_request_body() && r.request_body().body() == "fail") return Error("phase failed");
    return inner_.Handle(r);
  }
  void Finish() override { ++tally_.finishes; }
  void SetTerminationError(const Error& err) override { inner_.SetTerminationError(err); }
  std::string_view PhaseLabel() const override { return inner_.PhaseLabel(); }
  const log::Logger& Log() const override { return inner_.Log(); }

 private:
  Tally& tally_;
  dispatcher inner_;
};

class ScriptedServer final : public Server {
 public:
  ScriptedServer(Tally& t, log::Logger logger) : Server(std::make_shared<metering::NopMeter>(), logger), tally_(t) {}

 protected:
  std::unique_ptr<StreamHandler> newStreamHandler() const override {
    return std::make_unique<ScriptedHandler>(tally_, logger());
  }

 private:
  Tally& tally_;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = log::Default();
    log::SetDefault(log::Logger(sink_, log::kDebug));
    service_ = std::make_unique<ScriptedServer>(tally_, log::Logger(sink_, log::kDebug));
    service_->setGuards({transport::RecoveryGuard(), transport::DisconnectGuard()});
    service_->setMetrics(std::make_shared<CountingMetrics>(tally_));
    grpc::ServerBuilder builder;
    builder.RegisterService(service_.get());
    server_ = builder.BuildAndStart();
    stub_ = pb::ExternalProcessor::NewStub(server_->InProcessChannel(grpc::ChannelArguments()));
  }
  void TearDown() override {
    server_->Shutdown();
    log::SetDefault(previous_);
  }

  static pb::ProcessingRequest Body(const std::string& body) {
    pb::ProcessingRequest r;
    r.mutable_request_body()->set_body(body);
    return r;
  }

  std::shared_ptr<testing::CaptureSink> sink_ = std::make_shared<testing::CaptureSink>();
  log::Logger previous_ = log::Default();
  Tally tally_;
  std::unique_ptr<ScriptedServer> service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<pb::ExternalProcessor::Stub> stub_;
};

TEST_F(ServerTest, ConcurrentStreamsGetPassThroughAnswers) {
  constexpr int kStreams = 8;
  std::vector<std::thread> clients;
  std::atomic<int> ok_streams{0};
  for (int i = 0; i < kStreams; ++i) {
    clients.emplace_back([&] {
      grpc::ClientContext ctx;
      auto stream = stub_->Process(&ctx);
      std::vector<pb::ProcessingRequest> reqs(5);
      reqs[0].mutable_request_headers();
      reqs[1].mutable_request_body()->set_body("{}");
      reqs[2].mutable_response_headers();
      reqs[3].mutable_response_body()->set_body("data: x\n\n");
      reqs[4].mutable_request_trailers();
      const pb::ProcessingResponse::ResponseCase want[] = {
          pb::ProcessingResponse::kRequestHeaders, pb::ProcessingResponse::kRequestBody,
          pb::ProcessingResponse::kResponseHeaders, pb::ProcessingResponse::kResponseBody,
          pb::ProcessingResponse::RESPONSE_NOT_SET};
      bool all = true;
      for (int k = 0; k < 5; ++k) {
        pb::ProcessingResponse resp;
        all = all && stream->Write(reqs[k]) && stream->Read(&resp) && resp.response_case() == want[k];
      }
      stream->WritesDone();
      if (all && stream->Finish().ok()) ++ok_streams;
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(ok_streams.load(), kStreams);
  EXPECT_EQ(tally_.handled.load(), kStreams * 5);
  // Finish runs once per stream, before the client sees the stream's end.
  EXPECT_EQ(tally_.finishes.load(), kStreams);
  EXPECT_TRUE(tally_.errors.empty());
  EXPECT_TRUE(sink_->WithMessage("stream recv failed").empty());
}

TEST_F(ServerTest, FaultingHandlerEndsOnlyItsOwnStream) {
  grpc::ClientContext healthy_ctx;
  auto healthy = stub_->Process(&healthy_ctx);
  pb::ProcessingResponse resp;
  ASSERT_TRUE(healthy->Write(Body("{}")) && healthy->Read(&resp));

  grpc::ClientContext ctx;
  auto stream = stub_->Process(&ctx);
  ASSERT_TRUE(stream->Write(Body("panic")));
  EXPECT_FALSE(stream->Read(&resp));
  const grpc::Status status = stream->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(status.error_message(), "recovered: handler exploded");
  EXPECT_EQ(sink_->WithMessage("ext_proc stream panic recovered").size(), 1u);

  // The other stream goes on.
  ASSERT_TRUE(healthy->Write(Body("{}")) && healthy->Read(&resp));
  EXPECT_EQ(resp.response_case(), pb::ProcessingResponse::kRequestBody);
  healthy->WritesDone();
  EXPECT_TRUE(healthy->Finish().ok());
  EXPECT_EQ(tally_.finishes.load(), 2);
}

TEST_F(ServerTest, DispatchFailureIsCountedAndInternal) {
  grpc::ClientContext ctx;
  auto stream = stub_->Process(&ctx);
  ASSERT_TRUE(stream->Write(Body("fail")));
  pb::ProcessingResponse resp;
  EXPECT_FALSE(stream->Read(&resp));
  const grpc::Status status = stream->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(status.error_message(), "dispatch: phase failed");
  EXPECT_EQ(sink_->WithMessage("dispatch failed").size(), 1u);
  std::lock_guard lock(tally_.mu);
  EXPECT_EQ(tally_.errors, std::vector<std::string>{"unclassified/dispatch"});
  EXPECT_EQ(tally_.finishes.load(), 1);
}

TEST_F(ServerTest, CancelledStreamFinishesQuietly) {
  {
    grpc::ClientContext ctx;
    auto stream = stub_->Process(&ctx);
    ctx.TryCancel();
    pb::ProcessingResponse resp;
    EXPECT_FALSE(stream->Read(&resp));
    stream->Finish();
  }
  // The reactor completes asynchronously.
  for (int i = 0; i < 200 && tally_.finishes.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(tally_.finishes.load(), 1);
  EXPECT_TRUE(tally_.errors.empty());
  EXPECT_TRUE(sink_->WithMessage("stream recv failed").empty());
}

}  // namespace
}  // namespace gw::extproc
