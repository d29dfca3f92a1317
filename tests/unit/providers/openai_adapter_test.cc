/*
 * Checks the OpenAI adapter, which sends requests and reads responses in the same chat format it
 * receives. The tests cover its name and fixed upstream path, how TransformRequest writes a
 * request back out, how TransformResponse reads bodies and reports failures, and how
 * NormalizeError turns an upstream status and body into an APIError. Failures are checked by
 * message prefix, so the openai: prefixes are part of what the tests pin down.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "llm/chat.h"
#include "providers/openai/adapter.h"

namespace gw::providers::openai {
namespace {

// Parses a request and records a test failure if it is invalid, returning an empty ChatRequest so
// the calling test can go on.
llm::ChatRequest readRequest(std::string_view body) {
  Result<llm::ChatRequest> req = llm::ReadChatRequest(body);
  EXPECT_TRUE(req.ok()) << req.error().message();
  return req.ok() ? *req : llm::ChatRequest{};
}

TEST(OpenAIAdapterTest, DescribesItself) {
  Adapter a;
  EXPECT_EQ(a.Name(), "openai");
  // Neither the model name, empty, ordinary or odd, nor the stream flag changes the path.
  for (std::string_view model : {"", "gpt-4o", "a/b c"}) {
    EXPECT_EQ(a.UpstreamPath(model, false, RouteMeta{}), "/v1/chat/completions");
    EXPECT_EQ(a.UpstreamPath(model, true, RouteMeta{}), "/v1/chat/completions");
  }
  EXPECT_NE(a.NewStreamDecoder({}), nullptr);
}

TEST(OpenAIAdapterTest, TransformRequestWritesCanonicalJSON) {
  const std::string body = R"({"model":"auto","messages":[{"role":"user","content":"hi <b>"}],"max_tokens":0,)"
                           R"("temperature":0,"stream":true,"extra":1})";
  Adapter a;
  const llm::ChatRequest req = readRequest(body);
  Result<std::string> out = a.TransformRequest(req, RouteMeta{});
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(
      *out,
      R"({"model":"auto","messages":[{"role":"user","content":"hi \u003cb\u003e"}],"temperature":0,"stream":true})");
}

TEST(OpenAIAdapterTest, TransformRequestReportsWriteFailure) {
  Adapter a;
  llm::ChatRequest req;
  // JSON has no form for NaN, so writing this request fails, and the error carries the marshal
  // request prefix.
  req.Temperature = std::numeric_limits<double>::quiet_NaN();
  Result<std::string> out = a.TransformRequest(req, RouteMeta{});
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.error().message().starts_with("openai: marshal request: ")) << out.error().message();
}

TEST(OpenAIAdapterTest, TransformResponseReadsCanonicalBodies) {
  Adapter a;
  Result<llm::ChatResponse> out = a.TransformResponse(
      "ignored",
      R"({"id":"chatcmpl-1","object":"chat.completion","created":7,"model":"gpt-4o",)"
      R"("choices":[{"index":0,"message":{"role":"assistant","content":"hi","tool_calls":null},"finish_reason":"stop"}],)"
      R"("usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4}})");
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->Model, "gpt-4o");
  ASSERT_EQ(out->Choices.size(), 1u);
  EXPECT_EQ(out->Choices[0].Message.Content, "hi");
  // A tool_calls of null is kept as the raw text null.
  EXPECT_EQ(out->Choices[0].Message.ToolCalls.text, "null");
  EXPECT_EQ(out->Usage, (llm::Usage{3, 1, 4}));

  // A creation time with a fraction is read as its whole seconds.
  Result<llm::ChatResponse> fractional = a.TransformResponse("", R"({"created":1.5,"choices":[]})");
  ASSERT_TRUE(fractional.ok()) << fractional.error().message();
  EXPECT_EQ(fractional->Created, 1);

  // Empty text, HTML, choices given as an object and a created time given as a string each fail to
  // read.
  for (std::string_view bad : {"", "<html>", R"({"choices":{}})", R"({"created":"soon"})"}) {
    Result<llm::ChatResponse> r = a.TransformResponse("", bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_TRUE(r.error().message().starts_with("openai: unmarshal response: ")) << r.error().message();
  }
}

TEST(OpenAIAdapterTest, NormalizeError) {
  // 401 and 403 yield this fixed error whatever the body holds.
  const llm::APIError auth{.Message = "upstream authentication failed", .Type = "upstream_auth_error", .Code = ""};
  const std::string upstreamBody = R"({"error":{"message":"m","type":"t","code":"c"}})";
  struct Case {
    std::string name;
    int status;
    std::string body;
    llm::APIError want;
  };
  // Other statuses keep the message, type and string code of an error object, even when they are
  // empty. A body that is no such object, lacks or nulls error, or has a numeric code gives a
  // generic error naming the status.
  const Case cases[] = {
      {"401 ignores body", 401, upstreamBody, auth},
      {"403 ignores body", 403, "not json", auth},
      {"500 with error object", 500, R"({"error":{"message":"m","type":"t"}})", {"m", "t", ""}},
      {"429 keeps code", 429, upstreamBody, {"m", "t", "c"}},
      {"empty error object kept as sent", 400, R"({"error":{}})", {"", "", ""}},
      {"extra members ignored", 400, R"({"error":{"message":"m","type":"t","param":null},"x":1})", {"m", "t", ""}},
      {"html", 502, "<html>bad gateway</html>", {"upstream error (status 502)", "upstream_error", ""}},
      {"empty body", 503, "", {"upstream error (status 503)", "upstream_error", ""}},
      {"no error member", 500, R"({"message":"m"})", {"upstream error (status 500)", "upstream_error", ""}},
      {"null error", 500, R"({"error":null})", {"upstream error (status 500)", "upstream_error", ""}},
      {"numeric code",
       500,
       R"({"error":{"message":"m","type":"t","code":429}})",
       {"upstream error (status 500)", "upstream_error", ""}},
      {"array body", 500, "[]", {"upstream error (status 500)", "upstream_error", ""}},
  };
  Adapter a;
  for (const Case& c : cases) EXPECT_EQ(a.NormalizeError(c.status, c.body), c.want) << c.name;
}

}  // namespace
}  // namespace gw::providers::openai
