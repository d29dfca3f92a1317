/*
 * Tests the helpers that read and build ext_proc messages: header maps, Envoy's attempt count, the
 * response head, the served method and path, the headers kept for a provider, typed reads from
 * Struct values, backend and listener metadata found in attributes, JSON error bodies, answer
 * builders and request ids. Most tests are tables of inputs with expected outputs, so the cases
 * define the rules the helpers keep.
 */
#include "extproc/headers.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "extproc/correlation.h"

namespace gw::extproc {
namespace {

using google::protobuf::Struct;
using google::protobuf::Value;

// Cluster metadata in protobuf text form: the "ostrel.inference" namespace naming the openai
// adapter and a model.
constexpr char kOpenAIText[] =
    R"(filter_metadata { key: "ostrel.inference" value { fields { key: "adapter" value { string_value: "openai" } } )"
    R"(fields { key: "model" value { string_value: "gpt-4o-mini" } } } })";
// Listener policy text with body model routing on and a pii string holding a JSON object, escaped
// for the text format.
constexpr char kPolicyText[] =
    R"(filter_metadata { key: "ostrel.inference.policy" value { fields { key: "body_model_routing" value { bool_value: true } } )"
    R"(fields { key: "pii" value { string_value: "{\"detectors\":[]}" } } } })";

// Wraps a string as a string-kind Value, the form in which these tests pass metadata text as an
// attribute.
Value Text(std::string s) {
  Value v;
  v.set_string_value(std::move(s));
  return v;
}

// A Value from the text format of google.protobuf.Value.
Value V(const std::string& text) {
  // A parse failure is reported with its text and the Value is still returned, so a broken case
  // shows up as a failed expectation.
  Value v;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &v)) << text;
  return v;
}

// One attribute entry per element, each holding the given attributes.
Attributes Attrs(std::vector<std::vector<std::pair<std::string, Value>>> entries) {
  // The first entry gets the ext_proc filter key; later entries get distinct keys, so tests can
  // check that the readers look across entries.
  Attributes out;
  int i = 0;
  for (auto& entry : entries) {
    // For example, three entries get the keys envoy.filters.http.ext_proc, other.1 and other.2.
    Struct& s = out[i == 0 ? "envoy.filters.http.ext_proc" : "other." + std::to_string(i)];
    for (auto& [name, value] : entry) (*s.mutable_fields())[name] = value;
    ++i;
  }
  return out;
}

TEST(HeadersToMapTest, LowerCasesNamesPrefersRawValueAndKeepsTheLast) {
  // Names repeat in different case. The map keys come out lower-cased, raw_value wins when both
  // values are set, value is used when raw_value is empty, and a later duplicate replaces an
  // earlier one.
  core::HeaderMap map;
  auto add = [&](std::string key, std::string value, std::string raw) {
    auto* h = map.add_headers();
    h->set_key(std::move(key));
    h->set_value(std::move(value));
    h->set_raw_value(std::move(raw));
  };
  add("X-Request-Id", "", "first");
  add("x-request-id", "", "second");
  add("Content-Type", "application/json", "");
  add("x-both", "value", "raw");
  const Headers got = headersToMap(&map);
  EXPECT_EQ(got, (Headers{{"x-request-id", "second"}, {"content-type", "application/json"}, {"x-both", "raw"}}));
  // A null header map gives an empty result.
  EXPECT_TRUE(headersToMap(nullptr).empty());
}

// A caller tries every spelling of the served target; only the exact one,
// with POST, is served.
// One reading of Envoy's attempt count serves the retry count and the
// completion record: a decimal integer above 0, nothing else.
TEST(AttemptCountTest, Table) {
  // The rejected forms are zero, a sign, surrounding spaces, hex, and a number too large for an
  // int.
  struct Case {
    std::string text;  // empty: no header
    std::optional<int> want;
  } cases[] = {
      {"1", 1},
      {"2", 2},
      {"", std::nullopt},
      {"0", std::nullopt},
      {"-2", std::nullopt},
      {"2 ", std::nullopt},
      {" 2", std::nullopt},
      {"0x2", std::nullopt},
      {"99999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    Headers headers;
    // An empty case text means the header is absent, so no case sends an empty header value.
    if (!c.text.empty()) headers["x-envoy-attempt-count"] = c.text;
    EXPECT_EQ(attemptCount(headers), c.want) << c.text;
  }
}

TEST(ResponseHeadTest, StatusAndEventStream) {
  // Header names keep their case as sent. :STATUS and Content-Type are matched whatever their
  // case, but the content-type value is compared exactly.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;  // key, raw_value
    std::optional<int> status;
    bool eventStream;
  } cases[] = {
      {"none", {}, std::nullopt, false},
      {"json", {{":status", "200"}, {"content-type", "application/json"}}, 200, false},
      {"event stream with a parameter",
       {{":STATUS", "429"}, {"Content-Type", "text/event-stream; charset=utf-8"}},
       429,
       true},
      {"capitals are another type", {{"content-type", "TEXT/EVENT-STREAM"}}, std::nullopt, false},
      {"the last readable status and the last type win",
       {{":status", "200"}, {":status", "abc"}, {"content-type", "text/event-stream"}, {"content-type", "text/plain"}},
       200,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pb::HttpHeaders message;
    for (const auto& [k, v] : c.headers) {
      auto* h = message.mutable_headers()->add_headers();
      h->set_key(k);
      h->set_raw_value(v);
    }
    // status is the last :status that parses as a number. eventStream follows only the last
    // content-type, and a parameter after the media type is ignored.
    const ResponseHead head = readResponseHead(message);
    EXPECT_EQ(head.status, c.status);
    EXPECT_EQ(head.eventStream, c.eventStream);
  }
  // A header whose raw_value is empty is read from its value.
  pb::HttpHeaders plain;
  auto* h = plain.mutable_headers()->add_headers();
  h->set_key(":status");
  h->set_value("503");
  // This is the same fallback as in headersToMap: value is used when raw_value is empty.
  EXPECT_EQ(readResponseHead(plain).status, 503);
}

TEST(EndpointTest, OnlyPostToTheExactPathIsServed) {
  // The path is compared byte for byte, so a query, a fragment, a trailing slash,
  // percent-encoding, doubled slashes, dot segments, an absolute form, a different case or a
  // trailing NUL each miss.
  struct Case {
    std::string_view method, path;
    EndpointVerdict want;
  } cases[] = {
      {"POST", "/v1/chat/completions", EndpointVerdict::kServed},
      {"GET", "/v1/chat/completions", EndpointVerdict::kMethodNotAllowed},
      {"DELETE", "/v1/chat/completions", EndpointVerdict::kMethodNotAllowed},
      {"OPTIONS", "/v1/chat/completions", EndpointVerdict::kMethodNotAllowed},
      {"post", "/v1/chat/completions", EndpointVerdict::kMethodNotAllowed},
      {"", "/v1/chat/completions", EndpointVerdict::kMethodNotAllowed},
      {"GET", "/v1/files", EndpointVerdict::kUnknownPath},
      {"DELETE", "/v1/files/file-abc", EndpointVerdict::kUnknownPath},
      {"POST", "/v1/embeddings", EndpointVerdict::kUnknownPath},
      {"GET", "/v1/chat/completions?limit=100", EndpointVerdict::kUnknownPath},
      {"POST", "/v1/chat/completions?x=1", EndpointVerdict::kUnknownPath},
      {"POST", "/v1/chat/completions?", EndpointVerdict::kUnknownPath},
      {"POST", "/v1/chat/completions#x", EndpointVerdict::kUnknownPath},
      {"POST", "/v1/chat/completions/", EndpointVerdict::kUnknownPath},
      {"POST", "/v1/chat%2Fcompletions", EndpointVerdict::kUnknownPath},
      {"POST", "/v1/chat/%63ompletions", EndpointVerdict::kUnknownPath},
      {"POST", "//v1/chat/completions", EndpointVerdict::kUnknownPath},
      {"POST", "/v1//chat/completions", EndpointVerdict::kUnknownPath},
      {"POST", "/v1/./chat/completions", EndpointVerdict::kUnknownPath},
      {"POST", "/v1/x/../chat/completions", EndpointVerdict::kUnknownPath},
      {"POST", "/V1/Chat/Completions", EndpointVerdict::kUnknownPath},
      {"POST", "/v1/chat/completions/../../files", EndpointVerdict::kUnknownPath},
      {"POST", "http://api.example/v1/chat/completions", EndpointVerdict::kUnknownPath},
      {"POST", "", EndpointVerdict::kUnknownPath},
      {"POST", "*", EndpointVerdict::kUnknownPath},
      {"POST", std::string_view("/v1/chat/completions\0", 21), EndpointVerdict::kUnknownPath},
  };
  // The right path with the wrong method gives kMethodNotAllowed; any other path gives
  // kUnknownPath, whatever the method.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.path));
    EXPECT_EQ(endpointFor(c.method, c.path), c.want);
  }
}

TEST(ProviderHeadersTest, OnlyTheAllowListAndPseudoHeadersStay) {
  // Every name is lower case. The ones expected to stay are the pseudo-headers plus accept,
  // content-length, content-type, traceparent, tracestate, user-agent and x-request-id.
  const Headers headers = {
      {":authority", "api.openai.com"},
      {":method", "POST"},
      {":path", "/v1/chat/completions"},
      {":scheme", "https"},
      {"accept", "application/json"},
      {"accept-encoding", "gzip"},
      {"authorization", "Bearer caller-token"},
      {"content-length", "42"},
      {"content-type", "application/json"},
      {"cookie", "a=b"},
      {"openai-organization", "org-other"},
      {"openai-project", "proj_of_another_team"},
      {"traceparent", "00-11111111111111111111111111111111-2222222222222222-01"},
      {"tracestate", "k=v"},
      {"user-agent", "OpenAI/Python"},
      {"x-ai-request-id", "rid"},
      {"x-ai-requested-model", "o1-pro"},
      {"x-ai-tenant", "acme/team"},
      {"x-ai-traceparent", "00-11111111111111111111111111111111-2222222222222222-01"},
      {"x-envoy-attempt-count", "1"},
      {"x-envoy-expected-rq-timeout-ms", "30000"},
      {"x-forwarded-client-cert", "URI=spiffe://td/ns/team/svc/web"},
      {"x-forwarded-for", "10.0.0.1"},
      {"x-forwarded-proto", "https"},
      {"x-goog-user-project", "other-project"},
      {"x-inference-model", "gpt-4o-mini"},
      {"x-inference-specialization", "general"},
      {"x-request-id", "rid"},
      {"x-stainless-os", "Linux"},
  };
  // The result is compared as a vector, so the removals must come back in this name order.
  EXPECT_EQ(providerHeaderRemovals(headers),
            (std::vector<std::string>{
                "accept-encoding", "authorization", "cookie", "openai-organization", "openai-project",
                "x-ai-request-id", "x-ai-requested-model", "x-ai-tenant", "x-ai-traceparent", "x-envoy-attempt-count",
                "x-envoy-expected-rq-timeout-ms", "x-forwarded-client-cert", "x-forwarded-for", "x-forwarded-proto",
                "x-goog-user-project", "x-inference-model", "x-inference-specialization", "x-stainless-os"}));
  // Names compare exactly (they arrive lower-cased); a look-alike is not
  // on the list.
  for (std::string_view name : {"content-type-x", "x-request-id2", "acceptx", "user_agent"}) {
    EXPECT_FALSE(providerHeaderAllowed(name)) << name;
  }
  // A map holding only a pseudo-header and an allowed header needs no removals.
  EXPECT_TRUE(providerHeaderRemovals({{":path", "/"}, {"content-type", "application/json"}}).empty());
}

TEST(StructReadersTest, OnlyTheRightKindCounts) {
  Struct s;
  (*s.mutable_fields())["text"] = Text("v");
  (*s.mutable_fields())["number"] = V("number_value: 3");
  (*s.mutable_fields())["flag"] = V("bool_value: true");
  (*s.mutable_fields())["off"] = V("bool_value: false");
  (*s.mutable_fields())["flagtext"] = Text("true");
  // A reader returns a value only when the field exists and has the matching kind. A number is not
  // a string, and the text "true" is not a bool. A missing field or a null Struct gives the empty
  // default.
  EXPECT_EQ(structString(&s, "text"), "v");
  EXPECT_EQ(structString(&s, "number"), "");
  EXPECT_EQ(structString(&s, "missing"), "");
  EXPECT_EQ(structString(nullptr, "text"), "");
  EXPECT_TRUE(structBool(&s, "flag"));
  EXPECT_FALSE(structBool(&s, "off"));
  EXPECT_FALSE(structBool(&s, "flagtext"));
  EXPECT_FALSE(structBool(nullptr, "flag"));
}

// The adapter's settings: everything but the adapter and the model, texts
// as they stand and numbers in their shortest form; lists and structs are
// not settings.
TEST(BackendRouteTest, SettingsForTheAdapter) {
  // Seven fields go in. The adapter and the model are dropped and the list is skipped, which
  // leaves the four settings counted below.
  Struct s;
  (*s.mutable_fields())["adapter"] = Text("anthropic");
  (*s.mutable_fields())["model"] = Text("m");
  (*s.mutable_fields())["deployment"] = Text("prod east");
  (*s.mutable_fields())["max_tokens"] = V("number_value: 8192");
  (*s.mutable_fields())["ratio"] = V("number_value: 0.5");
  (*s.mutable_fields())["flag"] = V("bool_value: true");
  (*s.mutable_fields())["list"] = V("list_value { values { string_value: \"x\" } }");
  const providers::RouteMeta route = backendRoute(&s);
  EXPECT_EQ(route.Backend.size(), 4u);
  EXPECT_EQ(route.BackendSetting("deployment"), "prod east");
  // 8192 prints with no fraction and 0.5 prints as written; a bool prints as true.
  EXPECT_EQ(route.BackendSetting("max_tokens"), "8192");
  EXPECT_EQ(route.BackendSetting("ratio"), "0.5");
  EXPECT_EQ(route.BackendSetting("flag"), "true");
  // model was present but is not a setting, so it reads as empty, like a missing key.
  EXPECT_EQ(route.BackendSetting("model"), "");
  EXPECT_EQ(route.BackendSetting("list"), "");
  // No Struct gives a route with no settings.
  EXPECT_TRUE(backendRoute(nullptr).Backend.empty());
}

TEST(BackendMetadataTest, Table) {
  // A struct whose filter_metadata field holds the namespace: the nested form of kOpenAIText.
  const Value openaiStruct =
      V(R"(struct_value { fields { key: "filter_metadata" value { struct_value { fields { key: "ostrel.inference" )"
        R"(value { struct_value { fields { key: "adapter" value { string_value: "openai" } } )"
        R"(fields { key: "model" value { string_value: "gpt-4o-mini" } } } } } } } } })");
  // The namespace sits directly at the top of the struct, with no filter_metadata; it names an
  // adapter but no model.
  const Value geminiDirect = V(R"(struct_value { fields { key: "ostrel.inference" value { struct_value { )"
                               R"(fields { key: "adapter" value { string_value: "gemini" } } } } } })");
  // Host metadata that has the namespace but only a model.
  const Value hostWithoutAdapter = Text(
      R"(filter_metadata { key: "ostrel.inference" value { fields { key: "model" value { string_value: "m" } } } })");
  const Value numberAdapter = Text(
      R"(filter_metadata { key: "ostrel.inference" value { fields { key: "adapter" value { number_value: 1 } } } })");
  // The Metadata message defines typed_filter_metadata, so this text still passes the strict
  // parse.
  const Value withTyped = Text(std::string(kOpenAIText) + R"( typed_filter_metadata { key: "x" value { } })");
  // Metadata lacks this field, so the strict text parse rejects the whole text.
  const Value unknownField = Text(std::string(kOpenAIText) + R"( unknown_field: 1)");
  // Host metadata holding the namespace decides alone, even from another entry and even with no
  // adapter. The text NULL defers to the cluster. An unreadable or wrong-kind value is skipped,
  // and a later good entry is used.
  struct Case {
    const char* name;
    Attributes attrs;
    std::string adapter;
    std::string model;
  } cases[] = {
      {"text cluster metadata", Attrs({{{"xds.cluster_metadata", Text(kOpenAIText)}}}), "openai", "gpt-4o-mini"},
      {"struct with filter_metadata", Attrs({{{"xds.cluster_metadata", openaiStruct}}}), "openai", "gpt-4o-mini"},
      {"struct with the namespace as a field", Attrs({{{"xds.cluster_metadata", geminiDirect}}}), "gemini", ""},
      {"host NULL: the cluster decides",
       Attrs({{{"xds.upstream_host_metadata", Text("NULL")}, {"xds.cluster_metadata", Text(kOpenAIText)}}}), "openai",
       "gpt-4o-mini"},
      {"host namespace without adapter decides alone",
       Attrs({{{"xds.upstream_host_metadata", hostWithoutAdapter}, {"xds.cluster_metadata", Text(kOpenAIText)}}}), "",
       "m"},
      {"host namespace in another entry still decides",
       Attrs({{{"xds.cluster_metadata", Text(kOpenAIText)}}, {{"xds.upstream_host_metadata", geminiDirect}}}), "gemini",
       ""},
      {"unparsable text is skipped", Attrs({{{"xds.cluster_metadata", Text("not { metadata")}}}), "", ""},
      {"a field Metadata does not define fails the strict parse", Attrs({{{"xds.cluster_metadata", unknownField}}}), "",
       ""},
      {"typed_filter_metadata is part of the message", Attrs({{{"xds.cluster_metadata", withTyped}}}), "openai",
       "gpt-4o-mini"},
      {"unparsable entry, then a good one",
       Attrs({{{"xds.cluster_metadata", Text("garbage")}}, {{"xds.cluster_metadata", Text(kOpenAIText)}}}), "openai",
       "gpt-4o-mini"},
      {"adapter as a number is missing", Attrs({{{"xds.cluster_metadata", numberAdapter}}}), "", ""},
      {"empty metadata text", Attrs({{{"xds.cluster_metadata", Text("")}}}), "", ""},
      {"metadata of the wrong kind", Attrs({{{"xds.cluster_metadata", V("number_value: 2")}}}), "", ""},
      {"no attributes", Attributes(), "", ""},
  };
  // The second pass reads texts the first pass has already parsed.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& c : cases) {
      // found is true exactly when an adapter string was read; the model is read by a separate
      // call on the same attributes.
      const ProviderMetadata p = providerFromClusterMetadata(c.attrs);
      EXPECT_EQ(p.adapter, c.adapter) << c.name << ", pass " << pass;
      EXPECT_EQ(p.found, !c.adapter.empty()) << c.name << ", pass " << pass;
      EXPECT_EQ(modelFromClusterMetadata(c.attrs), c.model) << c.name << ", pass " << pass;
    }
  }
}

// One text read for two namespaces, in both orders: what was found for one
// namespace is never the answer for the other.
TEST(BackendMetadataTest, OneTextTwoNamespaces) {
  // The same text is handed to both readers as separate Values, and each must pick out its own
  // namespace.
  const std::string both = std::string(kOpenAIText) + " " + std::string(kPolicyText);
  const Value listener = Text(both);
  const Value cluster = Text(both);
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(providerFromClusterMetadata(Attrs({{{"xds.cluster_metadata", cluster}}})).adapter, "openai");
    EXPECT_EQ(policyFromListenerMetadata(Attrs({{{"xds.listener_metadata", listener}}})).pii, "{\"detectors\":[]}");
    const Value onlyPolicy = Text(std::string(kPolicyText));
    // Policy text alone, read after the mixed text, still gives no provider.
    EXPECT_FALSE(providerFromClusterMetadata(Attrs({{{"xds.cluster_metadata", onlyPolicy}}})).found);
  }
}

TEST(ListenerPolicyTest, Table) {
  // Here pii is a struct rather than a string. The policy counts as found, pii reads empty, and
  // the absent body_model_routing reads false.
  const Value piiObject = V(R"(struct_value { fields { key: "ostrel.inference.policy" value { struct_value { )"
                            R"(fields { key: "pii" value { struct_value { } } } } } } })");
  struct Case {
    const char* name;
    Attributes attrs;
    ListenerPolicy want;
  } cases[] = {
      {"text form", Attrs({{{"xds.listener_metadata", Text(kPolicyText)}}}), {"{\"detectors\":[]}", true, true}},
      {"pii as an object is empty, still found", Attrs({{{"xds.listener_metadata", piiObject}}}), {"", false, true}},
      {"listener without metadata", Attrs({{{"xds.listener_metadata", Text("")}}}), {"", false, false}},
      {"another namespace only", Attrs({{{"xds.listener_metadata", Text(kOpenAIText)}}}), {"", false, false}},
      {"no attribute", Attrs({{{"xds.cluster_name", Text("c")}}}), {"", false, false}},
  };
  // Empty listener text, another namespace only, or no listener attribute each give found false
  // with empty defaults.
  for (const auto& c : cases) {
    const ListenerPolicy got = policyFromListenerMetadata(c.attrs);
    EXPECT_EQ(got.pii, c.want.pii) << c.name;
    EXPECT_EQ(got.bodyModelRouting, c.want.bodyModelRouting) << c.name;
    EXPECT_EQ(got.found, c.want.found) << c.name;
  }
}

TEST(ClusterAttributesTest, NameAndHostPresence) {
  // The first entry's cluster name is empty, so the reader moves on to the next entry and takes
  // "b". A number-kind name counts as none.
  EXPECT_EQ(clusterNameFromAttributes(Attrs({{{"xds.cluster_name", Text("")}}, {{"xds.cluster_name", Text("b")}}})),
            "b");
  EXPECT_EQ(clusterNameFromAttributes(Attrs({{{"xds.cluster_name", V("number_value: 1")}}})), "");
  // The host attribute counts as present whatever its text, NULL or empty, and in any entry.
  // Cluster metadata alone does not count.
  EXPECT_TRUE(hasUpstreamHostAttribute(Attrs({{{"xds.upstream_host_metadata", Text("NULL")}}})));
  EXPECT_TRUE(
      hasUpstreamHostAttribute(Attrs({{{"xds.cluster_name", Text("c")}}, {{"xds.upstream_host_metadata", Text("")}}})));
  EXPECT_FALSE(hasUpstreamHostAttribute(Attrs({{{"xds.cluster_metadata", Text(kOpenAIText)}}})));
}

TEST(ErrorEnvelopeTest, CompactWithEscapesAndUTF8) {
  EXPECT_EQ(errorEnvelope("missing_identity", "forbidden"),
            R"({"error":{"message":"missing_identity","type":"forbidden"}})");
  EXPECT_EQ(errorEnvelope("missing required field \"model\"", "invalid_request"),
            R"({"error":{"message":"missing required field \"model\"","type":"invalid_request"}})");
  EXPECT_EQ(errorEnvelope("a \xe2\x80\x94 b <c>", "t"),
            "{\"error\":{\"message\":\"a \xe2\x80\x94 b \\u003cc\\u003e\",\"type\":\"t\"}}");
}

TEST(BuildersTest, ExactMessages) {
  // Prints a message in one-line text format so whole answers can be compared as strings.
  auto text = [](const google::protobuf::Message& m) {
    std::string out;
    google::protobuf::TextFormat::Printer printer;
    printer.SetSingleLineMode(true);
    printer.PrintToString(m, &out);
    return out;
  };
  // 403 maps to the Forbidden code, the JSON content-type overwrites any existing header, and the
  // body is kept as given.
  EXPECT_EQ(text(immediateResponse(403, "{}")),
            "immediate_response { status { code: Forbidden } headers { set_headers { header { key: \"content-type\" "
            "raw_value: \"application/json\" } append_action: OVERWRITE_IF_EXISTS_OR_ADD } } body: \"{}\" } ");
  // immediateStatus gives the HTTP status of an immediate response, and 0 for null or for an
  // answer that is not immediate.
  EXPECT_EQ(immediateStatus(nullptr), 0);
  const auto refused = immediateResponse(502, "x");
  EXPECT_EQ(immediateStatus(&refused), 502);
  const auto cont = continueRequestHeaders();
  EXPECT_EQ(immediateStatus(&cont), 0);
  EXPECT_EQ(text(cont), "request_headers { } ");
  EXPECT_EQ(text(continueResponseHeaders()), "response_headers { } ");
  EXPECT_EQ(text(dropContentLengthResponseHeaders()),
            "response_headers { response { header_mutation { remove_headers: \"content-length\" } } } ");
  // streamResponseHeaders is the content-length removal plus a mode override that streams the
  // response body.
  EXPECT_EQ(text(streamResponseHeaders()),
            "response_headers { response { header_mutation { remove_headers: \"content-length\" } } } "
            "mode_override { response_body_mode: STREAMED } ");
  EXPECT_EQ(text(continueResponseBody()), "response_body { } ");
  // Replacing a chunk by nothing is still a body mutation.
  EXPECT_EQ(text(transformedResponseBody("")), "response_body { response { body_mutation { body: \"\" } } } ");
  // The length is written as decimal text and overwrites any existing header.
  EXPECT_EQ(text(contentLengthHeader(1234)),
            "header { key: \"content-length\" raw_value: \"1234\" } append_action: OVERWRITE_IF_EXISTS_OR_ADD ");
  EXPECT_EQ(pathHeader("/v1").header().key(), ":path");
  EXPECT_EQ(modelHeader("m").header().key(), "x-inference-model");
}

TEST(RequestIDTest, Table) {
  // An empty want means the id must be generated. Its value is not fixed, so only its form is
  // checked: 32 lowercase hex characters.
  struct Case {
    const char* name;
    Headers headers;
    bool upstream;
    std::string want;  // empty: generated
  } cases[] = {
      {"upstream takes the stamped id", {{"x-ai-request-id", "a"}, {"x-request-id", "r"}}, true, "a"},
      {"downstream ignores a client's stamped id", {{"x-ai-request-id", "a"}, {"x-request-id", "r"}}, false, "r"},
      {"upstream falls back to envoy's id", {{"x-ai-request-id", ""}, {"x-request-id", "r"}}, true, "r"},
      {"nothing: generated", {{"x-ai-request-id", "a"}}, false, ""},
      {"empty envoy id: generated", {{"x-request-id", ""}}, true, ""},
  };
  for (const auto& c : cases) {
    // The stamped x-ai-request-id is used only for upstream streams and only when it is non-empty.
    // Otherwise a non-empty x-request-id is used, and failing both an id is generated.
    const std::string got = ensureRequestID(c.headers, c.upstream);
    if (!c.want.empty()) {
      EXPECT_EQ(got, c.want) << c.name;
      continue;
    }
    EXPECT_EQ(got.size(), 32u) << c.name;
    EXPECT_EQ(got.find_first_not_of("0123456789abcdef"), std::string::npos) << c.name << ": " << got;
  }
  EXPECT_NE(generateRequestID(), generateRequestID());
}

TEST(TenantLabelTest, Table) {
  // The two parts are joined with a slash and an empty side is kept, but two empty parts give an
  // empty label rather than "/".
  EXPECT_EQ(tenantLabel("p", "n"), "p/n");
  EXPECT_EQ(tenantLabel("p", ""), "p/");
  EXPECT_EQ(tenantLabel("", "n"), "/n");
  EXPECT_EQ(tenantLabel("", ""), "");
}

TEST(StampedHeaderOrderTest, CorrelationThenTrace) {
  // The stamped headers come in a fixed order: the three correlation headers first, then the trace
  // headers, with x-ai-traceparent last.
  EXPECT_EQ(std::vector<std::string_view>(kStampedHeaderOrder.begin(), kStampedHeaderOrder.end()),
            (std::vector<std::string_view>{"x-ai-request-id", "x-ai-tenant", "x-ai-requested-model", "traceparent",
                                           "tracestate", "x-ai-traceparent"}));
}

}  // namespace
}  // namespace gw::extproc
