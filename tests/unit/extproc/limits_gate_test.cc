// Token budgets and rate limits through the exchange: the downstream hop
// reserves and refuses, the reservation travels in the gateway's own header,
// the upstream hop settles it once (reported usage, an error answer's
// release, a retry, an estimate), and the answers carry the x-ratelimit-*
// headers. One in-process limiter serves both hops, as in the gateway.

#include <gtest/gtest.h>

#include <algorithm>

#include "extproc/exchange_fixture.h"
#include "limits/counter_store.h"
#include "limits/telemetry_metrics.h"
#include "metering/metrics_meter.h"
#include "telemetry/span_collector.h"

namespace gw::extproc {
namespace {

using namespace testing;

// 1000 tokens a minute for team "team" (the fixture's caller), 10 requests.
constexpr std::string_view kLimits =
    R"({"Rules":[{"Match":{"Namespace":"team"},"TokensPerMinute":1000,"RequestsPerMinute":10}]})";
// "hi" is one prompt token; max_tokens 99 makes the estimate 100.
const std::string kBody = R"({"model":"gpt-4o-mini","max_tokens":99,"messages":[{"role":"user","content":"hi"}]})";
// The same request as kBody, but streamed: its answer arrives as server-sent events and its
// estimate is still 100 tokens.
const std::string kStreamBody =
    R"({"model":"gpt-4o-mini","max_tokens":99,"stream":true,"messages":[{"role":"user","content":"hi"}]})";

// Builds listener metadata in protobuf text format. It turns on body model routing and carries the
// limits JSON as a quoted string value, so {"Rules"... is written as {\"Rules\"... inside
// string_value.
std::string listenerWithLimits(std::string_view limits) {
  std::string escaped;
  for (char c : limits) {
    // Only quotes and backslashes are escaped, which are the only characters in the rule JSON that
    // the quoted text format would misread.
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return R"(filter_metadata { key: "ostrel.inference.policy" value { fields { key: "body_model_routing" value { )"
         R"(bool_value: true } } fields { key: "limits" value { string_value: ")" +
         escaped + R"(" } } } })";
}

// Returns the raw value of the first header whose key matches exactly; a later header with the
// same key is ignored.
std::string header(const google::protobuf::RepeatedPtrField<core::HeaderValueOption>& set, std::string_view name) {
  for (const auto& h : set) {
    if (h.header().key() == name) return h.header().raw_value();
  }
  // The "<absent>" sentinel lets tests check a header's absence with the same EXPECT_EQ/EXPECT_NE
  // used for its value.
  return "<absent>";
}

// Wraps one JSON event as a server-sent-events data line, followed by the blank line that ends the
// event.
std::string frame(std::string_view json) { return "data: " + std::string(json) + "\n\n"; }

// A counter store that is always down.
class DownStore final : public limits::CounterStore {
 public:
  // Fails every reservation without filling the window states, so every admission meets a store
  // error and the rule's OnStoreError decides the outcome.
  Result<bool> Reserve(std::string_view, std::span<const limits::CounterCharge>,
                       std::span<limits::WindowState>) override {
    return Error("limits: store down");
  }
  // Settling fails as well, so nothing reserved through this store can be settled.
  Status Settle(std::string_view, std::span<const limits::CounterCharge>) override {
    return Error("limits: store down");
  }
};

// A gateway whose streams share one limiter (in this process unless
// `counters` names another store), recording into the gateway's metrics.
struct LimitedGateway {
  // Each LimitedGateway copies the fixture's dependencies and swaps in its own store, meter and
  // limiter; the default argument makes a fresh in-memory counter store per instance, so test
  // cases never share a budget.
  explicit LimitedGateway(std::shared_ptr<limits::CounterStore> counters = limits::NewMemoryStore()) {
    // Works on a copy, so gw.deps is left as the fixture built it.
    Dependencies d = *gw.deps;
    // One metrics object is given to both the store and the limiter, so their counts land in the
    // telemetry that gw.Sum reads.
    const std::shared_ptr<const limits::Metrics> metrics = limits::NewTelemetryMetrics(d.tel.Metrics);
    d.limitsStore = limits::NewStore(log::Logger(gw.sink, log::kDebug), metrics);
    // Settled usage is kept and counted in the token metric, as in the
    // gateway.
    d.meter = metering::Fanout::Of({gw.meter, metering::NewMetricsMeter(d.tel.Metrics)});
    // The limiter takes the counter store passed in, which is how DownStore makes every reserve
    // fail.
    d.limiter = std::make_shared<limits::Limiter>(
        limits::LimiterOptions{std::move(counters), metrics, log::Logger(gw.sink, log::kDebug), {}});
    // Kept so tests can read Pending(), the count of reservations not yet settled.
    limiter = d.limiter;
    // Every stream from Stream() shares these dependencies, so the downstream and upstream hops
    // reach the same limiter.
    deps = std::make_shared<const Dependencies>(std::move(d));
  }

  // Each call opens a new exchange on the shared dependencies; one exchange plays one hop of one
  // request.
  std::unique_ptr<Exchange> Stream() const { return std::make_unique<Exchange>(deps); }

  // A downstream stream through its request body; the body's answer.
  pb::ProcessingResponse Downstream(std::unique_ptr<Exchange>& d, const std::string& body = kBody,
                                    std::string_view limitsText = kLimits) {
    // Replaces the caller's exchange so the test can continue with the response phases on the same
    // stream.
    d = Stream();
    // The client certificate header identifies the fixture's caller, and the listener metadata
    // carries the limits text given, kLimits by default.
    send(*d, requestHeaders({{"x-forwarded-client-cert", std::string(kXFCC)}},
                            {{"xds.listener_metadata", listenerWithLimits(limitsText)}}));
    // The request body phase is where the estimate is made and the reservation taken. Its answer
    // is either a body response stamped with the reservation header or an immediate refusal.
    return send(*d, requestBody(body));
  }

  // The upstream stream of an admitted request, through its request body.
  // A retry's stream carries no reservation (empty): the proxy keeps the
  // first attempt's header removals.
  std::unique_ptr<Exchange> Upstream(std::string_view reservation, const std::string& body = kBody) {
    // The headers are those the downstream hop forwards: a request id and the tenant "acme/team".
    auto u = Stream();
    HeaderList headers = {{"x-ai-request-id", "rid"}, {"x-ai-tenant", "acme/team"}};
    // The reservation header is added only when an id is given, so a retry's stream can be sent
    // without one.
    if (!reservation.empty()) headers.emplace_back(kLimitsReservationHeader, reservation);
    // upstreamAttrs marks this stream as the upstream hop for provider openai and model
    // gpt-4o-mini.
    send(*u, requestHeaders(headers, upstreamAttrs("openai", "gpt-4o-mini")));
    send(*u, requestBody(body));
    return u;
  }

  // Remaining tokens as the next admitted request reports them.
  std::string RemainingTokens() {
    // The probe is an admitted request itself, so the value read already has its own 100 tokens
    // taken off. After a request settled at 300: 1000 - 300 - 100 = 600.
    std::unique_ptr<Exchange> d;
    Downstream(d);
    // The remaining-tokens header is read from the probe's response headers phase, where admitted
    // answers get the gateway's rate headers.
    pb::ProcessingResponse h = send(*d, responseHeaders("200", "application/json"));
    return header(h.response_headers().response().header_mutation().set_headers(), limits::kRemainingTokensHeader);
  }

  // Supplies the log sink, meter, spans and metric sums the tests inspect.
  Gateway gw;
  std::shared_ptr<limits::Limiter> limiter;
  std::shared_ptr<const Dependencies> deps;
};

// Reads the reservation id that the downstream body answer sets, or "<absent>" when no limits
// apply.
std::string stamped(const pb::ProcessingResponse& a) {
  return header(a.request_body().response().header_mutation().set_headers(), kLimitsReservationHeader);
}

TEST(LimitsGate, AdmitsStampsAndRefusesWithHeadersAndEnvelope) {
  LimitedGateway lg;
  std::vector<std::unique_ptr<Exchange>> streams;
  // Ten admissions use all 10 requests, and at 100 tokens each all 1000 tokens, so the eleventh
  // request finds both limits exhausted.
  for (int i = 0; i < 10; ++i) {
    std::unique_ptr<Exchange> d;
    pb::ProcessingResponse a = lg.Downstream(d);
    ASSERT_TRUE(a.has_request_body()) << i << a.DebugString();
    // A stamped reservation id is always 32 characters long.
    EXPECT_EQ(stamped(a).size(), 32u) << i;
    // The streams are held rather than dropped, so none of the ten finishes before the refusal.
    streams.push_back(std::move(d));
  }
  std::unique_ptr<Exchange> d;
  pb::ProcessingResponse refused = lg.Downstream(d);
  ASSERT_TRUE(refused.has_immediate_response()) << refused.DebugString();
  const auto& immediate = refused.immediate_response();
  EXPECT_EQ(static_cast<int>(immediate.status().code()), 429);
  const auto& set = immediate.headers().set_headers();
  EXPECT_EQ(header(set, "content-type"), "application/json");
  EXPECT_EQ(header(set, "retry-after"), "6");  // 100 tokens refill in 6 s at 1000 a minute
  EXPECT_EQ(header(set, limits::kLimitTokensHeader), "1000");
  EXPECT_EQ(header(set, limits::kRemainingTokensHeader), "0");
  EXPECT_EQ(header(set, limits::kLimitRequestsHeader), "10");
  EXPECT_EQ(header(set, limits::kRemainingRequestsHeader), "0");
  // Reset values depend on the clock, so only their presence is checked.
  EXPECT_NE(header(set, limits::kResetTokensHeader), "<absent>");
  EXPECT_NE(header(set, limits::kResetRequestsHeader), "<absent>");
  // Requests and tokens run out together; requests free up last (6 s each).
  EXPECT_EQ(immediate.body(),
            R"({"error":{"message":"limits: rate limit reached for requests per minute: limit 10, requested 1; )"
            R"(retry after 6s","type":"requests","code":"rate_limit_exceeded"}})");
  // This is the only stream finished in the test, so exactly one "request completed" line is
  // expected.
  d->Finish(ErrEndOfStream());
  EXPECT_EQ(lg.gw.Sum("gateway.refusals", "reason", "rate_limited"), 1);
  // All ten admissions are counted, and the single refusal is recorded under the requests kind,
  // matching the envelope's "type".
  EXPECT_EQ(lg.gw.Sum("gateway.limits.decisions", "outcome", "admitted"), 10);
  EXPECT_EQ(lg.gw.Sum("gateway.limits.decisions", "kind", "requests"), 1);
  const auto done = lg.gw.sink->WithMessage("request completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_NE(done[0].find(R"("outcome":"denied","status":429)"), std::string::npos) << done[0];
  const auto warned = lg.gw.sink->WithMessage("request refused by limits");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(textMember(warned[0], "reason"), "rate_limited");
}

// A store that fails: the rule's OnStoreError decides, and either way the
// failure is counted.
TEST(LimitsGate, StoreFailureFollowsTheRule) {
  // status 0 means the request is expected to be admitted; outcome is the decision label that gets
  // counted.
  struct Case {
    std::string name;
    std::string onStoreError;  // empty: the default
    int status;                // 0: admitted
    std::string outcome;
  } cases[] = {
      {"the default admits", "", 0, "unchecked"},
      {"allow admits", "allow", 0, "unchecked"},
      {"deny answers 503", "deny", 503, "unavailable"},
  };
  // Each case gets its own gateway over a store that is always down.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LimitedGateway lg(std::make_shared<DownStore>());
    // The rule carries no Match and only a token limit; OnStoreError is appended only when the
    // case names one.
    std::string rule = R"({"Rules":[{"TokensPerMinute":1000)";
    if (!c.onStoreError.empty()) rule += R"(,"OnStoreError":")" + c.onStoreError + "\"";
    rule += "}]}";
    std::unique_ptr<Exchange> d;
    pb::ProcessingResponse a = lg.Downstream(d, kBody, rule);
    d->Finish(ErrEndOfStream());
    EXPECT_EQ(lg.gw.Sum("gateway.limits.decisions", "outcome", c.outcome), 1);
    // At least one failed reserve must be counted; the check does not fix how many times the store
    // is asked.
    EXPECT_GE(lg.gw.Sum("gateway.limits.store.errors", "operation", "reserve"), 1);
    if (c.status == 0) {
      ASSERT_TRUE(a.has_request_body()) << a.DebugString();
      EXPECT_EQ(lg.gw.Sum("gateway.refusals"), 0);
      continue;
    }
    ASSERT_TRUE(a.has_immediate_response()) << a.DebugString();
    const auto& immediate = a.immediate_response();
    EXPECT_EQ(static_cast<int>(immediate.status().code()), c.status);
    // A store outage asks the client to retry after 1 second, unlike the refill time quoted for a
    // rate limit.
    EXPECT_EQ(header(immediate.headers().set_headers(), "retry-after"), "1");
    EXPECT_NE(immediate.body().find(R"("type":"limits_unavailable")"), std::string::npos) << immediate.body();
    // An outage must not be reported to the client as a rate limit.
    EXPECT_EQ(immediate.body().find("rate_limit_exceeded"), std::string::npos) << immediate.body();
    EXPECT_EQ(lg.gw.Sum("gateway.refusals", "reason", "limits_unavailable"), 1);
  }
}

TEST(LimitsGate, ClientCopyOfTheReservationIsRemovedAndReplaced) {
  LimitedGateway lg;
  std::unique_ptr<Exchange> d = lg.Stream();
  // The forged id has the length of a real one, so it cannot be told apart by size alone.
  const std::string forged(32, 'a');
  pb::ProcessingResponse headers = send(*d, requestHeaders({{"x-forwarded-client-cert", std::string(kXFCC)},
                                                            {std::string(kLimitsReservationHeader), forged}},
                                                           {{"xds.listener_metadata", listenerWithLimits(kLimits)}}));
  // The header phase removes the client's copy before the body phase stamps the gateway's own.
  const auto& removed = headers.request_headers().response().header_mutation().remove_headers();
  EXPECT_NE(std::find(removed.begin(), removed.end(), kLimitsReservationHeader), removed.end());
  pb::ProcessingResponse body = send(*d, requestBody(kBody));
  // The stamped id is a fresh one, not the client's value passed through.
  EXPECT_NE(stamped(body), forged);
  EXPECT_EQ(stamped(body).size(), 32u);

  // Settling the forged id on the upstream hop charges nothing anyone holds.
  auto u = lg.Upstream(forged);
  send(*u, responseHeaders("200", "application/json"));
  // The genuine reservation stays pending, since its downstream stream never finishes and nothing
  // settled its id. The forged settle removed nothing.
  u->Finish(ErrCanceled());
  EXPECT_EQ(lg.limiter->Pending(), 1u);
}

TEST(LimitsGate, AdmittedAnswersCarryTheGatewaysRateHeadersOnly) {
  LimitedGateway lg;
  std::unique_ptr<Exchange> d;
  lg.Downstream(d);
  // The provider's own x-ratelimit values are sent in order to show that they are overwritten.
  pb::ProcessingResponse a = send(
      *d, responseHeaders("200", "application/json",
                          {{"x-ratelimit-limit-tokens", "150000000"}, {"x-ratelimit-remaining-tokens", "149999990"}}));
  const auto& mutation = a.response_headers().response().header_mutation();
  EXPECT_EQ(header(mutation.set_headers(), limits::kLimitTokensHeader), "1000");
  // 900 = 1000 minus this request's 100-token estimate, and 9 of the 10 requests remain.
  EXPECT_EQ(header(mutation.set_headers(), limits::kRemainingTokensHeader), "900");
  EXPECT_EQ(header(mutation.set_headers(), limits::kRemainingRequestsHeader), "9");
  EXPECT_EQ(mutation.remove_headers_size(), 0) << "every header of the six is set, none left to remove";

  // Without limits on the listener the answer's headers pass as they are.
  auto plain = lg.Stream();
  // listenerMetadata(true) carries no limits, so no reservation is taken and no rate headers are
  // written.
  send(*plain, requestHeaders({{"x-forwarded-client-cert", std::string(kXFCC)}},
                              {{"xds.listener_metadata", listenerMetadata(true)}}));
  pb::ProcessingResponse body = send(*plain, requestBody(kBody));
  EXPECT_EQ(stamped(body), "<absent>");
  EXPECT_TRUE(SameAnswer(send(*plain, responseHeaders("200", "application/json")), continueResponseHeaders()));
}

// Each case: one admitted request (estimate 100), its upstream exchange,
// then what the budget of 1000 shows for the next request (itself 100).
TEST(LimitsGate, SettlesOnceWithTheExchangesUsage) {
  // Reports 300 total tokens, above the 100 estimate: 1000 - 300 - 100 (probe) = 600.
  const std::string kWhole =
      R"({"id":"c","object":"chat.completion","created":1,"model":"gpt-4o-mini","choices":[{"index":0,)"
      R"("message":{"role":"assistant","content":"hello"},"finish_reason":"stop"}],)"
      R"("usage":{"prompt_tokens":30,"completion_tokens":270,"total_tokens":300}})";
  const std::string kWholeWithoutUsage =
      R"({"id":"c","object":"chat.completion","created":1,"model":"gpt-4o-mini","choices":[{"index":0,)"
      R"("message":{"role":"assistant","content":"sixteen bytes.."},"finish_reason":"stop"}]})";
  // A chunk whose content is 12 bytes, counted when usage must be estimated from the text sent.
  const std::string kChunk =
      frame(R"({"id":"c","object":"chat.completion.chunk","created":1,"model":"gpt-4o-mini","choices":[{"index":0,)"
            R"("delta":{"content":"twelve bytes"},"finish_reason":null}]})");
  // A final chunk that reports 10 tokens: 1000 - 10 - 100 = 890.
  const std::string kUsage =
      frame(R"({"id":"c","object":"chat.completion.chunk","created":1,"model":"gpt-4o-mini","choices":[],)"
            R"("usage":{"prompt_tokens":2,"completion_tokens":8,"total_tokens":10}})");
  const std::string kError = R"({"error":{"message":"overloaded","type":"server_error"}})";
  // chunks pairs each body piece with its end-of-stream flag; end is the error that finishes the
  // upstream stream.
  struct Attempt {
    std::string status;
    std::string contentType;
    std::vector<std::pair<std::string, bool>> chunks;
    Error end = ErrEndOfStream();
  };
  struct Case {
    std::string name;
    std::string body;
    std::vector<Attempt> attempts;
    bool answered;  // the downstream hop saw the whole answer
    std::string remaining;
    std::string completedFragment;  // in the last "request completed"
  } cases[] = {
      {"reported usage above the estimate is charged whole",
       kBody,
       {{"200", "application/json", {{kWhole, true}}}},
       true,
       "600",
       R"("total_tokens":300)"},
      {"reported usage below it gives the rest back",
       kStreamBody,
       {{"200", "text/event-stream", {{kChunk, false}, {kUsage + "data: [DONE]\n\n", true}}}},
       true,
       "890",
       R"("total_tokens":10)"},
      {"an error answer without usage is charged nothing",
       kBody,
       {{"503", "application/json", {{kError, true}}}},
       true,
       "900",
       R"("status":503)"},
      {"a retry after an error is charged its usage",
       kBody,
       {{"503", "application/json", {{kError, true}}}, {"200", "application/json", {{kWhole, true}}}},
       true,
       "600",
       R"("total_tokens":300)"},
      {"a retry after no answer at all is charged its usage",
       kBody,
       {{"", "", {}, ErrCanceled()}, {"200", "application/json", {{kWhole, true}}}},
       true,
       "600",
       R"("total_tokens":300)"},
      {"a streamed retry with usage is charged it",
       kStreamBody,
       {{"503", "application/json", {{kError, true}}},
        {"200", "text/event-stream", {{kChunk, false}, {kUsage + "data: [DONE]\n\n", true}}}},
       true,
       "890",
       R"("total_tokens":10)"},
      {"a retry whose answer reports no usage is charged the prompt and its text",
       kBody,
       {{"503", "application/json", {{kError, true}}}, {"200", "application/json", {{kWholeWithoutUsage, true}}}},
       true,
       "895",  // 1 + 16 / 4
       ""},
      {"a client gone from a retried stream is charged the prompt and the text it was sent",
       kStreamBody,
       {{"503", "application/json", {{kError, true}}}, {"200", "text/event-stream", {{kChunk, false}}, ErrCanceled()}},
       false,
       "896",  // 1 prompt token + 12 bytes / 4
       ""},
      {"a retry that failed too is charged nothing",
       kBody,
       {{"503", "application/json", {{kError, true}}}, {"503", "application/json", {{kError, true}}}},
       true,
       "900",
       R"("status":503)"},
      {"no answer at all is charged nothing", kBody, {{"", "", {}, ErrCanceled()}}, false, "900", ""},
      {"a client gone before the usage chunk is charged the prompt and the text it was sent",
       kStreamBody,
       {{"200", "text/event-stream", {{kChunk, false}}, ErrCanceled()}},
       false,
       "896",  // 1 prompt token + 12 bytes / 4
       R"("prompt_tokens":1,"completion_tokens":3,"total_tokens":4,"usage_estimated":true)"},
      {"a whole answer without usage is charged the prompt and its text",
       kBody,
       {{"200", "application/json", {{kWholeWithoutUsage, true}}}},
       true,
       "895",  // 1 + 16 / 4
       R"("usage_estimated":true)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LimitedGateway lg;
    std::unique_ptr<Exchange> d;
    const std::string id = stamped(lg.Downstream(d, c.body));
    ASSERT_EQ(id.size(), 32u);
    // Only the first attempt carries the reservation id. Retries go without one, as the proxy
    // already removed the header.
    for (size_t i = 0; i < c.attempts.size(); ++i) {
      const Attempt& a = c.attempts[i];
      auto u = lg.Upstream(i == 0 ? id : "", c.body);
      // An empty status stands for an attempt that got no answer at all.
      if (!a.status.empty()) send(*u, responseHeaders(a.status, a.contentType));
      for (const auto& [bytes, end] : a.chunks) send(*u, responseBody(bytes, end));
      u->Finish(a.end);
    }
    // The client gets the last attempt's answer, as far as it went.
    const Attempt& last = c.attempts.back();
    if (!last.status.empty()) {
      send(*d, responseHeaders(last.status, last.contentType));
      // The last piece ends the downstream body only when the client received the whole answer.
      for (const auto& [bytes, end] : last.chunks) send(*d, responseBody(bytes, end && c.answered));
    }
    // Gives the client an empty 200 when it was answered but the last attempt has no status.
    if (c.answered && last.status.empty()) {
      send(*d, responseHeaders("200", "application/json"));
      send(*d, responseBody("", true));
    }
    // An unanswered client leaves with ErrCanceled, which is what makes the upstream hop fall back
    // to estimating from the text sent.
    d->Finish(c.answered ? ErrEndOfStream() : ErrCanceled());
    // Zero pending after each case shows the reservation was settled, and settled only once,
    // whatever the attempts did.
    EXPECT_EQ(lg.limiter->Pending(), 0u);
    EXPECT_EQ(lg.RemainingTokens(), c.remaining);
    if (!c.completedFragment.empty()) {
      const auto done = lg.gw.sink->WithMessage("request completed");
      bool found = false;
      // Any "request completed" line may hold the fragment, since each hop logs its own line.
      for (const auto& line : done) found = found || line.find(c.completedFragment) != std::string::npos;
      EXPECT_TRUE(found) << c.completedFragment;
    }
  }
}

// The failed attempt's error answer may give the tokens back only after
// the retry's answer began to reach the client: the retried request is
// still charged, by the size of the answer it got.
TEST(LimitsGate, ARetryWhoseFailedAttemptEndedLateIsChargedItsAnswersSize) {
  LimitedGateway lg;
  std::unique_ptr<Exchange> d;
  const std::string id = stamped(lg.Downstream(d));
  // The client's answer headers go out before the failed attempt ends, so the retry's answer has
  // already begun reaching the client when the error answer would give the tokens back.
  send(*d, responseHeaders("200", "application/json"));
  auto failed = lg.Upstream(id);
  send(*failed, responseHeaders("503", "application/json"));
  send(*failed, responseBody(R"({"error":{"message":"overloaded","type":"server_error"}})", true));
  failed->Finish(ErrEndOfStream());
  // The client receives 400 bytes of body, and that size is what the request is charged by.
  send(*d, responseBody(std::string(400, ' '), true));
  d->Finish(ErrEndOfStream());
  EXPECT_EQ(lg.limiter->Pending(), 0u);
  EXPECT_EQ(lg.RemainingTokens(), "799");  // 1 prompt token + 400 bytes / 4, and the probe's 100
}

TEST(LimitsGate, AnEstimateIsMeteredAndMarkedEstimated) {
  LimitedGateway lg;
  std::unique_ptr<Exchange> d;
  const std::string id = stamped(lg.Downstream(d, kStreamBody));
  auto u = lg.Upstream(id, kStreamBody);
  send(*u, responseHeaders("200", "text/event-stream"));
  send(*u, responseBody(frame(R"({"id":"c","object":"chat.completion.chunk","created":1,"model":"gpt-4o-mini",)"
                              R"("choices":[{"index":0,"delta":{"content":"abcdefgh"},"finish_reason":null}]})"),
                        false));
  // The stream is cancelled before any usage chunk arrives, so usage must be estimated from the 8
  // bytes sent.
  u->Finish(ErrCanceled());
  const auto records = lg.gw.meter->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].UsageEstimated);
  // Estimated usage: 1 prompt token, 8 bytes / 4 = 2 completion tokens, 3 in total.
  EXPECT_EQ(records[0].Usage, (metering::Usage{1, 2, 3}));
  int estimated = 0;
  for (const auto& s : lg.gw.spans->Spans()) {
    estimated += telemetry::testing::StrAttr(s.Attributes, "ostrel.ai.usage.availability") == "estimated" ? 1 : 0;
  }
  EXPECT_EQ(estimated, 1);
  // The token usage metric gets one input point and one output point, both labelled estimated.
  EXPECT_EQ(lg.gw.Sum("gen_ai.client.token.usage", "estimated", "true"), 2) << "one input and one output point";
  // The estimated total of 3 tokens is also counted by the limits metric.
  EXPECT_EQ(lg.gw.Sum("gateway.limits.estimated_tokens"), 3);
  const auto done = lg.gw.sink->WithMessage("request completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_NE(done[0].find(R"("total_tokens":3,"usage_estimated":true)"), std::string::npos) << done[0];
}

// Reported usage is metered as it was before limits: no estimated label,
// no usage_estimated field, the span says "reported".
TEST(LimitsGate, ReportedUsageIsNotMarkedEstimated) {
  LimitedGateway lg;
  std::unique_ptr<Exchange> d;
  const std::string id = stamped(lg.Downstream(d));
  auto u = lg.Upstream(id);
  send(*u, responseHeaders("200", "application/json"));
  send(*u, responseBody(R"({"id":"c","object":"chat.completion","created":1,"model":"gpt-4o-mini","choices":[)"
                        R"({"index":0,"message":{"role":"assistant","content":"hi"},"finish_reason":"stop"}],)"
                        R"("usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7}})",
                        true));
  u->Finish(ErrEndOfStream());
  const auto records = lg.gw.meter->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_FALSE(records[0].UsageEstimated);
  EXPECT_EQ(lg.gw.Sum("gen_ai.client.token.usage", "estimated", "true"), 0);
  // Two points, one for input and one for output, both without the estimated label.
  EXPECT_EQ(lg.gw.Sum("gen_ai.client.token.usage"), 2);
  EXPECT_EQ(lg.gw.Sum("gateway.limits.estimated_tokens"), 0);
  const auto done = lg.gw.sink->WithMessage("request completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].find("usage_estimated"), std::string::npos) << done[0];
  const auto calls = lg.gw.Ended("chat ");
  ASSERT_EQ(calls.size(), 1u);
  // The model call's span marks the usage as reported by the provider.
  EXPECT_EQ(telemetry::testing::StrAttr(calls[0].Attributes, "ostrel.ai.usage.availability"), "reported");
}

}  // namespace
}  // namespace gw::extproc
