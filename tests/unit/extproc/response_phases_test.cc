// The response phases and the completion of an exchange, driven with
// ext_proc messages: what the client receives for whole, streamed and error
// answers on the upstream filter, what the downstream filter leaves alone,
// how usage is settled, and how Finish reports the exchange.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "extproc/exchange_fixture.h"
#include "extproc/upstream.h"

namespace gw::extproc {
namespace {

using namespace testing;

// Drives the upstream and downstream ext_proc streams through their response phases and checks
// what the client gets, what is metered, and how the exchange is logged and traced. Each case
// builds a fresh Gateway, uses `dispatched` to send request headers and body so the stream has a
// chosen adapter, then sends response headers and body messages and collects the delivered bytes
// with `delivered`. The tests then call `Finish` and check meter records, the single "request
// completed" log line, abort counters and span errors. The constants below are the expected
// headers answers in text form: dropping content-length for whole answers, additionally switching
// to STREAMED body mode for streams, and forcing a JSON content type for error envelopes.
constexpr std::string_view kDropLength =
    R"(response_headers { response { header_mutation { remove_headers: "content-length" } } })";
constexpr std::string_view kStreamed =
    R"(response_headers { response { header_mutation { remove_headers: "content-length" } } }
       mode_override { response_body_mode: STREAMED })";
constexpr std::string_view kErrorAsJSON =
    R"(response_headers { response { header_mutation {
         set_headers { header { key: "content-type" raw_value: "application/json" }
                       append_action: OVERWRITE_IF_EXISTS_OR_ADD }
         remove_headers: "content-length" } } })";

// An upstream stream whose request (`body`) was dispatched to `adapter`.
std::unique_ptr<Exchange> dispatched(const Gateway& gw, std::string_view adapter, std::string_view model,
                                     std::string body, HeaderList extra = {}) {
  // Each call opens a new stream on the gateway; the request id "rid" and tenant "acme/team" are
  // fixed so later assertions can match them, and any `extra` headers are appended after them.
  auto d = gw.Stream();
  HeaderList headers = {{"x-ai-request-id", "rid"}, {"x-ai-tenant", "acme/team"}};
  headers.insert(headers.end(), extra.begin(), extra.end());
  send(*d, requestHeaders(headers, upstreamAttrs(adapter, model)));
  // A dispatched request must come back with a request-body answer; anything else, such as an
  // immediate refusal, fails the expectation but the stream is still returned.
  pb::ProcessingResponse sent = send(*d, requestBody(std::move(body)));
  EXPECT_TRUE(sent.has_request_body()) << sent.DebugString();
  return d;
}

// What the client receives for one body message: the replacement, or the
// message itself when it passes unchanged.
std::string delivered(const pb::ProcessingResponse& a, const pb::ProcessingRequest& m) {
  EXPECT_TRUE(a.has_response_body()) << a.DebugString();
  // When the filter passes a body unchanged its answer carries no body_mutation, so the client
  // receives the original message bytes, which is why the request message itself is passed in.
  const auto& common = a.response_body().response();
  return common.has_body_mutation() ? common.body_mutation().body() : m.response_body().body();
}

// Wraps one JSON payload as a server-sent event: "data: " prefix and a blank-line terminator.
std::string frame(std::string_view json) { return "data: " + std::string(json) + "\n\n"; }

const std::string kChatRequest = R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"}]})";
const std::string kStreamRequest = R"({"model":"gpt-4o","stream":true,"messages":[{"role":"user","content":"hi"}]})";
const std::string kWholeAnswer =
    R"({"id":"chatcmpl-1","object":"chat.completion","created":1,"model":"gpt-4o","choices":[{"index":0,)"
    R"("message":{"role":"assistant","content":"hello"},"finish_reason":"stop"}],)"
    R"("usage":{"prompt_tokens":3,"completion_tokens":5,"total_tokens":8}})";
const std::string kDelta1 = frame(
    R"({"id":"c1","object":"chat.completion.chunk","created":1,"model":"gpt-4o","choices":[{"index":0,"delta":{"content":"hel"},"finish_reason":null}]})");
const std::string kDelta2 = frame(
    R"({"id":"c1","object":"chat.completion.chunk","created":1,"model":"gpt-4o","choices":[{"index":0,"delta":{"content":"lo"},"finish_reason":"stop"}]})");
// OpenAI-style usage frame with empty choices; the "openai stream" case expects it to be metered
// but cut from what the client receives.
const std::string kUsageFrame = frame(
    R"({"id":"c1","object":"chat.completion.chunk","created":1,"model":"gpt-4o","choices":[],"usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})");
const std::string kDone = "data: [DONE]\n\n";
// Two Gemini frames with no "[DONE]" marker; only the second carries usageMetadata (4, 2, 6),
// which the gemini cases expect as the metered usage.
const std::string kGeminiFrames =
    frame(R"({"candidates":[{"content":{"parts":[{"text":"hel"}],"role":"model"},"index":0}]})") +
    frame(R"({"candidates":[{"content":{"parts":[{"text":"lo"}],"role":"model"},"finishReason":"STOP","index":0}],)"
          R"("usageMetadata":{"promptTokenCount":4,"candidatesTokenCount":2,"totalTokenCount":6}})");

// One table row of the Exchanges test: the response status, content type and body messages to
// feed, and what the client, meter and completion log should show afterwards.
struct Exchange {
  std::string name;
  std::string adapter;
  std::string request;
  std::string status;
  std::string contentType;
  // Each chunk is sent as its own response body message; the bool is that message's end_of_stream
  // flag.
  std::vector<std::pair<std::string, bool>> chunks;  // (bytes, end of stream)
  std::string wantHeaders;                           // the headers answer, text form
  std::function<void(const std::string&)> checkDelivered;
  // When empty, no meter record may be written for the exchange.
  std::optional<metering::Usage> wantUsage;
  std::string wantCompleted;  // a fragment of "request completed"
  // Optional hook run on the gateway's processor before the stream opens, to make translation,
  // decoding or error normalisation fail.
  std::function<void(FaultyProcessor&)> fault = nullptr;
};

// Argument order matches the cases' lambdas (expected first), while EXPECT_EQ reports `got` as the
// actual value.
void equals(const std::string& want, const std::string& got) { EXPECT_EQ(got, want); }

TEST(UpstreamResponse, Exchanges) {
  // The OpenAI 429 body is already in the canonical error envelope, so the case expects it
  // delivered byte for byte.
  const std::string envelope429 = R"({"error":{"message":"slow down","type":"rate_limit_exceeded","code":null}})";
  const Exchange cases[] = {
      {"whole answer",
       "openai",
       kChatRequest,
       "200",
       "application/json",
       {{kWholeAnswer, true}},
       std::string(kDropLength),
       [&](const std::string& got) { equals(kWholeAnswer, got); },
       metering::Usage{3, 5, 8},
       R"("outcome":"served","status":200,"provider":"openai","cluster":"c1","model":"gpt-4o","tenant":"acme/team","streamed":false,)"},
      {"whole answer in two messages",
       "openai",
       kChatRequest,
       "200",
       "application/json",
       {{kWholeAnswer.substr(0, 40), false}, {kWholeAnswer.substr(40), true}},
       std::string(kDropLength),
       [&](const std::string& got) { equals(kWholeAnswer, got); },
       metering::Usage{3, 5, 8},
       R"("status":200)"},
      {"whole answer that cannot be translated passes",
       "openai",
       kChatRequest,
       "200",
       "application/json",
       {{kWholeAnswer, true}},
       std::string(kDropLength),
       [&](const std::string& got) { equals(kWholeAnswer, got); },
       metering::Usage{3, 5, 8},
       R"("outcome":"served")",
       [](FaultyProcessor& p) { p.failTransformResponse = true; }},
      // A frame split across messages is held until it completes; the
      // forced usage report is hidden from a client that did not ask; the
      // empty last message ends the stream.
      {"openai stream",
       "openai",
       kStreamRequest,
       "200",
       "text/event-stream; charset=utf-8",
       {{kDelta1 + kDelta2.substr(0, 30), false}, {kDelta2.substr(30) + kUsageFrame + kDone, false}, {"", true}},
       std::string(kStreamed),
       [&](const std::string& got) { equals(kDelta1 + kDelta2 + kDone, got); },
       metering::Usage{3, 2, 5},
       R"("outcome":"served","status":200,"provider":"openai","cluster":"c1","model":"gpt-4o","tenant":"acme/team","streamed":true,)"},
      // Gemini has no end marker: the decoder writes it when flushed at the
      // empty last message.
      {"gemini stream",
       "gemini",
       kStreamRequest,
       "200",
       "text/event-stream",
       {{kGeminiFrames, false}, {"", true}},
       std::string(kStreamed),
       [](const std::string& got) {
         // Gemini frames are re-encoded as OpenAI chunks, so the text appears as a delta and
         // "STOP" as the lowercase finish_reason.
         EXPECT_NE(got.find(R"("delta":{"content":"hel"})"), std::string::npos) << got;
         EXPECT_NE(got.find(R"("finish_reason":"stop")"), std::string::npos) << got;
         // 14 is the length of "data: [DONE]\n\n" (6 + 6 + 2), so this checks the marker is the
         // last thing delivered; the size guard avoids substr throwing on a shorter output.
         EXPECT_EQ(got.size() >= 14 ? got.substr(got.size() - 14) : got, "data: [DONE]\n\n");
       },
       metering::Usage{4, 2, 6},
       R"("outcome":"served","status":200,"provider":"gemini")"},
      {"gemini stream in one message",
       "gemini",
       kStreamRequest,
       "200",
       "text/event-stream",
       {{kGeminiFrames, true}},
       std::string(kStreamed),
       [](const std::string& got) { EXPECT_NE(got.find("data: [DONE]\n\n"), std::string::npos) << got; },
       metering::Usage{4, 2, 6},
       R"("streamed":true)"},
      {"stream without a decoder passes",
       "openai",
       kStreamRequest,
       "200",
       "text/event-stream",
       {{kDelta1, false}, {kUsageFrame + kDone, true}},
       std::string(kStreamed),
       [&](const std::string& got) { equals(kDelta1 + kUsageFrame + kDone, got); },
       std::nullopt,
       R"("outcome":"served")",
       [](FaultyProcessor& p) { p.failDecoder = true; }},
      {"rate limited",
       "openai",
       kChatRequest,
       "429",
       "application/json",
       {{R"({"error":{"message":"slow down","type":"rate_limit_exceeded","code":null}})", true}},
       std::string(kDropLength),
       [&](const std::string& got) { equals(envelope429, got); },
       std::nullopt,
       R"("outcome":"error","status":429,"provider":"openai")"},
      // An error labelled as an event stream still gets one envelope, as
      // JSON, and ends as an error rather than an aborted stream.
      {"error sent as an event stream",
       "gemini",
       kStreamRequest,
       "503",
       "text/event-stream",
       {{R"({"error":{"code":503,"message":"over)", false}, {R"(loaded","status":"UNAVAILABLE"}})", true}},
       std::string(kErrorAsJSON),
       [](const std::string& got) {
         // Two body messages are joined before normalisation; Gemini's "UNAVAILABLE" status
         // becomes the type and its numeric 503 code becomes the string "503".
         EXPECT_EQ(got, R"({"error":{"message":"overloaded","type":"UNAVAILABLE","code":"503"}})");
       },
       std::nullopt,
       R"("outcome":"error","status":503,"provider":"gemini","cluster":"c1",)"},
      {"error that cannot be normalised",
       "openai",
       kChatRequest,
       "503",
       "text/plain",
       {{"upstream down", true}},
       std::string(kDropLength),
       [](const std::string& got) {
         // With normalisation failing the client still gets a fixed generic envelope instead of
         // the plain-text upstream body.
         EXPECT_EQ(got, R"({"error":{"message":"upstream request failed","type":"upstream_error"}})");
         EXPECT_EQ(got.size(), 71u);
       },
       std::nullopt,
       R"("outcome":"error","status":503)",
       [](FaultyProcessor& p) { p.failTransformError = true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gateway gw;
    // The fault must be set before the stream exists so the processor used for the whole exchange
    // has it.
    if (c.fault) c.fault(*gw.proc);
    auto d = dispatched(gw, c.adapter, "", c.request);
    // The response headers carry content-length 10 so the expected answers can show it being
    // removed.
    EXPECT_TRUE(SameAnswer(send(*d, responseHeaders(c.status, c.contentType, {{"content-length", "10"}})),
                           answer(c.wantHeaders)));
    std::string got;
    // Delivered bytes are concatenated across messages, so a frame held back from one message and
    // released with the next still compares equal to the full text.
    for (const auto& [bytes, end] : c.chunks) {
      const pb::ProcessingRequest m = responseBody(bytes, end);
      got += delivered(send(*d, m), m);
    }
    c.checkDelivered(got);
    // An answer is settled at its last body message: the provider-call span
    // ends then. An error answer settles nothing; Finish closes its span.
    const bool errorAnswer = std::stoi(c.status) >= 400;
    EXPECT_EQ(gw.Ended("chat ").size(), errorAnswer ? 0u : 1u);

    // Envoy resets the processing stream after an answered exchange as
    // often as it half-closes it: neither makes it an abort.
    d->Finish(ErrCanceled());
    const auto records = gw.meter->Records();
    // ASSERT stops the iteration here so records[0] is never read from an empty vector.
    ASSERT_EQ(records.size(), c.wantUsage ? 1u : 0u);
    if (c.wantUsage) {
      EXPECT_EQ(records[0].Usage, *c.wantUsage);
      EXPECT_EQ(records[0].RequestID, "rid");
      EXPECT_EQ(records[0].Provider, c.adapter);
      EXPECT_EQ(records[0].Cluster, "c1");
      EXPECT_EQ(records[0].Operation, "chat");
      EXPECT_EQ(records[0].Tenant, "acme/team");
      // Only a 200 with an event-stream type counts as streamed; e.g. "text/event-stream;
      // charset=utf-8" matches via starts_with.
      EXPECT_EQ(records[0].Streamed, c.contentType.starts_with("text/event-stream") && c.status == "200");
    }
    const auto done = gw.sink->WithMessage("request completed");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_NE(done[0].find(c.wantCompleted), std::string::npos) << done[0];
    // Finish with a cancel after a completed answer must not be logged as an abort.
    EXPECT_EQ(done[0].find("abort_reason"), std::string::npos) << done[0];
    if (c.wantUsage) {
      // The token counts must appear in this exact order and adjacency, e.g. prompt_tokens 3,
      // completion_tokens 5, total_tokens 8 for the whole answer.
      EXPECT_NE(done[0].find(R"("prompt_tokens":)" + std::to_string(c.wantUsage->PromptTokens) +
                             R"(,"completion_tokens":)" + std::to_string(c.wantUsage->CompletionTokens) +
                             R"(,"total_tokens":)" + std::to_string(c.wantUsage->TotalTokens)),
                std::string::npos)
          << done[0];
    }
    EXPECT_EQ(gw.Sum("gateway.stream.aborts"), 0);
    // Error answers never settle usage, so their span is closed by Finish with this error; served
    // answers have none.
    EXPECT_EQ(gw.SpansWithError("stream ended before usage settled"), errorAnswer ? 1 : 0);
    // Whether settled by the last body message or closed by Finish, there is exactly one chat span
    // per exchange.
    EXPECT_EQ(gw.Ended("chat ").size(), 1u);
  }
}

TEST(UpstreamResponse, TranslatesEachPieceOfAWholeAnswer) {
  Gateway gw;
  auto d = dispatched(gw, "openai", "", kChatRequest);
  send(*d, responseHeaders("200", "application/json"));
  // The whole answer is split into two messages, the first not ending the stream.
  send(*d, responseBody(kWholeAnswer.substr(0, 10), false));
  send(*d, responseBody(kWholeAnswer.substr(10), true));
  // The processor's response transform runs once per body message, not once per answer.
  EXPECT_EQ(gw.proc->transformResponseCalls, 2);
}

// Maps statuses to error classes and checks a split error body increments the upstream error
// counter exactly once for its class.
TEST(UpstreamResponse, ErrorCountedOnceByClass) {
  struct Case {
    int status;
    std::string errorType;
  } cases[] = {{401, "auth"},         {403, "auth"},         {429, "rate_limited"},
               {404, "client_error"}, {500, "server_error"}, {503, "server_error"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The class mapping is checked directly as well as through the counter label below: 401 and
    // 403 share "auth", 404 is "client_error", 500 and 503 are "server_error".
    EXPECT_EQ(errorClass(c.status), c.errorType);
    Gateway gw;
    auto d = dispatched(gw, "openai", "", kChatRequest);
    send(*d, responseHeaders(std::to_string(c.status), "application/json"));
    send(*d, responseBody(R"({"error":)", false));
    send(*d, responseBody(R"({"message":"x"}})", true));
    // Two body messages make up one error, yet the counter for its class must be 1.
    EXPECT_EQ(gw.Sum("gateway.upstream.errors", "error_type", c.errorType), 1);
  }
}

// Retries are counted from Envoy's attempt count, and logged with it.
TEST(UpstreamResponse, Retries) {
  struct Case {
    std::string attempt;
    std::string status;
    // Expected increments of gateway.retries per outcome label after the response headers.
    int64_t served, error;
    std::string wantAttempt;  // empty: no attempt attribute
  } cases[] = {
      {"1", "200", 0, 0, R"(,"attempt":1)"},
      {"2", "200", 1, 0, R"(,"attempt":2)"},
      {"3", "502", 0, 1, R"(,"attempt":3)"},
      {"zero", "200", 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attempt);
    Gateway gw;
    auto d = dispatched(gw, "openai", "", kChatRequest, {{"x-envoy-attempt-count", c.attempt}});
    send(*d, responseHeaders(c.status, "application/json"));
    // Retries are counted at the response headers, before any body or Finish.
    EXPECT_EQ(gw.Sum("gateway.retries", "outcome", "served"), c.served);
    EXPECT_EQ(gw.Sum("gateway.retries", "outcome", "error"), c.error);
    d->Finish(ErrEndOfStream());
    const auto done = gw.sink->WithMessage("request completed");
    ASSERT_EQ(done.size(), 1u);
    if (c.wantAttempt.empty()) {
      EXPECT_EQ(done[0].find("\"attempt\""), std::string::npos) << done[0];
    } else {
      // The trailing "}" requires the attempt field to be the last one in the completion record.
      EXPECT_NE(done[0].find(c.wantAttempt + "}"), std::string::npos) << done[0];
    }
  }
}

// How an unfinished stream ends decides its abort reason; usage the decoder
// saw before the end is still metered once. A stream Envoy resets once the
// request timeout it announced has (nearly) run out was cut by that timeout.
TEST(Completion, StreamsThatDoNotFinish) {
  using std::chrono::milliseconds;
  // An 80 ms announced timeout, paired with sleeps of 90 and 65 ms below to land after or shortly
  // before it.
  const HeaderList timeout80 = {{"x-envoy-expected-rq-timeout-ms", "80"}};
  struct Case {
    std::string name;
    // No chunk sets end_of_stream, so the stream is always unfinished when Finish is called.
    std::vector<std::string> chunks;  // none ends the stream
    Error streamEnd;
    std::string wantReason;
    std::optional<metering::Usage> wantUsage;
    HeaderList headers = {};
    // How long after stream creation Finish is called; zero means no wait.
    milliseconds endsAfter{0};
  } cases[] = {
      {"client gone after the usage report",
       {kDelta1, kUsageFrame},
       ErrCanceled(),
       "client_disconnect",
       metering::Usage{3, 2, 5}},
      {"client gone before any usage", {kDelta1}, ErrCanceled(), "client_disconnect", std::nullopt},
      {"half-closed without the last message", {kDelta1}, ErrEndOfStream(), "client_disconnect", std::nullopt},
      {"transport failure",
       {kDelta1, kUsageFrame},
       Error("send: transport is closing"),
       "transport_error",
       metering::Usage{3, 2, 5}},
      {"reset when the request timeout ran out",
       {kDelta1},
       ErrCanceled(),
       "timeout",
       std::nullopt,
       timeout80,
       milliseconds(90)},
      {"reset a little before the request timeout",
       {kDelta1},
       ErrCanceled(),
       "timeout",
       std::nullopt,
       timeout80,
       milliseconds(65)},
      {"reset long before the request timeout",
       {kDelta1},
       ErrCanceled(),
       "client_disconnect",
       std::nullopt,
       {{"x-envoy-expected-rq-timeout-ms", "60000"}}},
      {"half-closed at the request timeout",
       {kDelta1},
       ErrEndOfStream(),
       "timeout",
       std::nullopt,
       timeout80,
       milliseconds(90)},
      {"transport failure at the request timeout",
       {kDelta1},
       Error("send: transport is closing"),
       "transport_error",
       std::nullopt,
       timeout80,
       milliseconds(90)},
      {"timeout header that is not a number",
       {kDelta1},
       ErrCanceled(),
       "client_disconnect",
       std::nullopt,
       {{"x-envoy-expected-rq-timeout-ms", "80ms"}},
       milliseconds(90)},
      {"largest timeout a header can name",
       {kDelta1},
       ErrCanceled(),
       "client_disconnect",
       std::nullopt,
       {{"x-envoy-expected-rq-timeout-ms", "9223372036854775807"}}},
      {"no request timeout (zero)",
       {kDelta1},
       ErrCanceled(),
       "client_disconnect",
       std::nullopt,
       {{"x-envoy-expected-rq-timeout-ms", "0"}},
       milliseconds(10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gateway gw;
    // The stream starts after this, so it lasts at least `endsAfter` less
    // the time creating it takes.
    const auto created = std::chrono::steady_clock::now();
    auto d = dispatched(gw, "openai", "", kStreamRequest, c.headers);
    send(*d, responseHeaders("200", "text/event-stream"));
    for (const auto& chunk : c.chunks) send(*d, responseBody(chunk, false));
    // Measured from before the stream is created, so the stream's own age is slightly under
    // `endsAfter`.
    std::this_thread::sleep_until(created + c.endsAfter);
    d->Finish(c.streamEnd);
    // Finishing twice must still produce one meter record, one log line and one abort count,
    // checked below.
    d->Finish(c.streamEnd);  // a second call finds nothing left to do

    const auto records = gw.meter->Records();
    // Usage is metered only when the usage frame was seen before the stream ended.
    ASSERT_EQ(records.size(), c.wantUsage ? 1u : 0u);
    if (c.wantUsage) {
      EXPECT_EQ(records[0].Usage, *c.wantUsage);
    }
    const auto done = gw.sink->WithMessage("request completed");
    ASSERT_EQ(done.size(), 1u);
    // The response headers said 200, so the exchange is logged as served even though it was
    // aborted.
    EXPECT_NE(done[0].find(R"("outcome":"served","status":200)"), std::string::npos) << done[0];
    EXPECT_NE(done[0].find(R"("abort_reason":")" + c.wantReason + "\""), std::string::npos) << done[0];
    // Each abort is counted once under exactly the expected reason.
    EXPECT_EQ(gw.Sum("gateway.stream.aborts", "reason", c.wantReason), 1);
    // Without a usage frame the span carries the unsettled-usage error; with one, usage is settled
    // at Finish and no error is set.
    EXPECT_EQ(gw.SpansWithError("stream ended before usage settled"), c.wantUsage ? 0 : 1);
  }
}

TEST(Completion, UpstreamEndedBeforeResponseHeaders) {
  Gateway gw;
  auto d = dispatched(gw, "openai", "", kChatRequest);
  d->Finish(ErrCanceled());
  const auto done = gw.sink->WithMessage("request completed");
  ASSERT_EQ(done.size(), 1u);
  // With no response headers the status is 0 and the outcome error, while provider, cluster and
  // model are still reported.
  EXPECT_NE(done[0].find(R"("outcome":"error","status":0,"provider":"openai","cluster":"c1","model":"gpt-4o",)"
                         R"("tenant":"acme/team","streamed":false,"duration_ms":)"),
            std::string::npos)
      << done[0];
  EXPECT_EQ(gw.Sum("gateway.requests", "outcome", "error"), 1);
  EXPECT_EQ(gw.SpansWithError("stream ended before usage settled"), 1);
  // The duration histogram still records one observation for an exchange that never got an answer.
  EXPECT_EQ(gw.Sum("gen_ai.server.request.duration"), 1);
}

// A refusal is reported with the stream's model in the log record and
// without one in the metric.
TEST(Completion, DeniedExchange) {
  Gateway gw;
  auto d = gw.Stream();
  // Listener metadata built by listenerMetadata(false) is expected to lead to a refusal; the body
  // is still sent so the model can be read from it.
  send(*d, requestHeaders({{"x-forwarded-client-cert", std::string(kXFCC)}},
                          {{"xds.listener_metadata", listenerMetadata(false)}}));
  send(*d, requestBody(kChatRequest));
  d->Finish(ErrEndOfStream());
  const auto done = gw.sink->WithMessage("request completed");
  ASSERT_EQ(done.size(), 1u);
  // A denial is logged with status 400, empty provider and cluster, and the model taken from the
  // request body.
  EXPECT_NE(done[0].find(R"("outcome":"denied","status":400,"provider":"","cluster":"","model":"gpt-4o")"),
            std::string::npos)
      << done[0];
  EXPECT_EQ(gw.Sum("gateway.requests", "outcome", "denied"), 1);
  // The in-flight gauge returns to zero after the denied exchange finishes.
  EXPECT_EQ(gw.Sum("gateway.requests.in_flight"), 0);
}

// The downstream filter reads the canonical answer and never changes it;
// only the upstream stream reports the exchange.
TEST(DownstreamResponse, PassesUnchanged) {
  struct Case {
    std::string name;
    std::string contentType;
    std::vector<std::pair<std::string, bool>> chunks;
    std::string wantResponseID;
  } cases[] = {
      {"whole", "application/json", {{kWholeAnswer, true}}, "chatcmpl-1"},
      {"whole in pieces",
       "application/json",
       {{kWholeAnswer.substr(0, 50), false}, {kWholeAnswer.substr(50), true}},
       "chatcmpl-1"},
      {"streamed", "text/event-stream", {{kDelta1, false}, {kDelta2 + kDone, false}, {"", true}}, "c1"},
      {"too large to observe",
       "application/json",
       {{std::string(kCaptureLimit, ' '), false}, {kWholeAnswer, true}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gateway gw;
    auto d = gw.Stream();
    send(*d, requestHeaders({{"x-forwarded-client-cert", std::string(kXFCC)}, {"x-inference-specialization", "x"}},
                            {{"xds.listener_metadata", ""}}));
    send(*d, requestBody(kChatRequest));
    // Every downstream answer must be empty of the matching kind: no header mutation even though
    // content-length is present.
    EXPECT_TRUE(SameAnswer(send(*d, responseHeaders("200", c.contentType, {{"content-length", "1"}})),
                           answer("response_headers {}")));
    for (const auto& [bytes, end] : c.chunks) {
      EXPECT_TRUE(SameAnswer(send(*d, responseBody(bytes, end)), answer("response_body {}")));
    }
    d->Finish(ErrCanceled());
    // The downstream stream writes no completion record; reporting belongs to the upstream stream.
    EXPECT_EQ(gw.sink->WithMessage("request completed").size(), 0u);
    EXPECT_EQ(gw.Sum("gateway.stream.aborts"), 0);
    // Exactly one overhead observation is recorded under the downstream phase.
    EXPECT_EQ(gw.Sum("gateway.extproc.overhead", "phase", "downstream"), 1);
    std::optional<std::string> responseID;
    for (const auto& s : gw.spans->Spans()) {
      // The last span carrying gen_ai.response.id wins; none leaves the optional empty, compared
      // as "".
      if (auto id = telemetry::testing::StrAttr(s.Attributes, "gen_ai.response.id")) responseID = id;
    }
    EXPECT_EQ(responseID.value_or(""), c.wantResponseID);
  }
}

// Without telemetry every phase still answers and completes.
TEST(DownstreamResponse, WithoutTelemetryOrPolicyStore) {
  // Both telemetry and the policy store are off; the stream must still be dispatched, metered and
  // logged.
  Gateway gw(Gateway::Options{.telemetry = false, .policyStore = false});
  auto d = dispatched(gw, "openai", "", kStreamRequest);
  send(*d, responseHeaders("200", "text/event-stream"));
  send(*d, responseBody(kDelta1 + kUsageFrame + kDone, true));
  d->Finish(ErrEndOfStream());
  // Usage from the single final message is metered even without telemetry.
  ASSERT_EQ(gw.meter->Records().size(), 1u);
  EXPECT_EQ(gw.sink->WithMessage("request completed").size(), 1u);
}

TEST(Completion, ChunkTimings) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  const auto t0 = ChunkTimings::Clock::now();
  // The request is taken as dispatched 50 ms before the first chunk.
  const auto dispatched = std::optional(t0 - milliseconds(50));

  ChunkTimings none;
  // With no chunks observed both measures are zero rather than undefined.
  EXPECT_EQ(none.TimeToFirstToken(dispatched), nanoseconds(0));
  EXPECT_EQ(none.TimePerOutputToken(), nanoseconds(0));

  ChunkTimings one;
  one.Observe(t0);
  EXPECT_EQ(one.TimeToFirstToken(dispatched), milliseconds(50));
  // Without a dispatch time there is nothing to measure from, so time to first token is zero.
  EXPECT_EQ(one.TimeToFirstToken(std::nullopt), nanoseconds(0));
  // One chunk has no gap between chunks, so time per output token is zero.
  EXPECT_EQ(one.TimePerOutputToken(), nanoseconds(0));
  EXPECT_NE(one.FirstChunkWall(), std::chrono::system_clock::time_point());

  // Chunks at 0, 100 and 300 ms: two gaps, 150 ms apart on average.
  ChunkTimings three;
  for (auto at : {t0, t0 + milliseconds(100), t0 + milliseconds(300)}) three.Observe(at);
  EXPECT_EQ(three.TimeToFirstToken(dispatched), milliseconds(50));
  // Time to first token uses only the first chunk; the mean gap is (100 + 200) / 2 = 150 ms.
  EXPECT_EQ(three.TimePerOutputToken(), milliseconds(150));
}

}  // namespace
}  // namespace gw::extproc
