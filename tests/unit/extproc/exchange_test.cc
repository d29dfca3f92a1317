#include "extproc/exchange.h"

#include <grpcpp/support/status.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "extproc/exchange_fixture.h"

namespace gw::extproc {
namespace {

using namespace testing;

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
// message kind the exchange does not handle pass unchanged, and the time
// spent answering each of them counts as the stream's overhead.
TEST(ExchangeTest, PassThroughAnswers) {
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
  int unhandled = 0;
  for (const auto& c : cases) {
    Gateway gw;
    auto d = gw.Stream();
    pb::ProcessingRequest req;
    c.fill(req);
    auto resp = d->Handle(req);
    ASSERT_TRUE(resp.ok());
    EXPECT_EQ(resp->response_case(), c.want);
    // Pass-through: nothing inside the answer.
    Resp empty;
    if (c.want == Resp::kResponseHeaders) empty.mutable_response_headers();
    if (c.want == Resp::kResponseBody) empty.mutable_response_body();
    EXPECT_EQ(resp->SerializeAsString(), empty.SerializeAsString());
    unhandled += c.want == Resp::RESPONSE_NOT_SET ? 1 : 0;
    EXPECT_EQ(gw.sink->WithMessage("unhandled processing request type, passing through").size(),
              c.want == Resp::RESPONSE_NOT_SET ? 1u : 0u);
    EXPECT_EQ(d->PhaseLabel(), "unclassified");
    d->Finish(ErrCanceled());
    EXPECT_EQ(gw.sink->WithMessage("request completed").size(), 0u);
    const auto [seconds, count] = gw.Histogram("gateway.extproc.overhead", "phase", "unclassified");
    EXPECT_EQ(count, 1u);
    EXPECT_GT(seconds, 0);
  }
  EXPECT_EQ(unhandled, 3);
}

// The overhead is the time spent inside Handle: none for a stream that got
// no message, and never the time spent waiting for Envoy's next message.
TEST(ExchangeTest, OverheadExcludesTheWaitBetweenMessages) {
  Gateway gw;
  gw.Stream()->Finish(ErrCanceled());
  EXPECT_EQ(gw.Histogram("gateway.extproc.overhead", "phase", "unclassified"), std::make_pair(0.0, uint64_t{1}));

  Gateway waited;
  auto d = waited.Stream();
  pb::ProcessingRequest trailers;
  trailers.mutable_response_trailers();
  constexpr std::chrono::milliseconds kWait{200};
  send(*d, trailers);
  std::this_thread::sleep_for(kWait);
  send(*d, trailers);
  d->Finish(ErrEndOfStream());
  const auto [seconds, count] = waited.Histogram("gateway.extproc.overhead", "phase", "unclassified");
  EXPECT_EQ(count, 1u);
  EXPECT_GT(seconds, 0);
  EXPECT_LT(seconds, std::chrono::duration<double>(kWait).count());
}

// Finish runs its steps once, however often the stream server calls it.
TEST(ExchangeTest, FinishOnce) {
  Gateway gw;
  auto d = gw.Stream();
  send(*d, requestHeaders({}, upstreamAttrs("openai", "gpt-4o")));
  d->Finish(ErrEndOfStream());
  d->Finish(ErrCanceled());
  EXPECT_EQ(gw.sink->WithMessage("request completed").size(), 1u);
  EXPECT_EQ(gw.Ended("extproc.").size(), 1u);
  EXPECT_EQ(gw.Histogram("gateway.extproc.overhead", "phase", "upstream").second, 1u);
}

TEST(PhaseLabelTest, Roles) {
  EXPECT_EQ(phaseLabel(StreamRole::kUnclassified), "unclassified");
  EXPECT_EQ(phaseLabel(StreamRole::kDownstream), "downstream");
  EXPECT_EQ(phaseLabel(StreamRole::kUpstream), "upstream");
}

}  // namespace
}  // namespace gw::extproc
