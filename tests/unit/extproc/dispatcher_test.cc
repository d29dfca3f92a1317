/*
 * Tests the extproc dispatcher. isStreamCanceled recognises a canceled stream by error identity or
 * by gRPC code anywhere along the wrap chain. A dispatcher that has seen no request headers passes
 * response phases through as empty answers and answers other message kinds with no response.
 * phaseLabel names each stream role.
 */
#include "extproc/dispatcher.h"

#include <grpcpp/support/status.h>
#include <gtest/gtest.h>

#include "support/capture_sink.h"

namespace gw::extproc {
namespace {

TEST(IsStreamCanceledTest, Table) {
  struct Case {
    Error err;
    bool want;
  } cases[] = {
      {ErrCanceled(), true},
      {Error::Wrap("recv", ErrCanceled()), true},
      {Error::WithCode(grpc::StatusCode::CANCELLED, "canceled"), true},
      {Error::Wrap("x", Error::WithCode(grpc::StatusCode::UNAVAILABLE, "gone")), true},
      {Error::WithCode(grpc::StatusCode::INTERNAL, "boom"), false},
      {Error("context canceled"), false},  // same text, not the same error
      {ErrEndOfStream(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isStreamCanceled(c.err), c.want) << c.err.message();
}

// Before request headers a stream has no role: its response phases and any
// message kind the dispatcher does not handle pass unchanged.
TEST(DispatcherTest, PassThroughAnswers) {
  auto sink = std::make_shared<testing::CaptureSink>();
  // No request headers are sent, so the stream never gets a role. The sink captures debug-level
  // logs so the pass-through lines can be counted.
  dispatcher d(std::make_shared<const Dependencies>(nullptr, std::make_shared<metering::NopMeter>(),
                                                    log::Logger(sink, log::kDebug)));
  using Resp = pb::ProcessingResponse;
  struct Case {
    std::function<void(pb::ProcessingRequest&)> fill;
    Resp::ResponseCase want;
  } cases[] = {
      {[](auto& r) { r.mutable_response_headers(); }, Resp::kResponseHeaders},
      {[](auto& r) { r.mutable_response_body()->set_body("x"); }, Resp::kResponseBody},
      {[](auto& r) { r.mutable_response_body()->set_end_of_stream(true); }, Resp::kResponseBody},
      {[](auto& r) { r.mutable_request_trailers(); }, Resp::RESPONSE_NOT_SET},
      {[](auto& r) { r.mutable_response_trailers(); }, Resp::RESPONSE_NOT_SET},
      {[](auto&) {}, Resp::RESPONSE_NOT_SET},
  };
  // last holds the previous handlerTime so each call can be compared with the one before.
  std::chrono::nanoseconds last{0};
  for (const auto& c : cases) {
    pb::ProcessingRequest req;
    c.fill(req);
    auto resp = d.Handle(req);
    ASSERT_TRUE(resp.ok());
    EXPECT_EQ(resp->response_case(), c.want);
    // Pass-through: nothing inside the answer.
    Resp empty;
    if (c.want == Resp::kResponseHeaders) empty.mutable_response_headers();
    if (c.want == Resp::kResponseBody) empty.mutable_response_body();
    EXPECT_EQ(resp->SerializeAsString(), empty.SerializeAsString());
    // handlerTime must grow after every Handle call, so each answer adds the time spent inside the
    // dispatcher.
    EXPECT_GT(d.handlerTime, last);
    last = d.handlerTime;
  }
  // Three of the six cases are answered with no response set, and the count of three matches them.
  EXPECT_EQ(sink->WithMessage("unhandled processing request type, passing through").size(), 3u);
  EXPECT_EQ(d.PhaseLabel(), "unclassified");
  // Finishing a stream that never got request headers logs no completion line.
  d.Finish(ErrCanceled());
  EXPECT_EQ(sink->WithMessage("request completed").size(), 0u);
}

TEST(PhaseLabelTest, Roles) {
  EXPECT_EQ(phaseLabel(streamRole::unclassified), "unclassified");
  EXPECT_EQ(phaseLabel(streamRole::downstream), "downstream");
  EXPECT_EQ(phaseLabel(streamRole::upstream), "upstream");
}

}  // namespace
}  // namespace gw::extproc
