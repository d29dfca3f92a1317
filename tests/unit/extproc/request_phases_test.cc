// The request phases driven with ext_proc messages: which filter a stream
// serves, identity admission and refusal, the downstream body's routing and
// stamping, and the upstream body's translation.

#include <gtest/gtest.h>

#include <map>

#include "extproc/exchange_fixture.h"

namespace gw::extproc {
namespace {

using namespace testing;

// Drives ext_proc exchanges through a test Gateway and checks the request-headers and request-body
// phases: the reply each message gets, the role a stream takes, and what the gateway records
// afterwards in logs, counters, histograms and spans. Each case builds its own Gateway, opens a
// stream, sends request headers and then a body, and compares the reply with an expected
// ProcessingResponse built from text format or from the helpers here. kStripAnswer is the reply an
// admitted downstream stream gets to its request headers, and refusal builds the immediate
// responses expected for denials. Finish ends a stream so that its completion record, the
// in-flight gauge and its span can be checked.
constexpr std::string_view kStripAnswer = R"(request_headers { response { header_mutation {
    remove_headers: "x-inference-model" remove_headers: "x-inference-cluster" remove_headers: "x-ai-request-id"
    remove_headers: "x-ai-tenant" remove_headers: "x-ai-requested-model" remove_headers: "x-ai-traceparent" } } })";

// Builds the expected immediate response for a refusal: a JSON content-type header set with
// overwrite-or-add, the given status cast to Envoy's StatusCode enum, and the body kept verbatim.
// A caller that expects more headers, such as allow on a 405, appends them to the returned value.
pb::ProcessingResponse refusal(int status, std::string_view body) {
  pb::ProcessingResponse r = answer(R"(immediate_response { headers { set_headers { header {
      key: "content-type" raw_value: "application/json" } append_action: OVERWRITE_IF_EXISTS_OR_ADD } } })");
  // The cast puts the plain int straight into the enum; the statuses used here are 400, 403, 404,
  // 405 and 502.
  r.mutable_immediate_response()->mutable_status()->set_code(static_cast<::envoy::type::v3::StatusCode>(status));
  r.mutable_immediate_response()->set_body(std::string(body));
  return r;
}

// Each case is one first request-headers message. It fixes the exact reply, the role the stream
// must take, the refusal status, and the tenant the stream's span should carry.
TEST(RequestHeadersPhase, RoleAndAdmission) {
  const std::string noPolicy;
  struct Case {
    std::string name;
    HeaderList headers;
    AttrList attrs;
    StreamRole role;
    pb::ProcessingResponse want;
    // Zero means the message is not refused. A nonzero value is the status expected both in the
    // reply and in the completion record.
    int denyStatus;
    // Empty means the span's tenant attribute is expected to read unset.
    std::string tenant;
  } cases[] = {
      {"no client certificate",
       {{"x-request-id", "r1"}},
       {},
       StreamRole::kDownstream,
       refusal(403, R"({"error":{"message":"missing_identity","type":"forbidden"}})"),
       403,
       ""},
      {"certificate without a service",
       {{"x-forwarded-client-cert", "URI=spiffe://td/ns/team"}},
       {},
       StreamRole::kDownstream,
       refusal(403, R"({"error":{"message":"invalid_identity","type":"forbidden"}})"),
       403,
       ""},
      {"admitted",
       {{"x-forwarded-client-cert", std::string(kXFCC)}},
       {},
       StreamRole::kDownstream,
       answer(kStripAnswer),
       0,
       "acme/team"},
      // Envoy gives the backend's metadata to a downstream filter that asks
      // for it whenever a header picks the route; without a host picked the
      // stream must still be checked as downstream.
      {"backend metadata without a host on the downstream filter",
       {{"x-inference-specialization", "fast"}, {"x-ai-tenant", "forged/tenant"}},
       {{"xds.cluster_metadata", backendMetadata("openai", "gpt-4o")}, {"xds.cluster_name", "c1"}},
       StreamRole::kDownstream,
       refusal(403, R"({"error":{"message":"missing_identity","type":"forbidden"}})"),
       403,
       ""},
      {"upstream cluster",
       {{"x-ai-tenant", "acme/team"}},
       upstreamAttrs("gemini", "gemini-2.0-flash"),
       StreamRole::kUpstream,
       answer(R"(request_headers { response { header_mutation { remove_headers: "x-ai-tenant" } } })"),
       0,
       "acme/team"},
      {"host namespace without an adapter decides alone",
       {{"x-forwarded-client-cert", std::string(kXFCC)}},
       {{"xds.upstream_host_metadata", backendMetadata("", "m")},
        {"xds.cluster_metadata", backendMetadata("openai", "gpt-4o")}},
       StreamRole::kDownstream,
       answer(kStripAnswer),
       0,
       "acme/team"},
      {"host metadata names the adapter",
       {},
       {{"xds.upstream_host_metadata", backendMetadata("openai", "gpt-4o")}},
       StreamRole::kUpstream,
       answer("request_headers {}"),
       0,
       ""},
  };
  // Each case gets a fresh Gateway, so Sum, Ended and WithMessage see only that case's stream.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gateway gw;
    auto d = gw.Stream();
    // The first request headers decide both the reply and the role, and PhaseLabel must then match
    // phaseLabel for the expected role.
    EXPECT_TRUE(SameAnswer(send(*d, requestHeaders(c.headers, c.attrs)), c.want));
    EXPECT_EQ(d->PhaseLabel(), phaseLabel(c.role));
    // Only a downstream stream that was not refused is in flight. Upstream streams count 0 even
    // when their reply is not a refusal, as in the upstream cluster case.
    const bool admitted = c.role == StreamRole::kDownstream && c.denyStatus == 0;
    EXPECT_EQ(gw.Sum("gateway.requests.in_flight"), admitted ? 1 : 0);
    // Ending the stream must bring the gauge back to 0 whatever the case.
    d->Finish(ErrEndOfStream());
    EXPECT_EQ(gw.Sum("gateway.requests.in_flight"), 0);
    // A refusal is reported as a denial with its status; an upstream stream
    // that got no further is reported as an error; an admitted downstream
    // stream leaves the report to the upstream one.
    const auto done = gw.sink->WithMessage("request completed");
    // Admitted cases expect no record at all, so done[0] is read below only where exactly one
    // record was asserted.
    ASSERT_EQ(done.size(), admitted ? 0u : 1u);
    if (c.denyStatus != 0) {
      EXPECT_NE(done[0].find(R"("outcome":"denied","status":)" + std::to_string(c.denyStatus)), std::string::npos)
          << done[0];
    } else if (!admitted) {
      EXPECT_NE(done[0].find(R"("outcome":"error","status":0)"), std::string::npos) << done[0];
    }
    // The refusal counter moves only for cases with a deny status. An upstream stream that ends
    // early is an error, not a refusal.
    EXPECT_EQ(gw.Sum("gateway.refusals"), c.denyStatus != 0 ? 1 : 0);
    // Each stream ends exactly one extproc span, named after its role, e.g. extproc.downstream.
    const auto streams = gw.Ended("extproc.");
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].Name, "extproc." + std::string(phaseLabel(c.role)));
    // The span spells an empty value "unset".
    EXPECT_EQ(telemetry::testing::StrAttr(streams[0].Attributes, "tenant"), c.tenant.empty() ? "unset" : c.tenant);
  }
}

// Envoy sends one request-headers message per stream. Should another come,
// it is read under the role the first one chose, and the caller is counted
// in flight once. A stream whose first message was something else takes
// its role from its first request headers.
TEST(RequestHeadersPhase, TheFirstRequestHeadersChooseTheRole) {
  // The same admitted downstream headers are sent twice. Both replies are the strip answer and the
  // gauge stays at 1, so the repeat neither admits again nor is refused.
  const pb::ProcessingRequest caller = requestHeaders({{"x-forwarded-client-cert", std::string(kXFCC)}});
  Gateway gw;
  auto d = gw.Stream();
  EXPECT_TRUE(SameAnswer(send(*d, caller), answer(kStripAnswer)));
  EXPECT_TRUE(SameAnswer(send(*d, caller), answer(kStripAnswer)));
  EXPECT_EQ(gw.Sum("gateway.requests.in_flight"), 1);
  // A later message carrying upstream attributes is still read under the downstream role chosen
  // first.
  send(*d, requestHeaders({{"x-forwarded-client-cert", std::string(kXFCC)}}, upstreamAttrs("openai", "gpt-4o")));
  EXPECT_EQ(d->PhaseLabel(), "downstream");
  d->Finish(ErrEndOfStream());
  EXPECT_EQ(gw.Sum("gateway.requests.in_flight"), 0);

  // A separate Gateway keeps the overhead histogram holding only this stream's record.
  Gateway late;
  auto e = late.Stream();
  // Response headers arriving first do not choose a role, so the stream stays unclassified.
  send(*e, responseHeaders("200", "application/json"));
  EXPECT_EQ(e->PhaseLabel(), "unclassified");
  EXPECT_TRUE(
      SameAnswer(send(*e, requestHeaders({}, upstreamAttrs("openai", "gpt-4o"))), answer("request_headers {}")));
  EXPECT_EQ(e->PhaseLabel(), "upstream");
  e->Finish(ErrEndOfStream());
  // The overhead is recorded once at Finish, under the role the stream had by then, upstream here.
  EXPECT_EQ(late.Histogram("gateway.extproc.overhead", "phase", "upstream").second, 1u);
}

// An admitted caller asks for something other than chat completions, as a
// hostile one would to use the operator's provider key: refused on the
// downstream stream before any provider, and counted as a denial for the
// caller's tenant without ever being admitted.
TEST(RequestHeadersPhase, UnservedEndpointsAreRefused) {
  // Both refusal bodies name the one endpoint served: POST /v1/chat/completions.
  const std::string notFound =
      R"({"error":{"message":"unknown path: this gateway serves POST /v1/chat/completions only","type":"not_found"}})";
  const std::string notAllowed =
      R"({"error":{"message":"method not allowed: this gateway serves POST /v1/chat/completions only",)"
      R"("type":"method_not_allowed"}})";
  // Only that exact path with POST is served. A query string, a trailing slash or an encoded slash
  // gives 404, and the right path with another method gives 405.
  struct Case {
    std::string method, path;
    int status;
  } cases[] = {
      {"GET", "/v1/files", 404},
      {"DELETE", "/v1/files/file-abc", 404},
      {"GET", "/v1/chat/completions?limit=100", 404},
      {"POST", "/v1/chat/completions/", 404},
      {"POST", "/v1/chat%2Fcompletions", 404},
      {"GET", "/v1/chat/completions", 405},
      {"HEAD", "/v1/chat/completions", 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Gateway gw;
    auto d = gw.Stream();
    // A 405 reply also carries an allow header naming POST, appended after the content-type header
    // that refusal sets.
    pb::ProcessingResponse want = refusal(c.status, c.status == 404 ? notFound : notAllowed);
    if (c.status == 405) {
      *want.mutable_immediate_response()->mutable_headers()->add_set_headers() = overwriteHeader("allow", "POST");
    }
    EXPECT_TRUE(SameAnswer(send(*d, requestHeaders({{":method", c.method},
                                                    {":path", c.path},
                                                    {"x-request-id", "r1"},
                                                    {"x-forwarded-client-cert", std::string(kXFCC)}})),
                           want));
    // The caller has a valid identity but is never admitted, so the gauge stays at 0 and no
    // admission record is logged.
    EXPECT_EQ(gw.Sum("gateway.requests.in_flight"), 0);
    EXPECT_TRUE(gw.sink->WithMessage("request admitted").empty());
    auto refused = gw.sink->WithMessage("endpoint not served");
    ASSERT_EQ(refused.size(), 1u);
    // The refusal log quotes the path as sent, so the encoded slash appears as %2F.
    EXPECT_NE(refused[0].find(member("path", "\"" + c.path + "\"")), std::string::npos) << refused[0];
    // Cancelling instead of ending the stream still yields one completion record, with the denial
    // status and the certificate's tenant.
    d->Finish(ErrCanceled());
    auto done = gw.sink->WithMessage("request completed");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_NE(done[0].find(R"("outcome":"denied","status":)" + std::to_string(c.status)), std::string::npos) << done[0];
    EXPECT_NE(done[0].find(member("tenant", "\"acme/team\"")), std::string::npos) << done[0];
    // The request is counted for its tenant even though it was never in flight, and the reason
    // label separates 404s from 405s.
    EXPECT_EQ(gw.Sum("gateway.requests", "tenant", "acme/team"), 1);
    EXPECT_EQ(gw.Sum("gateway.refusals", "reason", c.status == 404 ? "unknown_path" : "method_not_allowed"), 1);
    EXPECT_EQ(gw.Sum("gateway.refusals"), 1);
  }

  // A caller without an identity learns nothing about the endpoints.
  Gateway gw;
  auto d = gw.Stream();
  const pb::ProcessingResponse anonymous = send(*d, requestHeaders({{":method", "GET"}, {":path", "/v1/files"}}));
  // Identity is checked before the endpoint. A GET to an unserved path without a certificate gets
  // 403 rather than 404, and its reason is missing_identity.
  EXPECT_EQ(immediateStatus(&anonymous), 403);
  d->Finish(ErrCanceled());
  EXPECT_EQ(gw.Sum("gateway.refusals", "reason", "missing_identity"), 1);
}

// The upstream stream reads what it needs, then has Envoy drop every header
// that may not reach the provider; the allowed ones and the pseudo-headers
// are left alone.
TEST(RequestHeadersPhase, UpstreamPrunesWhatTheProviderMayNotSee) {
  // Upstream attributes make this an upstream stream. The headers mix pseudo-headers, headers the
  // provider may see, and headers it may not.
  Gateway gw;
  auto d = gw.Stream();
  const pb::ProcessingResponse got =
      send(*d, requestHeaders({{":authority", "api.openai.com"},
                               {"content-type", "application/json"},
                               {"openai-project", "proj_of_another_team"},
                               {"x-ai-request-id", "stamped"},
                               {"x-ai-requested-model", "o1-pro"},
                               {"x-ai-tenant", "acme/team"},
                               {"x-envoy-attempt-count", "1"},
                               {"x-forwarded-client-cert", std::string(kXFCC)},
                               {"x-request-id", "stamped"},
                               {"traceparent", "00-11111111111111111111111111111111-2222222222222222-01"}},
                              upstreamAttrs("openai", "gpt-4o-mini")));
  // Exactly six headers are removed. :authority, content-type, x-request-id and traceparent are
  // not in the list.
  EXPECT_TRUE(SameAnswer(got, answer(R"(request_headers { response { header_mutation {
      remove_headers: "openai-project" remove_headers: "x-ai-request-id" remove_headers: "x-ai-requested-model"
      remove_headers: "x-ai-tenant" remove_headers: "x-envoy-attempt-count"
      remove_headers: "x-forwarded-client-cert" } } })")));
  // What was read stays with the stream: the tenant, the request id, the
  // requested model and the attempt.
  send(*d, requestBody(R"({"model":"gpt-4o-mini","messages":[{"role":"user","content":"hi"}]})"));
  // The body is sent before cancelling so the completion record and the chat span carry what the
  // header phase read.
  d->Finish(ErrCanceled());
  const auto done = gw.sink->WithMessage("request completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_NE(done[0].find(member("request_id", "\"stamped\"")), std::string::npos) << done[0];
  EXPECT_NE(done[0].find(member("tenant", "\"acme/team\"")), std::string::npos) << done[0];
  EXPECT_NE(done[0].find(member("attempt", "1")), std::string::npos) << done[0];
  const auto calls = gw.Ended("chat ");
  ASSERT_EQ(calls.size(), 1u);
  // The span's requested model comes from the x-ai-requested-model header, o1-pro, not from the
  // gpt-4o-mini in the body or the backend attributes.
  EXPECT_EQ(telemetry::testing::StrAttr(calls[0].Attributes, "gen_ai.request.model"), "o1-pro");
}

// The upstream stream logs the provider, cluster and model it takes from its attributes, and the
// request id it is given.
TEST(RequestHeadersPhase, UpstreamLearnsTheBackend) {
  Gateway gw;
  auto d = gw.Stream();
  send(*d, requestHeaders({{"x-ai-tenant", "acme/team"}, {"x-ai-request-id", "stamped"}, {"x-request-id", "envoy"}},
                          upstreamAttrs("gemini", "gemini-2.0-flash", "gemini-cluster")));
  const auto learnt = gw.sink->WithMessage("upstream ext_proc stream");
  ASSERT_EQ(learnt.size(), 1u);
  // The cluster name passed to upstreamAttrs shows up as cluster next to the provider and model.
  EXPECT_NE(learnt[0].find(R"("provider":"gemini","cluster":"gemini-cluster","model":"gemini-2.0-flash")"),
            std::string::npos)
      << learnt[0];
  // Upstream, the stamped x-ai-request-id wins over Envoy's x-request-id, so request_id reads
  // stamped, not envoy.
  EXPECT_EQ(textMember(learnt[0], "request_id"), "stamped");
  // Admission is a downstream step, so an upstream stream logs none.
  EXPECT_EQ(gw.sink->WithMessage("request admitted").size(), 0u);
}

TEST(RequestHeadersPhase, RequestIDAndRecords) {
  Gateway gw;
  auto d = gw.Stream();
  // A client's own x-ai-request-id is not trusted downstream.
  send(*d, requestHeaders({{"x-forwarded-client-cert", std::string(kXFCC)},
                           {"x-ai-request-id", "forged"},
                           {"x-request-id", "envoy-id"}},
                          {{"xds.listener_metadata", ""}}));
  // Downstream, the request id comes from x-request-id, envoy-id, and the client's forged
  // x-ai-request-id is ignored.
  auto admitted = gw.sink->WithMessage("request admitted");
  ASSERT_EQ(admitted.size(), 1u);
  EXPECT_NE(admitted[0].find(member("request_id", "\"envoy-id\"")), std::string::npos) << admitted[0];
  // The admission record spells out the identity parsed from kXFCC: service, partition, namespace,
  // the full SPIFFE ID and the source svid.
  EXPECT_NE(admitted[0].find(R"("service":"web","partition":"acme","namespace":"team",)"
                             R"("spiffe_id":"spiffe://td/ap/acme/ns/team/svc/web","identity_source":"svid")"),
            std::string::npos)
      << admitted[0];
  // The attributes are rendered for the debug log.
  auto attrs = gw.sink->WithMessage("ext_proc request attribute");
  // One attribute record is rendered on this Gateway's sink, naming the ext_proc filter. In the
  // next test an info-level logger gets none.
  ASSERT_EQ(attrs.size(), 1u);
  EXPECT_NE(attrs[0].find(member("name", "\"envoy.filters.http.ext_proc\"")), std::string::npos);

  // Without x-request-id one is generated: 32 lower-case hex digits.
  auto e = gw.Stream();
  // The second stream shares the Gateway's sink, so its admission record is the second one
  // captured.
  send(*e, requestHeaders({{"x-forwarded-client-cert", std::string(kXFCC)}}));
  admitted = gw.sink->WithMessage("request admitted");
  ASSERT_EQ(admitted.size(), 2u);
  const std::string generated = textMember(admitted[1], "request_id");
  // The generated id must have exactly 32 characters, all drawn from lower-case hex digits.
  EXPECT_EQ(generated.size(), 32u);
  EXPECT_EQ(generated.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// Builds an Exchange directly from a copy of the Gateway's Dependencies, whose logger passes only
// info and above into a separate capture sink.
TEST(RequestHeadersPhase, AttributesAreNotRenderedWithoutDebug) {
  auto sink = std::make_shared<gw::testing::CaptureSink>();
  Gateway gw;
  Dependencies quiet = *gw.deps;
  quiet.logger = log::Logger(sink, log::kInfo);
  // The Exchange is a plain local here rather than one made by Stream, so send takes it directly.
  Exchange d(std::make_shared<const Dependencies>(quiet));
  send(d, requestHeaders({{"x-forwarded-client-cert", std::string(kXFCC)}}, {{"xds.listener_metadata", ""}}));
  // Below debug, attribute rendering is skipped, while the admission record still reaches this
  // sink.
  EXPECT_EQ(sink->WithMessage("ext_proc request attribute").size(), 0u);
  EXPECT_EQ(sink->WithMessage("request admitted").size(), 1u);
}

// With header fallback on, x-partition, x-namespace and x-service stand in for a client
// certificate. The stream is admitted with the strip answer, and the resolution is counted under
// source fallback.
TEST(RequestHeadersPhase, HeaderFallbackIdentity) {
  Gateway gw(Gateway::Options{.headerFallback = true});
  auto d = gw.Stream();
  EXPECT_TRUE(SameAnswer(send(*d, requestHeaders({{"x-partition", "p"}, {"x-namespace", "n"}, {"x-service", "s"}})),
                         answer(kStripAnswer)));
  EXPECT_EQ(gw.Sum("gateway.identity.resolutions", "source", "fallback"), 1);
  d->Finish(ErrEndOfStream());
  const auto streams = gw.Ended("extproc.downstream");
  ASSERT_EQ(streams.size(), 1u);
  // The tenant joins partition and namespace, so p and n give p/n.
  EXPECT_EQ(telemetry::testing::StrAttr(streams[0].Attributes, "tenant"), "p/n");
}

// The policy the listener carries reaches the stream. Downstream its
// engine redacts the client's body and its switch lets the body's model
// choose the route; upstream it is applied too (here it covers the answer).
TEST(RequestHeadersPhase, ListenerPolicy) {
  // The ssn detector policy is given to both roles. The upstream cases check it on the provider's
  // answer, the downstream cases on the client's body.
  const std::string ssn = R"({"Scope":"both","Detectors":[{"Name":"ssn"}]})";
  // The message holds an SSN-shaped value, so redaction shows as [REDACTED_SSN] in the body and
  // blocking is not involved.
  const std::string chat = R"({"model":"gpt-4o","messages":[{"role":"user","content":"ssn 123-45-6789"}]})";
  struct Case {
    std::string name;
    bool upstream;
    AttrList attrs;
    bool wantEngine;
    bool wantRouting;  // downstream only
  } cases[] = {
      {"downstream with policy", false, {{"xds.listener_metadata", listenerMetadata(true, ssn)}}, true, true},
      {"downstream without policy", false, {{"xds.listener_metadata", ""}}, false, false},
      {"upstream with policy", true, upstreamAttrs("openai", "", "c1", listenerMetadata(false, ssn)), true, false},
      {"upstream without policy", true, upstreamAttrs("openai", ""), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gateway gw;
    // The upstream case runs a full exchange up to a final response body, because there the policy
    // shows on the answer.
    if (c.upstream) {
      auto d = gw.Stream();
      send(*d, requestHeaders({}, c.attrs));
      send(*d, requestBody(chat));
      send(*d, responseHeaders("200", "application/json"));
      const std::string said =
          R"({"id":"chatcmpl-1","object":"chat.completion","created":1,"model":"gpt-4o","choices":[{"index":0,)"
          R"("message":{"role":"assistant","content":"yours is 123-45-6789"},"finish_reason":"stop"}]})";
      const pb::ProcessingResponse got = send(*d, responseBody(said, true));
      // When the reply has no body mutation, the answer passes on unchanged, so delivered falls
      // back to what the provider said.
      const std::string delivered = got.response_body().response().has_body_mutation()
                                        ? got.response_body().response().body_mutation().body()
                                        : said;
      // wantEngine true means the SSN no longer appears in what is delivered.
      EXPECT_EQ(delivered.find("123-45-6789") == std::string::npos, c.wantEngine) << delivered;
      continue;
    }
    // With the route chosen by a header the body is only checked.
    const HeaderList identity = {{"x-forwarded-client-cert", std::string(kXFCC)}};
    auto chosen = gw.Stream();
    // The specialization header has already picked the route, so the body reply is read only for
    // redaction.
    send(*chosen, requestHeaders({identity[0], {"x-inference-specialization", "fast"}}, c.attrs));
    const std::string body = send(*chosen, requestBody(chat)).request_body().response().body_mutation().body();
    EXPECT_EQ(body.find("[REDACTED_SSN]") != std::string::npos, c.wantEngine) << body;
    // Without it the body's model routes, or the request is refused.
    auto routed = gw.Stream();
    // Without the header, the listener's routing switch decides. When it is on, the route cache is
    // cleared so the body's model can route. When it is off, the request is refused.
    send(*routed, requestHeaders(identity, c.attrs));
    const pb::ProcessingResponse got = send(*routed, requestBody(chat));
    EXPECT_EQ(got.request_body().response().clear_route_cache(), c.wantRouting) << got.DebugString();
    // A cleared route cache pairs with status 0 and a refusal with 400, so exactly one of the two
    // is expected for each case.
    EXPECT_EQ(immediateStatus(&got), c.wantRouting ? 0 : 400);
  }
}

// A downstream stream admitted under the given listener policy.
std::unique_ptr<Exchange> admitted(const Gateway& gw, bool bodyModelRouting, HeaderList extra = {},
                                   std::string_view pii = "") {
  // Every admitted stream carries the same certificate and request id rid, which the body cases
  // expect back in the x-ai-request-id stamp. Extra headers go after these two.
  auto d = gw.Stream();
  HeaderList headers = {{"x-forwarded-client-cert", std::string(kXFCC)}, {"x-request-id", "rid"}};
  headers.insert(headers.end(), extra.begin(), extra.end());
  // A failed admission is recorded as a test failure here, but the stream is returned anyway, so
  // the caller goes on.
  EXPECT_TRUE(SameAnswer(
      send(*d, requestHeaders(headers, {{"xds.listener_metadata", listenerMetadata(bodyModelRouting, pii)}})),
      answer(kStripAnswer)));
  return d;
}

// Renders one set_headers entry in text format with overwrite-or-add. The key and value are
// spliced in without escaping, so they must not contain double quotes.
std::string setHeader(std::string_view key, std::string_view value) {
  return R"(set_headers { header { key: ")" + std::string(key) + R"(" raw_value: ")" + std::string(value) +
         R"(" } append_action: OVERWRITE_IF_EXISTS_OR_ADD })";
}

// Builds the expected request_body reply: header mutations from text, the replacement body, and
// clear_route_cache only when asked, so false leaves the field unset.
pb::ProcessingResponse bodyAnswer(std::string_view mutation, std::string_view body, bool clearRouteCache) {
  pb::ProcessingResponse r = answer("request_body { response { header_mutation { " + std::string(mutation) + " } } }");
  r.mutable_request_body()->mutable_response()->mutable_body_mutation()->set_body(std::string(body));
  if (clearRouteCache) r.mutable_request_body()->mutable_response()->set_clear_route_cache(true);
  return r;
}

TEST(RequestBodyPhase, Downstream) {
  const std::string chat = R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"}]})";
  // auto is not a concrete model. With routing on and no header it is refused, but with a
  // specialization header it passes and is echoed as the requested model.
  const std::string autoChat = R"({"model":"auto","messages":[{"role":"user","content":"hi"}]})";
  // Every passing body is stamped with the request id and the tenant. The stamps come after
  // content-length and any x-inference-model, and before x-ai-requested-model.
  const std::string stamps = setHeader("x-ai-request-id", "rid") + setHeader("x-ai-tenant", "acme/team");
  // A passing case expects content-length equal to the unchanged body's size. x-inference-model
  // appears only when the body's model chooses the route, and a specialization header keeps the
  // route even with an empty value.
  struct Case {
    std::string name;
    bool bodyModelRouting;
    HeaderList headers;
    pb::ProcessingRequest body;
    pb::ProcessingResponse want;
    int denyStatus;
  } cases[] = {
      {"body-model routing promotes the model",
       true,
       {},
       requestBody(chat),
       bodyAnswer(setHeader("content-length", std::to_string(chat.size())) + setHeader("x-inference-model", "gpt-4o") +
                      stamps + setHeader("x-ai-requested-model", "gpt-4o"),
                  chat, true),
       0},
      {"specialization header keeps the route",
       true,
       {{"x-inference-specialization", ""}},
       requestBody(chat),
       bodyAnswer(setHeader("content-length", std::to_string(chat.size())) + stamps +
                      setHeader("x-ai-requested-model", "gpt-4o"),
                  chat, false),
       0},
      {"specialization header without body-model routing",
       false,
       {{"x-inference-specialization", "fast"}},
       requestBody(autoChat),
       bodyAnswer(setHeader("content-length", std::to_string(autoChat.size())) + stamps +
                      setHeader("x-ai-requested-model", "auto"),
                  autoChat, false),
       0},
      {"body-model routing off",
       false,
       {},
       requestBody(chat),
       refusal(400,
               "{\"error\":{\"message\":\"send an x-inference-specialization header \xe2\x80\x94 body-model "
               "routing is not enabled on this gateway\",\"type\":\"invalid_request\"}}"),
       400},
      {"no concrete model",
       true,
       {},
       requestBody(autoChat),
       refusal(400, R"({"error":{"message":"specify a concrete model in the request body, or send an )"
                    R"(x-inference-specialization header","type":"invalid_request"}})"),
       400},
      {"no model member",
       true,
       {},
       requestBody(R"({"messages":[]})"),
       refusal(400, R"({"error":{"message":"missing required field \"model\"","type":"invalid_request"}})"),
       400},
      {"not a chat request",
       true,
       {},
       requestBody("[1,2"),
       refusal(400, R"({"error":{"message":"invalid request body","type":"invalid_request"}})"),
       400},
      {"body in chunks",
       true,
       {},
       requestBody(chat, false),
       refusal(400, R"({"error":{"message":"request body streaming not supported","type":"invalid_request"}})"),
       400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With telemetry off, the replies carry no traceparent stamps, so the expected mutation lists
    // stay exact.
    Gateway gw(Gateway::Options{.telemetry = false});  // no trace headers
    // No content policy is given, so a passing body comes back unchanged.
    auto d = admitted(gw, c.bodyModelRouting, c.headers);
    EXPECT_TRUE(SameAnswer(send(*d, c.body), c.want));
    d->Finish(ErrEndOfStream());
    // A refusal is the exchange's end on this side; an admitted body is
    // completed by the upstream stream.
    auto done = gw.sink->WithMessage("request completed");
    // A passing body leaves its completion record to the upstream stream, so only refused cases
    // expect one here.
    ASSERT_EQ(done.size(), c.denyStatus != 0 ? 1u : 0u);
    if (c.denyStatus != 0) {
      EXPECT_NE(done[0].find(R"("outcome":"denied","status":)" + std::to_string(c.denyStatus)), std::string::npos)
          << done[0];
    }
  }
}

// With tracing on, the trace headers follow the correlation headers, and the
// copy the upstream filter links by names the same span.
TEST(RequestBodyPhase, StampsTraceHeaders) {
  // This Gateway keeps its default options, under which the body reply carries trace headers.
  Gateway gw;
  auto d = admitted(gw, true);
  pb::ProcessingResponse got = send(*d, requestBody(R"({"model":"gpt-4o","messages":[]})"));
  std::vector<std::string> names;
  std::map<std::string, std::string> values;
  for (const auto& h : got.request_body().response().header_mutation().set_headers()) {
    names.push_back(h.header().key());
    values[h.header().key()] = h.header().raw_value();
  }
  // The header order is fixed: content-length, the routing header, the correlation stamps, then
  // the two trace headers.
  EXPECT_EQ(names, (std::vector<std::string>{"content-length", "x-inference-model", "x-ai-request-id", "x-ai-tenant",
                                             "x-ai-requested-model", "traceparent", "x-ai-traceparent"}));
  // The trace id of the stream's context is the reference for the headers and for the admission
  // record.
  const std::string traceID = telemetry::TraceIDs(d->StreamContext()).first;
  ASSERT_EQ(traceID.size(), 32u);
  // traceparent uses the W3C layout of version, dash, then a 32-hex trace id, so characters 3
  // through 34 must equal the stream's trace id.
  EXPECT_EQ(values["traceparent"].substr(3, 32), traceID);
  // x-ai-traceparent is an exact copy, so the upstream filter links to the same span.
  EXPECT_EQ(values["x-ai-traceparent"], values["traceparent"]);
  // The admission record, logged at the header phase, already names the same trace id.
  EXPECT_NE(gw.sink->WithMessage("request admitted")[0].find(member("trace_id", "\"" + traceID + "\"")),
            std::string::npos);
}

TEST(RequestBodyPhase, RequestPII) {
  // email has no action given, and the expected body shows it redacted. ssn is set to block.
  const std::string policy = R"({"Detectors":[{"Name":"email"},{"Name":"ssn","Action":"block"}]})";
  Gateway gw;

  auto d = admitted(gw, true, {}, policy);
  const std::string redacted =
      R"({"model":"gpt-4o","messages":[{"role":"user","content":"mail [REDACTED_EMAIL] now"}]})";
  pb::ProcessingResponse got =
      send(*d, requestBody(R"({"model":"gpt-4o","messages":[{"role":"user","content":"mail a@b.example now"}]})"));
  // The redacted body replaces the original one in full.
  EXPECT_EQ(got.request_body().response().body_mutation().body(), redacted);
  // The first set header is content-length, and it must match the redacted size rather than the
  // original's.
  EXPECT_EQ(got.request_body().response().header_mutation().set_headers(0).header().raw_value(),
            std::to_string(redacted.size()));

  // A second stream on the same Gateway and policy: an SSN blocks the request with 403 and the
  // type pii_blocked.
  auto blocked = admitted(gw, true, {}, policy);
  EXPECT_TRUE(SameAnswer(
      send(*blocked, requestBody(R"({"model":"gpt-4o","messages":[{"role":"user","content":"123-45-6789"}]})")),
      refusal(403, R"({"error":{"message":"request blocked by content policy","type":"pii_blocked"}})")));
  blocked->Finish(ErrEndOfStream());
  // Only the blocked stream was finished, so exactly one completion record exists, and it is a
  // denial.
  const auto done = gw.sink->WithMessage("request completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_NE(done[0].find(R"("outcome":"denied","status":403)"), std::string::npos) << done[0];
  EXPECT_EQ(gw.Sum("gateway.refusals", "reason", "pii_blocked"), 1);
}

// A downstream filter wrongly given the backend attributes sees the
// cluster's adapter on every header-routed request; the request must still
// be redacted and stamped with the gateway's own tenant.
TEST(RequestBodyPhase, MisconfiguredDownstreamFilterStillRedacts) {
  // Telemetry is off, so the only header stamps in the body reply are the correlation and content
  // ones.
  Gateway gw(Gateway::Options{.telemetry = false});
  auto d = gw.Stream();
  const pb::ProcessingResponse headers = send(
      *d, requestHeaders({{"x-forwarded-client-cert", std::string(kXFCC)},
                          {"x-inference-specialization", "fast"},
                          {"x-ai-tenant", "forged/tenant"}},
                         {{"xds.cluster_metadata", backendMetadata("openai", "gpt-4o")},
                          {"xds.cluster_name", "c1"},
                          {"xds.listener_metadata", listenerMetadata(false, R"({"Detectors":[{"Name":"email"}]})")}}));
  // Without an upstream host, backend metadata does not make the stream upstream. It is admitted
  // with the strip answer, which also removes the forged x-ai-tenant.
  EXPECT_TRUE(SameAnswer(headers, answer(kStripAnswer)));
  // The misconfiguration is reported once as a warning record.
  EXPECT_EQ(
      gw.sink->WithMessage("backend metadata on a stream without an upstream host; treating it as downstream").size(),
      1u);
  const pb::ProcessingResponse body =
      send(*d, requestBody(R"({"model":"gpt-4o","messages":[{"role":"user","content":"a@b.example"}]})"));
  // common is the body-phase reply, holding both the body mutation and the header stamps.
  const auto& common = body.request_body().response();
  EXPECT_NE(common.body_mutation().body().find("[REDACTED_EMAIL]"), std::string::npos);
  bool tenantStamped = false;
  // The last x-ai-tenant entry decides, so any stamp other than the certificate's tenant fails the
  // check below.
  for (const auto& h : common.header_mutation().set_headers()) {
    if (h.header().key() == "x-ai-tenant") tenantStamped = h.header().raw_value() == "acme/team";
  }
  // The stamp carries acme/team from the certificate, not the forged/tenant the client sent.
  EXPECT_TRUE(tenantStamped);
}

TEST(RequestBodyPhase, BodyBeforeHeadersIsDownstream) {
  Gateway gw;
  auto d = gw.Stream();
  // A body with no request headers before it is handled as downstream. It has no identity and no
  // route, so it gets a 400.
  pb::ProcessingResponse got = send(*d, requestBody(R"({"model":"gpt-4o","messages":[]})"));
  EXPECT_EQ(got.immediate_response().status().code(), 400);
  // The label stays unclassified, because only request headers assign a role.
  EXPECT_EQ(d->PhaseLabel(), "unclassified");
  d->Finish(ErrEndOfStream());
  const auto done = gw.sink->WithMessage("request completed");
  ASSERT_EQ(done.size(), 1u);
  // The completion record still names gpt-4o from the body, with empty provider and cluster, and
  // the refusal reason is no_route.
  EXPECT_NE(done[0].find(R"("outcome":"denied","status":400,"provider":"","cluster":"","model":"gpt-4o")"),
            std::string::npos)
      << done[0];
  EXPECT_EQ(gw.Sum("gateway.refusals", "reason", "no_route"), 1);
  // Overhead is recorded once, under the unclassified phase.
  EXPECT_EQ(gw.Histogram("gateway.extproc.overhead", "phase", "unclassified").second, 1u);
}

TEST(RequestBodyPhase, Upstream) {
  // stream true asks for an event stream, which makes the gateway add a usage request to OpenAI
  // bodies.
  const std::string streamed = R"({"model":"gpt-4o","stream":true,"messages":[{"role":"user","content":"hi"}]})";
  const std::string whole = R"({"model":"auto","messages":[{"role":"user","content":"hi"}]})";
  // Every translated body also has these three headers removed, in this order, after
  // content-length and :path are set.
  const std::string removed = R"(remove_headers: "x-ai-traceparent" remove_headers: "x-ai-tenant")"
                              R"( remove_headers: "x-ai-requested-model")";
  struct Case {
    std::string name;
    std::string adapter, backendModel;
    std::string body;
    std::string wantPath;
    std::string wantModel;
    // True only for the two stream cases, where the gateway forced the usage request and the
    // decoder must hide the report.
    bool wantStrip;
    // A fragment the translated body must contain, e.g. the added stream_options or Gemini's parts
    // layout.
    std::string wantInBody;
  } cases[] = {
      {"openai stream gets a forced usage report", "openai", "", streamed, "/v1/chat/completions", "gpt-4o", true,
       R"("model":"gpt-4o","stream":true,"stream_options":{"include_usage":true}})"},
      {"backend model replaces auto", "openai", "gpt-4o-mini", whole, "/v1/chat/completions", "gpt-4o-mini", false,
       R"("model":"gpt-4o-mini"})"},
      // A caller must not reach a model the route was not chosen for.
      {"backend model replaces a concrete one", "openai", "gpt-4o-mini",
       R"({"model":"o1-pro","messages":[{"role":"user","content":"hi"}]})", "/v1/chat/completions", "gpt-4o-mini",
       false, R"({"messages":[{"role":"user","content":"hi"}],"model":"gpt-4o-mini"})"},
      {"and every other spelling of the member", "openai", "gpt-4o-mini",
       R"({"MODEL":"o1-pro","model":"o1-pro","messages":[{"role":"user","content":"hi"}]})", "/v1/chat/completions",
       "gpt-4o-mini", false, R"({"messages":[{"role":"user","content":"hi"}],"model":"gpt-4o-mini"})"},
      {"gemini serves the backend model", "gemini", "gemini-2.0-flash",
       R"({"model":"gemini-2.5-pro","messages":[{"role":"user","content":"hi"}]})",
       "/v1beta/models/gemini-2.0-flash:generateContent", "gemini-2.0-flash", false, R"("parts":[{"text":"hi"}])"},
      {"gemini stream", "gemini", "gemini-2.0-flash", streamed,
       "/v1beta/models/gemini-2.0-flash:streamGenerateContent?alt=sse", "gemini-2.0-flash", true,
       R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gateway gw;
    auto d = gw.Stream();
    // The requested-model header says gpt-4o, but the model sent is the backend's when one is set,
    // e.g. gpt-4o-mini replaces o1-pro. With no backend model, the body's model is kept.
    send(*d, requestHeaders({{"x-ai-request-id", "rid"}, {"x-ai-requested-model", "gpt-4o"}},
                            upstreamAttrs(c.adapter, c.backendModel)));
    pb::ProcessingResponse got = send(*d, requestBody(c.body));
    // The expected reply is built from the body actually returned, so content-length is checked
    // against that body's own size.
    const std::string& body = got.request_body().response().body_mutation().body();
    EXPECT_NE(body.find(c.wantInBody), std::string::npos) << body;
    // The :path set on the request selects the provider endpoint. For Gemini it embeds the backend
    // model, and for streams it uses streamGenerateContent with alt=sse.
    EXPECT_TRUE(SameAnswer(got, bodyAnswer(setHeader("content-length", std::to_string(body.size())) +
                                               setHeader(":path", c.wantPath) + removed,
                                           body, false)));
    const auto sent = gw.sink->WithMessage("upstream request");
    ASSERT_EQ(sent.size(), 1u);
    // The upstream request log reports the model actually sent.
    EXPECT_EQ(textMember(sent[0], "model"), c.wantModel);
    // The stream decoder of the answer gets the routed model and whether
    // the usage report the gateway forced on is to be hidden.
    send(*d, responseHeaders("200", "text/event-stream"));
    // Response headers make the processor build one stream decoder, and its options are captured
    // for inspection.
    ASSERT_EQ(gw.proc->decoderOptions.size(), 1u);
    EXPECT_EQ(gw.proc->decoderOptions[0].Model, c.wantModel);
    EXPECT_EQ(gw.proc->decoderOptions[0].StripForcedUsage, c.wantStrip);
    // The provider call is timed from the dispatch.
    EXPECT_EQ(gw.Histogram("gateway.stage.duration", "stage", "provider_call").second, 1u);
    d->Finish(ErrEndOfStream());
    // Finishing the stream records one provider request duration.
    EXPECT_EQ(gw.Sum("gen_ai.server.request.duration"), 1);
  }
}

// On the upstream side a failing translation is a gateway error, not a
// refusal: the exchange ends as an error with no response status.
TEST(RequestBodyPhase, UpstreamTranslationFails) {
  Gateway gw;
  auto d = gw.Stream();
  // The unknown adapter nope makes the body's translation fail.
  send(*d, requestHeaders({}, upstreamAttrs("nope", "")));
  // The caller sees a 502 gateway_error rather than a refusal with a client status.
  EXPECT_TRUE(SameAnswer(send(*d, requestBody(R"({"model":"m","messages":[]})")),
                         refusal(502, R"({"error":{"message":"gateway error processing request",)"
                                      R"("type":"gateway_error"}})")));
  auto warn = gw.sink->WithMessage("request error");
  ASSERT_EQ(warn.size(), 1u);
  // The error record names the kind and the provider.
  EXPECT_NE(warn[0].find(R"("kind":"gateway_error","provider":"nope")"), std::string::npos) << warn[0];
  d->Finish(ErrEndOfStream());
  auto done = gw.sink->WithMessage("request completed");
  ASSERT_EQ(done.size(), 1u);
  // The completion record is an error with status 0, since no response ever came back.
  EXPECT_NE(done[0].find(R"("outcome":"error","status":0,"provider":"nope")"), std::string::npos) << done[0];
  // The span records that the stream ended before usage settled.
  EXPECT_EQ(gw.SpansWithError("stream ended before usage settled"), 1);
  // A gateway error is not counted as a refusal.
  EXPECT_EQ(gw.Sum("gateway.refusals"), 0);
}

}  // namespace
}  // namespace gw::extproc
