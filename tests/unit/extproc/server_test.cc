/*
 * Runs the ext_proc gRPC server in-process against scripted stream handlers to check how it drives
 * them: messages answered in order per stream, Finish called once per stream with the cause of its
 * end, handler exceptions and errors turned into INTERNAL statuses, and receive failures logged.
 * ScriptedServer builds one ScriptedHandler per stream, and all handlers record into a shared
 * Tally that the tests read. ServerTest starts the server before each test and shuts it down
 * after, using an in-process channel with unlimited client message sizes so only the server's
 * limits are exercised. A final test builds the production server through NewServer to check that
 * its options reach the exchange.
 */
#include "extproc/server.h"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "envoy/service/ext_proc/v3/external_processor.grpc.pb.h"
#include "support/capture_sink.h"
#include "transport/limits.h"

namespace gw::extproc {
namespace {

using Stream = grpc::ClientReaderWriter<pb::ProcessingRequest, pb::ProcessingResponse>;

// Counts how the server drives its handlers.
struct Tally {
  // Incremented from gRPC's handler threads, hence atomic; counts Handle calls across all streams.
  std::atomic<int> handled{0};
  std::mutex mu;
  // Guarded by `mu`; one entry is pushed per Finish call.
  std::vector<std::string> ends;  // Finish's cause, one per stream

  // Returns a copy taken under the lock so tests can inspect it while streams are still ending.
  std::vector<std::string> Ends() {
    std::lock_guard lock(mu);
    return ends;
  }
};

// Answers every message with an empty response of the matching kind,
// throws on a request body "panic", fails on "fail", and notes what
// Finish was given.
class ScriptedHandler final : public StreamHandler {
 public:
  ScriptedHandler(Tally& t, log::Logger logger) : tally_(t), log_(std::move(logger)) {}
  Result<pb::ProcessingResponse> Handle(const pb::ProcessingRequest& r) override {
    ++tally_.handled;
    // Throwing rather than returning tests the server's exception recovery path.
    if (r.has_request_body() && r.request_body().body() == "panic") throw std::runtime_error("handler exploded");
    if (r.has_request_body() && r.request_body().body() == "fail") return Error("phase failed");
    pb::ProcessingResponse resp;
    if (r.has_request_headers()) resp.mutable_request_headers();
    // The request body is answered with its length in decimal, so a test can check a large body
    // arrived whole without echoing it.
    if (r.has_request_body())
      resp.mutable_request_body()->mutable_response()->mutable_body_mutation()->set_body(
          std::to_string(r.request_body().body().size()));
    if (r.has_response_headers()) resp.mutable_response_headers();
    if (r.has_response_body()) resp.mutable_response_body();
    return resp;
  }
  // Locks the shared tally because several streams can finish at the same time.
  void Finish(const Error& streamEnd) noexcept override {
    std::lock_guard lock(tally_.mu);
    tally_.ends.push_back(streamEnd.message());
  }
  std::string_view PhaseLabel() const override { return "unclassified"; }
  const log::Logger& Log() const override { return log_; }
  const telemetry::Context& StreamContext() const override { return ctx_; }

 private:
  Tally& tally_;
  log::Logger log_;
  telemetry::Context ctx_;
};

class ScriptedServer final : public Server {
  // No handler dependency beyond a no-op meter and the logger, and the two guards the failure
  // tests rely on for recovered exceptions and client disconnects.
  static ServerConfig config(const log::Logger& logger) {
    return ServerConfig{Dependencies(nullptr, std::make_shared<metering::NopMeter>(), logger),
                        {transport::RecoveryGuard(), transport::DisconnectGuard()}};
  }

 public:
  ScriptedServer(Tally& t, log::Logger logger) : Server(config(logger)), tally_(t), logger_(std::move(logger)) {}

 protected:
  // Called per stream; each handler shares the fixture's tally and logger.
  std::unique_ptr<StreamHandler> newStreamHandler() const override {
    return std::make_unique<ScriptedHandler>(tally_, logger_);
  }

 private:
  Tally& tally_;
  log::Logger logger_;
};

class ServerTest : public ::testing::Test {
 protected:
  // The default logger is replaced first so anything the server logs outside a handler is also
  // captured by `sink_`.
  void SetUp() override {
    previous_ = log::Default();
    log::SetDefault(log::Logger(sink_, log::kDebug));
    service_ = std::make_unique<ScriptedServer>(tally_, log::Logger(sink_, log::kDebug));
    grpc::ServerBuilder builder;
    // The service must be added to the builder before BuildAndStart, and is started only once the
    // server is running.
    service_->AddTo(builder);
    server_ = builder.BuildAndStart();
    service_->Start();
    grpc::ChannelArguments args;
    // -1 means unlimited in gRPC, so the client never rejects a message itself and size tests see
    // the server's limits.
    args.SetMaxSendMessageSize(-1);
    args.SetMaxReceiveMessageSize(-1);
    channel_ = server_->InProcessChannel(args);
    stub_ = pb::ExternalProcessor::NewStub(channel_);
  }
  // The gRPC server is shut down before the service stops, and the previous default logger is
  // restored for later tests.
  void TearDown() override {
    server_->Shutdown();
    service_->Stop();
    log::SetDefault(previous_);
  }

  // Every body is marked end_of_stream, so each call is a complete one-message body.
  static pb::ProcessingRequest Body(const std::string& body) {
    pb::ProcessingRequest r;
    r.mutable_request_body()->set_body(body);
    r.mutable_request_body()->set_end_of_stream(true);
    return r;
  }

  // Waits for the asynchronous end of `n` streams.
  void WaitForEnds(size_t n) {
    // Polls for up to 400 × 5 ms = 2 s, because Finish can run after the client already saw the
    // stream end.
    for (int i = 0; i < 400 && tally_.Ends().size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  std::shared_ptr<testing::CaptureSink> sink_ = std::make_shared<testing::CaptureSink>();
  log::Logger previous_ = log::Default();
  Tally tally_;
  std::unique_ptr<ScriptedServer> service_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<pb::ExternalProcessor::Stub> stub_;
};

TEST_F(ServerTest, ConcurrentStreamsAreAnsweredInOrderAndFinishOnceAtHalfClose) {
  constexpr int kStreams = 8;
  std::vector<std::thread> clients;
  std::atomic<int> ok_streams{0};
  for (int i = 0; i < kStreams; ++i) {
    clients.emplace_back([&] {
      grpc::ClientContext ctx;
      auto stream = stub_->Process(&ctx);
      // Each client sends one message of each phase and reads its answer before the next write, so
      // an out-of-order reply fails `all`.
      std::vector<pb::ProcessingRequest> reqs(4);
      reqs[0].mutable_request_headers();
      reqs[1] = Body("{}");
      reqs[2].mutable_response_headers();
      reqs[3].mutable_response_body()->set_body("data: x\n\n");
      const pb::ProcessingResponse::ResponseCase want[] = {
          pb::ProcessingResponse::kRequestHeaders, pb::ProcessingResponse::kRequestBody,
          pb::ProcessingResponse::kResponseHeaders, pb::ProcessingResponse::kResponseBody};
      bool all = true;
      for (int k = 0; k < 4; ++k) {
        pb::ProcessingResponse resp;
        all = all && stream->Write(reqs[k]) && stream->Read(&resp) && resp.response_case() == want[k];
      }
      stream->WritesDone();
      // A stream counts as successful only if every reply matched and the server's final status is
      // OK.
      if (all && stream->Finish().ok()) ++ok_streams;
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(ok_streams.load(), kStreams);
  // 8 streams × 4 messages = 32 Handle calls in total.
  EXPECT_EQ(tally_.handled.load(), kStreams * 4);
  // Finish runs once per stream, before the client sees the stream's end,
  // and is told the stream ended with Envoy's half-close.
  EXPECT_EQ(tally_.Ends(), std::vector<std::string>(kStreams, ErrEndOfStream().message()));
  // A client half-close is a normal end, so no receive failure may be logged.
  EXPECT_TRUE(sink_->WithMessage("stream recv failed").empty());
}

TEST_F(ServerTest, FaultingHandlerEndsOnlyItsOwnStream) {
  grpc::ClientContext healthy_ctx;
  auto healthy = stub_->Process(&healthy_ctx);
  pb::ProcessingResponse resp;
  // A healthy stream is opened first so the test can show it survives the other stream's failure.
  ASSERT_TRUE(healthy->Write(Body("{}")) && healthy->Read(&resp));

  grpc::ClientContext ctx;
  auto stream = stub_->Process(&ctx);
  ASSERT_TRUE(stream->Write(Body("panic")));
  // The thrown exception ends the faulting stream without any reply.
  EXPECT_FALSE(stream->Read(&resp));
  const grpc::Status status = stream->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  // The exception message is reported to the client with a "recovered: " prefix.
  EXPECT_EQ(status.error_message(), "recovered: handler exploded");
  EXPECT_EQ(sink_->WithMessage("ext_proc stream panic recovered").size(), 1u);
  // Finish ran inside the guards, told of the failure.
  EXPECT_EQ(tally_.Ends(), std::vector<std::string>{"recovered: handler exploded"});

  // The other stream goes on.
  ASSERT_TRUE(healthy->Write(Body("{}")) && healthy->Read(&resp));
  EXPECT_EQ(resp.response_case(), pb::ProcessingResponse::kRequestBody);
  healthy->WritesDone();
  EXPECT_TRUE(healthy->Finish().ok());
  // The healthy stream's Finish adds the second entry.
  EXPECT_EQ(tally_.Ends().size(), 2u);
}

TEST_F(ServerTest, DispatchFailureIsLoggedAndInternal) {
  grpc::ClientContext ctx;
  auto stream = stub_->Process(&ctx);
  ASSERT_TRUE(stream->Write(Body("fail")));
  pb::ProcessingResponse resp;
  EXPECT_FALSE(stream->Read(&resp));
  const grpc::Status status = stream->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  // The client sees the handler's error with a "dispatch: " prefix, while Finish receives the bare
  // error.
  EXPECT_EQ(status.error_message(), "dispatch: phase failed");
  const auto records = sink_->WithMessage("dispatch failed");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("\"error\":\"phase failed\""), std::string::npos) << records[0];
  EXPECT_EQ(tally_.Ends(), std::vector<std::string>{"phase failed"});
}

TEST_F(ServerTest, CancelledStreamFinishesQuietly) {
  {
    grpc::ClientContext ctx;
    auto stream = stub_->Process(&ctx);
    pb::ProcessingResponse resp;
    ASSERT_TRUE(stream->Write(Body("{}")) && stream->Read(&resp));
    // Cancelling from the client ends the stream on the server; the next Read fails.
    ctx.TryCancel();
    EXPECT_FALSE(stream->Read(&resp));
    stream->Finish();
  }
  WaitForEnds(1);
  ASSERT_EQ(tally_.Ends().size(), 1u);
  // The canceled error is classified as a cancellation, which is why no receive or send failure is
  // logged.
  EXPECT_TRUE(isStreamCanceled(ErrCanceled()));
  EXPECT_EQ(tally_.Ends()[0], ErrCanceled().message());
  EXPECT_TRUE(sink_->WithMessage("stream recv failed").empty());
  EXPECT_TRUE(sink_->WithMessage("stream send failed").empty());
}

// A stream whose deadline (`grpc-timeout`) passes is canceled by the
// runtime: its handler is told so once, quietly, and the next stream is
// served as usual.
TEST_F(ServerTest, DeadlineEndsTheStreamAsCanceled) {
  {
    grpc::ClientContext ctx;
    // A 100 ms deadline that expires while the client is blocked on the second Read.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(100));
    auto stream = stub_->Process(&ctx);
    pb::ProcessingResponse resp;
    ASSERT_TRUE(stream->Write(Body("{}")) && stream->Read(&resp));
    EXPECT_FALSE(stream->Read(&resp));
    EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  }
  WaitForEnds(1);
  // A deadline reaches the handler as an ordinary cancel, not as a distinct deadline error.
  EXPECT_EQ(tally_.Ends(), std::vector<std::string>{ErrCanceled().message()});
  EXPECT_TRUE(sink_->WithMessage("stream recv failed").empty());

  // A new stream after the expired one is served normally.
  grpc::ClientContext ctx;
  auto stream = stub_->Process(&ctx);
  pb::ProcessingResponse resp;
  ASSERT_TRUE(stream->Write(Body("{}")) && stream->Read(&resp));
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
  EXPECT_EQ(tally_.Ends().size(), 2u);
}

// A message that does not parse is a receive failure of its own, not a
// silent end of stream: it is logged and ends the stream with an error.
TEST_F(ServerTest, UnparsableMessageFailsTheStream) {
  // A generic call lets the test write raw bytes that the typed stub could not produce.
  grpc::GenericStub generic(channel_);
  grpc::ClientContext ctx;
  grpc::CompletionQueue cq;
  auto call = generic.PrepareCall(&ctx, std::string(transport::kProcessMethod), &cq);
  void* tag = nullptr;
  bool ok = false;
  // Tags 1, 2 and 3 mark the start, the write and the finish, so the loop below can wait
  // specifically for the finish.
  call->StartCall(reinterpret_cast<void*>(1));
  ASSERT_TRUE(cq.Next(&tag, &ok) && ok);
  // Field 2 (request_headers) as a length-delimited field whose length runs
  // past the end of the message.
  const char garbage[] = {0x12, 0x7f, 0x01};
  grpc::Slice slice(garbage, sizeof garbage);
  grpc::ByteBuffer buffer(&slice, 1);
  call->Write(buffer, reinterpret_cast<void*>(2));
  ASSERT_TRUE(cq.Next(&tag, &ok));
  grpc::Status status;
  call->Finish(&status, reinterpret_cast<void*>(3));
  // Other completions are drained until the finish tag arrives, which guarantees `status` is
  // filled.
  while (cq.Next(&tag, &ok) && tag != reinterpret_cast<void*>(3)) {
  }
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(status.error_message().rfind("grpc: failed to unmarshal the received message: ", 0), 0u)
      << status.error_message();
  EXPECT_EQ(sink_->WithMessage("stream recv failed").size(), 1u);
  // The handler never sees the bad message, but Finish still runs once for the stream.
  EXPECT_EQ(tally_.handled.load(), 0);
  EXPECT_EQ(tally_.Ends().size(), 1u);
  // The completion queue must be shut down and drained before it is destroyed.
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
}

// Any body Envoy is configured to buffer arrives in one message; gRPC's
// default 4 MiB limit must not fail it.
TEST_F(ServerTest, AcceptsMessagesUpToEnvoysBufferLimit) {
  // The body is exactly as large as Envoy's buffer limit, which is expected to fit the server's
  // receive limit.
  const std::string body(static_cast<size_t>(transport::kEnvoyBufferLimitBytes), 'x');
  grpc::ClientContext ctx;
  auto stream = stub_->Process(&ctx);
  pb::ProcessingResponse resp;
  ASSERT_TRUE(stream->Write(Body(body)));
  ASSERT_TRUE(stream->Read(&resp));
  // The reply is the body's length, confirming every byte arrived.
  EXPECT_EQ(resp.request_body().response().body_mutation().body(), std::to_string(body.size()));
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
}

// One byte more than the limit fails the stream like any other receive
// failure: counted, logged, and ended with an error Envoy sees.
TEST_F(ServerTest, MessageOverTheLimitFailsTheStreamVisibly) {
  // A body of exactly the limit already overflows it once field tags and length prefixes are
  // added, which the ASSERT_GT confirms.
  const pb::ProcessingRequest big = Body(std::string(static_cast<size_t>(transport::kMaxReceiveMessageBytes), 'x'));
  ASSERT_GT(big.ByteSizeLong(), static_cast<size_t>(transport::kMaxReceiveMessageBytes));
  grpc::ClientContext ctx;
  auto stream = stub_->Process(&ctx);
  pb::ProcessingResponse resp;
  stream->Write(big);
  EXPECT_FALSE(stream->Read(&resp));
  const grpc::Status status = stream->Finish();
  // The size failure reaches the client as RESOURCE_EXHAUSTED.
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << status.error_message();
  WaitForEnds(1);
  const auto records = sink_->WithMessage("stream recv failed");
  ASSERT_EQ(records.size(), 1u);
  // The logged message names the actual and allowed sizes, e.g. the serialized size against
  // kMaxReceiveMessageBytes.
  EXPECT_NE(records[0].find("grpc: received message larger than max (" + std::to_string(big.ByteSizeLong()) + " vs. " +
                            std::to_string(transport::kMaxReceiveMessageBytes) + ")"),
            std::string::npos)
      << records[0];
  EXPECT_EQ(tally_.handled.load(), 0);
  // The oversized message is never handled, but Finish still runs once.
  EXPECT_EQ(tally_.Ends().size(), 1u);
}

TEST_F(ServerTest, OtherMethodsAreUnimplemented) {
  grpc::GenericStub generic(channel_);
  grpc::ClientContext ctx;
  grpc::CompletionQueue cq;
  // A method name the service does not register, on the same service path.
  auto call = generic.PrepareCall(&ctx, "/envoy.service.ext_proc.v3.ExternalProcessor/Other", &cq);
  void* tag = nullptr;
  bool ok = false;
  call->StartCall(reinterpret_cast<void*>(1));
  cq.Next(&tag, &ok);
  grpc::Status status;
  call->Finish(&status, reinterpret_cast<void*>(3));
  while (cq.Next(&tag, &ok) && tag != reinterpret_cast<void*>(3)) {
  }
  // Unknown methods are refused by gRPC before any handler is created, so nothing is handled.
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(tally_.handled.load(), 0);
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
}

}  // namespace
}  // namespace gw::extproc

namespace gw::extproc {
namespace {

// The server NewServer builds, with its options, drives the real exchange:
// a caller without identity is refused in-band, a caller the header fallback
// accepts is admitted, and each stream completes once.
TEST(NewServerTest, OptionsReachTheExchange) {
  // One sink is shared across both cases, so the log counts at the end cover both.
  auto sink = std::make_shared<testing::CaptureSink>();
  struct Case {
    std::string name;
    std::vector<Server::Option> options;
    pb::ProcessingResponse::ResponseCase want;
  } cases[] = {
      {"default resolver refuses", {}, pb::ProcessingResponse::kImmediateResponse},
      {"header fallback admits",
       {WithResolver(identity::Resolver(identity::Config{true}))},
       pb::ProcessingResponse::kRequestHeaders},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built without a first dependency (nullptr) and with a no-op meter; only the options differ
    // between the cases.
    auto service = NewServer(nullptr, std::make_shared<metering::NopMeter>(), log::Logger(sink, log::kInfo), c.options);
    grpc::ServerBuilder builder;
    service->AddTo(builder);
    auto server = builder.BuildAndStart();
    service->Start();
    auto stub = pb::ExternalProcessor::NewStub(server->InProcessChannel(grpc::ChannelArguments()));
    grpc::ClientContext ctx;
    auto stream = stub->Process(&ctx);
    pb::ProcessingRequest headers;
    // The headers name the caller through x-partition, x-namespace and x-service but carry no
    // client certificate.
    for (const auto& [k, v] : {std::pair{":method", "POST"},
                               {":path", "/v1/chat/completions"},
                               {"x-partition", "p"},
                               {"x-namespace", "n"},
                               {"x-service", "s"}}) {
      auto* h = headers.mutable_request_headers()->mutable_headers()->add_headers();
      h->set_key(k);
      h->set_raw_value(v);
    }
    pb::ProcessingResponse resp;
    ASSERT_TRUE(stream->Write(headers) && stream->Read(&resp));
    // A refusal comes back in-band as an immediate response; admission returns an ordinary
    // request-headers answer.
    EXPECT_EQ(resp.response_case(), c.want);
    stream->WritesDone();
    // Both the refusal and the admitted stream end with an OK gRPC status.
    EXPECT_TRUE(stream->Finish().ok());
    // Each case shuts down its own server and stops its service before the next one starts.
    server->Shutdown();
    service->Stop();
  }
  // Only the refused exchange completes here, as the admitted one ends before any response.
  EXPECT_EQ(sink->WithMessage("request completed").size(), 1u);  // the refusal
  EXPECT_EQ(sink->WithMessage("request admitted").size(), 1u);
}

}  // namespace
}  // namespace gw::extproc
