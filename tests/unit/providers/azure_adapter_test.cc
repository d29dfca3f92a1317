/*
 * Checks the Azure OpenAI adapter and its stream repair. It covers how a route's deployment and
 * api_version settings become the upstream path, and how a missing setting makes pass-through and
 * request transformation both fail with the same message. It checks which api versions force usage
 * reporting and keep stream_options in the body, and how upstream error bodies map to the
 * canonical APIError. It also checks that content-filter annotations survive stream decoding.
 * Every case builds its route through route(), so an empty argument means the setting is absent,
 * not present and empty.
 */
#include <gtest/gtest.h>

#include <string>

#include "llm/chat.h"
#include "providers/azure/adapter.h"
#include "providers/azure/stream.h"

namespace gw::providers::azure {
namespace {

// Puts only non-empty settings into Backend, so an empty argument exercises the missing-key path
// rather than an empty value.
RouteMeta route(std::string deployment, std::string version) {
  RouteMeta r;
  if (!deployment.empty()) r.Backend["deployment"] = std::move(deployment);
  if (!version.empty()) r.Backend["api_version"] = std::move(version);
  return r;
}

// Every reserved character in either setting is percent-encoded, including the dots of "." and
// "..", so neither can act as a path segment; non-ASCII bytes are escaped one byte at a time with
// upper-case hex digits.
TEST(AzureAdapterTest, UpstreamPathEscapesDeploymentAndVersion) {
  struct Case {
    std::string deployment, version, want;
  };
  const Case cases[] = {
      {"gpt-4o-prod", "2024-10-21", "/openai/deployments/gpt-4o-prod/chat/completions?api-version=2024-10-21"},
      {"a/b?c#d e", "2025-04-01-preview",
       "/openai/deployments/a%2Fb%3Fc%23d%20e/chat/completions?api-version=2025-04-01-preview"},
      {"..", "v1", "/openai/deployments/%2E%2E/chat/completions?api-version=v1"},
      {".", "x&y=z #", "/openai/deployments/%2E/chat/completions?api-version=x%26y%3Dz%20%23"},
      {"d\xc3\xa9", "1", "/openai/deployments/d%C3%A9/chat/completions?api-version=1"},
  };
  Adapter a;
  for (const Case& c : cases) {
    // The model argument and the streaming flag must not change the result: both calls expect the
    // same path, built only from the route settings.
    EXPECT_EQ(a.UpstreamPath("ignored", true, route(c.deployment, c.version)), c.want) << c.deployment;
    EXPECT_EQ(a.UpstreamPath("ignored", false, route(c.deployment, c.version)), c.want) << c.deployment;
  }
}

TEST(AzureAdapterTest, RouteWithoutDeploymentOrVersionIsRefused) {
  struct Case {
    std::string deployment, version, want;
  };
  // Deployment is checked before api_version, so when both are missing the deployment message is
  // the one reported.
  const Case cases[] = {
      {"", "2024-10-21", "azure_openai: the backend has no deployment setting"},
      {"d", "", "azure_openai: the backend has no api_version setting"},
      {"", "", "azure_openai: the backend has no deployment setting"},
  };
  Adapter a;
  for (const Case& c : cases) {
    Result<PassThrough> pass = a.PassThroughFor(route(c.deployment, c.version));
    ASSERT_FALSE(pass.ok());
    EXPECT_EQ(pass.error().message(), c.want);
    // A default-constructed request is enough, because the route error is expected whatever the
    // request holds.
    llm::ChatRequest req;
    Result<std::string> body = a.TransformRequest(req, route(c.deployment, c.version));
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(body.error().message(), c.want);
  }
}

TEST(AzureAdapterTest, StreamUsageIsForcedOnlyWhereTheVersionTakesStreamOptions) {
  struct Case {
    std::string version;
    bool want;
  };
  // These cases fix the rule AcceptsStreamOptions must keep. 2024-09-01-preview and 2024-10-21
  // qualify, as does the far-future 2099-01-01, and the names v1, preview and latest qualify.
  // 2024-08-01-preview and earlier dates do not, nor does a date with a suffix other than
  // -preview, a one-digit month, or text that is not a date.
  const Case cases[] = {
      {"2024-10-21", true},
      {"2024-09-01-preview", true},
      {"2025-04-01-preview", true},
      {"v1", true},
      {"preview", true},
      {"latest", true},
      {"2024-08-01-preview", false},
      {"2024-06-01", false},
      {"2023-05-15", false},
      {"2024-10-21-beta", false},
      {"2024-1-21", false},
      {"garbage", false},
      {"2099-01-01", true},
      {"20x4-10-21", false},
  };
  Adapter a;
  for (const Case& c : cases) {
    EXPECT_EQ(AcceptsStreamOptions(c.version), c.want) << c.version;
    // PassThroughFor must give ForceStreamUsage equal to AcceptsStreamOptions for every version,
    // and must succeed because a deployment is present.
    Result<PassThrough> pass = a.PassThroughFor(route("d", c.version));
    ASSERT_TRUE(pass.ok()) << c.version;
    EXPECT_EQ(pass->ForceStreamUsage, c.want) << c.version;
  }
}

TEST(AzureAdapterTest, TransformRequestDropsStreamOptionsWhereNotTaken) {
  Adapter a;
  Result<llm::ChatRequest> req = llm::ReadChatRequest(
      R"({"model":"gpt","messages":[{"role":"user","content":"q"}],"stream":true,"stream_options":{"include_usage":true}})");
  ASSERT_TRUE(req.ok());
  // With 2024-06-01 the stream_options field is removed and the remaining fields keep their order;
  // with 2024-10-21 it is kept, so that check only searches for the field.
  Result<std::string> body = a.TransformRequest(*req, route("d", "2024-06-01"));
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, R"({"model":"gpt","messages":[{"role":"user","content":"q"}],"stream":true})");
  Result<std::string> kept = a.TransformRequest(*req, route("d", "2024-10-21"));
  ASSERT_TRUE(kept.ok());
  EXPECT_NE(kept->find(R"("stream_options":{"include_usage":true})"), std::string::npos) << *kept;
}

TEST(AzureAdapterTest, NormalizeError) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    llm::APIError want;
  };
  // Message, type and code come from the error envelope when it parses. A numeric code, as a
  // string or a number, is rendered as decimal text, and a null or missing type becomes
  // invalid_request_error. For 401 and 403 the body is ignored in favour of a fixed message. A
  // body that is not JSON gives a status-based message with an empty code.
  const Case cases[] = {
      {"prompt filtered",
       400,
       R"({"error":{"message":"The response was filtered","type":null,"param":"prompt","code":"content_filter",)"
       R"("status":400,"innererror":{"code":"ResponsibleAIPolicyViolation","content_filter_result":)"
       R"({"hate":{"filtered":true,"severity":"high"}}}}})",
       {"The response was filtered", "invalid_request_error", "content_filter"}},
      {"numeric code",
       429,
       R"({"error":{"code":"429","message":"Rate limit"}})",
       {"Rate limit", "invalid_request_error", "429"}},
      {"number as code",
       404,
       R"({"error":{"code":404,"message":"Resource not found","type":"not_found"}})",
       {"Resource not found", "not_found", "404"}},
      {"unauthorised",
       401,
       R"({"error":{"code":"401","message":"key abc"}})",
       {"upstream authentication failed", "upstream_auth_error", "401"}},
      {"forbidden", 403, "", {"upstream authentication failed", "upstream_auth_error", "403"}},
      {"html", 502, "<html>bad gateway</html>", {"upstream error (status 502)", "upstream_error", ""}},
  };
  Adapter a;
  for (const Case& c : cases) {
    const llm::APIError got = a.NormalizeError(c.status, c.body);
    EXPECT_EQ(got.Message, c.want.Message) << c.name;
    EXPECT_EQ(got.Type, c.want.Type) << c.name;
    EXPECT_EQ(got.Code, c.want.Code) << c.name;
  }
}

TEST(AzureAdapterTest, StreamKeepsFilterAnnotationsAndTheFilterFinish) {
  Adapter a;
  // The adapter speaks the canonical format and does not keep the upstream error envelope, which
  // is why NormalizeError rewrites bodies above.
  EXPECT_EQ(a.Name(), "azure_openai");
  EXPECT_TRUE(a.SpeaksCanonical());
  EXPECT_FALSE(a.KeepsErrorEnvelope());
  const std::string stream =
      "data: "
      R"({"id":"","object":"","created":0,"model":"","prompt_filter_results":[{"prompt_index":0,"content_filter_results":{"hate":{"filtered":false,"severity":"safe"}}}],"choices":[],"usage":null})"
      "\n\n"
      "data: "
      R"({"id":"c1","object":"chat.completion.chunk","created":1,"model":"gpt-4o","choices":[{"index":0,"delta":{"content":"Hi"},"finish_reason":null}],"usage":null})"
      "\n\n"
      "data: "
      R"({"id":"","object":"","created":0,"model":"","choices":[{"index":0,"finish_reason":"content_filter","content_filter_results":{"protected_material_text":{"detected":true,"filtered":true}}}],"usage":null})"
      "\n\ndata: [DONE]\n\n";
  // StripForcedUsage is on and every event carries usage null. The first event holds only prompt
  // annotations with no choices, and the last a content_filter finish with no delta; both must
  // still come through with their annotation fields.
  auto d = a.NewStreamDecoder(DecodeOptions{.Model = "gpt-4o", .StripForcedUsage = true});
  DecodeResult r = d->Decode(stream);
  ASSERT_TRUE(r.ok());
  // Output from Decode and Flush is joined, so the checks do not depend on which call emits the
  // terminator.
  std::string out = r.Output + d->Flush().Output;
  EXPECT_NE(out.find(R"("prompt_filter_results":[{"prompt_index":0)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("finish_reason":"content_filter")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("protected_material_text":{"detected":true,"filtered":true})"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("data: [DONE]\n\n"));
}

}  // namespace
}  // namespace gw::providers::azure

namespace gw::providers::azure {
namespace {

// A choice lacking delta gets an empty object. The repaired chunk is re-serialised with its keys
// in alphabetical order, which is why field order changes only there. Chunks that need no repair,
// chunks without choices and text that does not parse come through byte for byte.
TEST(AzureStreamTest, ChoicesWithoutDeltaGetAnEmptyOne) {
  struct Case {
    std::string name, in, want;
  };
  const Case cases[] = {
      {"annotation chunk",
       R"(data: {"id":"","choices":[{"index":0,"finish_reason":"content_filter","content_filter_results":{"x":{"filtered":true}}}]})"
       "\n\n",
       R"(data: {"choices":[{"content_filter_results":{"x":{"filtered":true}},"delta":{},"finish_reason":"content_filter","index":0}],"id":""})"
       "\n\n"},
      {"ordinary chunks stand", "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"a\"}}]}\n\ndata: [DONE]\n\n",
       "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"a\"}}]}\n\ndata: [DONE]\n\n"},
      {"prompt annotations without choices stand",
       "data: {\"id\":\"\",\"prompt_filter_results\":[{\"prompt_index\":0}],\"choices\":[]}\n\n",
       "data: {\"id\":\"\",\"prompt_filter_results\":[{\"prompt_index\":0}],\"choices\":[]}\n\n"},
      {"repair between others",
       "data: {\"choices\":[{\"index\":0,\"delta\":{}}]}\n\ndata: {\"choices\":[{\"index\":0}]}\n\ndata: [DONE]\n\n",
       "data: {\"choices\":[{\"index\":0,\"delta\":{}}]}\n\ndata: {\"choices\":[{\"delta\":{},\"index\":0}]}\n\ndata: "
       "[DONE]\n\n"},
      {"unreadable stands", "data: {\"index\":\n\n", "data: {\"index\":\n\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(AddMissingDeltas(c.in), c.want) << c.name;
}

}  // namespace
}  // namespace gw::providers::azure
