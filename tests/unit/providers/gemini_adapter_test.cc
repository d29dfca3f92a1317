/*
 * Checks the Gemini adapter's translation between the canonical chat format and the
 * generateContent API. Requests become contents, systemInstruction and generationConfig, and the
 * model is escaped into the URL path rather than the body. Finish reasons and responses are mapped
 * back, and upstream errors are normalised. TransformRequest takes its request by reference but
 * must leave it unchanged. Bodies of the wrong shape must fail with a prefixed message instead of
 * yielding a partial response.
 */
#include <gtest/gtest.h>

#include <limits>

#include "llm/chat.h"
#include "providers/gemini/adapter.h"

namespace gw::providers::gemini {
namespace {

// A request of (role, content) messages.
llm::ChatRequest request(const std::vector<std::pair<std::string, std::string>>& messages, int32_t maxTokens = 0,
                         std::optional<double> temperature = std::nullopt) {
  // The model is fixed here; the tests expect it in the path only, never in the body.
  llm::ChatRequest req;
  req.Model = "gemini-1.5-pro";
  for (const auto& [role, content] : messages) {
    llm::Message m;
    m.Role = role;
    m.Content = content;
    req.Messages.push_back(std::move(m));
  }
  // MaxTokens 0 and no temperature mean unset, so by default no generationConfig is written.
  req.MaxTokens = maxTokens;
  req.Temperature = temperature;
  return req;
}

TEST(GeminiAdapterTest, DescribesItself) {
  Adapter a;
  EXPECT_EQ(a.Name(), "gemini");
  // A decoder is created even from default options.
  EXPECT_NE(a.NewStreamDecoder({}), nullptr);
}

TEST(GeminiAdapterTest, TransformRequest) {
  struct Case {
    std::string name;
    llm::ChatRequest req;
    std::string want;
  };
  // Only the exact lower-case role system goes to systemInstruction, in order wherever it stands.
  // Assistant becomes model and every other role, System included, becomes user. Consecutive turns
  // of one role stay separate, and with no turns contents is written as null. generationConfig
  // appears when a temperature is set, even 0, and then carries a non-zero max tokens as given,
  // negative included; a negative max tokens alone writes none. Angle brackets, ampersand and
  // U+2028 are escaped, and an invalid byte is replaced instead of failing the write.
  const Case cases[] = {
      {"system messages gathered in order wherever they stand",
       request({{"system", "s1"}, {"user", "u"}, {"assistant", "a"}, {"system", "s2"}}),
       R"({"contents":[{"role":"user","parts":[{"text":"u"}]},{"role":"model","parts":[{"text":"a"}]}],)"
       R"("systemInstruction":{"parts":[{"text":"s1"},{"text":"s2"}]}})"},
      {"other roles are user, same roles not merged, empty content kept",
       request({{"tool", "t"}, {"System", "x"}, {"user", ""}, {"user", "again"}}),
       R"({"contents":[{"role":"user","parts":[{"text":"t"}]},{"role":"user","parts":[{"text":"x"}]},)"
       R"({"role":"user","parts":[{"text":""}]},{"role":"user","parts":[{"text":"again"}]}]})"},
      {"only system messages", request({{"system", "be brief"}}),
       R"({"contents":null,"systemInstruction":{"parts":[{"text":"be brief"}]}})"},
      {"no messages", request({}), R"({"contents":null})"},
      {"max tokens 0 without temperature", request({{"user", "q"}}, 0),
       R"({"contents":[{"role":"user","parts":[{"text":"q"}]}]})"},
      {"temperature 0 alone", request({{"user", "q"}}, 0, 0.0),
       R"({"contents":[{"role":"user","parts":[{"text":"q"}]}],"generationConfig":{"temperature":0}})"},
      {"both", request({{"user", "q"}}, 256, 0.7),
       R"({"contents":[{"role":"user","parts":[{"text":"q"}]}],"generationConfig":{"maxOutputTokens":256,"temperature":0.7}})"},
      {"negative max tokens alone", request({{"user", "q"}}, -5),
       R"({"contents":[{"role":"user","parts":[{"text":"q"}]}]})"},
      {"negative max tokens with temperature", request({{"user", "q"}}, -5, 1.0),
       R"({"contents":[{"role":"user","parts":[{"text":"q"}]}],"generationConfig":{"maxOutputTokens":-5,"temperature":1}})"},
      {"escaping", request({{"user", "<b>&\xe2\x80\xa8\"\n\xff"}}),
       R"({"contents":[{"role":"user","parts":[{"text":"\u003cb\u003e\u0026\u2028\"\n)"
       "\xef\xbf\xbd"
       R"("}]}]})"},
  };
  Adapter a;
  for (const Case& c : cases) {
    // A copy is passed so the original case can be compared with it afterwards.
    llm::ChatRequest req = c.req;
    Result<std::string> got = a.TransformRequest(req, RouteMeta{});
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
    EXPECT_EQ(req, c.req) << c.name;  // the model travels in the path; the record is untouched
  }
}

TEST(GeminiAdapterTest, TransformRequestSendsToolsAndDropsTheRest) {
  // Tools become functionDeclarations and tool_choice auto becomes mode AUTO. stream,
  // stream_options and response_format have no field in the body and are dropped; streaming is
  // chosen through UpstreamPath instead.
  Result<llm::ChatRequest> req = llm::ReadChatRequest(
      R"({"model":"m","messages":[{"role":"user","content":"q"}],"stream":true,)"
      R"("stream_options":{"include_usage":true},"tools":[{"type":"function","function":{"name":"f"}}],)"
      R"("tool_choice":"auto","response_format":{"type":"json_object"}})");
  ASSERT_TRUE(req.ok()) << req.error().message();
  Adapter a;
  Result<std::string> got = a.TransformRequest(*req, RouteMeta{});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got,
            R"({"contents":[{"role":"user","parts":[{"text":"q"}]}],"tools":[{"functionDeclarations":[{"name":"f"}]}],)"
            R"("toolConfig":{"functionCallingConfig":{"mode":"AUTO"}}})");
}

TEST(GeminiAdapterTest, TransformRequestReportsWriteFailure) {
  Adapter a;
  // An infinite temperature has no JSON form, so writing the body fails and the error carries the
  // marshal prefix.
  llm::ChatRequest req = request({{"user", "q"}}, 0, std::numeric_limits<double>::infinity());
  Result<std::string> got = a.TransformRequest(req, RouteMeta{});
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().message().starts_with("gemini: marshal request: ")) << got.error().message();
}

TEST(GeminiAdapterTest, UpstreamPathEscapesTheModelAsOnePathSegment) {
  struct Case {
    std::string model;
    bool streaming;
    std::string want;
  };
  // The model is escaped as one path segment. Letters, digits, -_.~ and $&+:=@ stay as they are,
  // while the slash and every other byte, including !*'(), are percent-encoded. So "../x" stays
  // one segment as "..%2Fx". An empty model falls back to gemini, and streaming switches the
  // method to streamGenerateContent with alt=sse.
  const Case cases[] = {
      {"gemini-1.5-pro", false, "/v1beta/models/gemini-1.5-pro:generateContent"},
      {"gemini-1.5-pro", true, "/v1beta/models/gemini-1.5-pro:streamGenerateContent?alt=sse"},
      {"", true, "/v1beta/models/gemini:streamGenerateContent?alt=sse"},
      {"", false, "/v1beta/models/gemini:generateContent"},
      {"tunedModels/my model", false, "/v1beta/models/tunedModels%2Fmy%20model:generateContent"},
      {"aZ09-_.~$&+:=@", false, "/v1beta/models/aZ09-_.~$&+:=@:generateContent"},
      {"a;b,c?d#e%f", false, "/v1beta/models/a%3Bb%2Cc%3Fd%23e%25f:generateContent"},
      {"!*'()[]\"<>", false, "/v1beta/models/%21%2A%27%28%29%5B%5D%22%3C%3E:generateContent"},
      {"caf\xc3\xa9\x01\x7f", false, "/v1beta/models/caf%C3%A9%01%7F:generateContent"},
      {"../x", false, "/v1beta/models/..%2Fx:generateContent"},
  };
  Adapter a;
  for (const Case& c : cases) EXPECT_EQ(a.UpstreamPath(c.model, c.streaming, RouteMeta{}), c.want) << c.model;
}

TEST(GeminiAdapterTest, MapFinishReason) {
  // Known Gemini reasons map through a case-sensitive table: STOP to stop, MAX_TOKENS to length,
  // and the safety family to content_filter. Any other value, including mixed-case spellings of
  // known names, is only lower-cased, and an empty reason stays empty.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"STOP", "stop"},
      {"MAX_TOKENS", "length"},
      {"SAFETY", "content_filter"},
      {"RECITATION", "content_filter"},
      {"BLOCKLIST", "content_filter"},
      {"PROHIBITED_CONTENT", "content_filter"},
      {"SPII", "content_filter"},
      {"IMAGE_SAFETY", "content_filter"},
      {"MALFORMED_FUNCTION_CALL", "malformed_function_call"},
      {"FINISH_REASON_UNSPECIFIED", "finish_reason_unspecified"},
      {"stop", "stop"},
      {"Stop", "stop"},  // not in the table (case-sensitive), lower-cased like any unknown value
      {"Safety", "safety"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(mapFinishReason(in), want) << in;
}

TEST(GeminiAdapterTest, TransformResponse) {
  const std::string body = R"({
    "candidates": [
      {"content": {"parts": [{"text": "Hello"}, {"text": ", "}, {"text": "world <3"}], "role": "model"},
       "finishReason": "STOP", "index": 1, "safetyRatings": []},
      {"content": {"parts": [{"text": "Hi"}], "role": "model"}, "finishReason": "MAX_TOKENS", "index": 0}
    ],
    "usageMetadata": {"promptTokenCount": 4, "candidatesTokenCount": 6, "totalTokenCount": 10},
    "modelVersion": "gemini-1.5-pro-002"
  })";
  Adapter a;
  // Candidates keep their upstream order and index, so index 1 comes before index 0. Text parts
  // are concatenated, the requested model replaces modelVersion, and id and created stay empty and
  // zero.
  Result<llm::ChatResponse> got = a.TransformResponse("gemini-1.5-pro", body);
  ASSERT_TRUE(got.ok()) << got.error().message();
  Result<std::string> written = llm::WriteJSON(*got);
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(*written,
            R"({"id":"","object":"chat.completion","created":0,"model":"gemini-1.5-pro","choices":[)"
            R"({"index":1,"message":{"role":"assistant","content":"Hello, world \u003c3"},"finish_reason":"stop"},)"
            R"({"index":0,"message":{"role":"assistant","content":"Hi"},"finish_reason":"length"}],)"
            R"("usage":{"prompt_tokens":4,"completion_tokens":6,"total_tokens":10}})");
}

TEST(GeminiAdapterTest, TransformResponseWithoutCandidatesOrUsage) {
  Adapter a;
  for (std::string_view body :
       {R"({})", R"({"candidates":[]})", "null", R"({"candidates":null,"usageMetadata":null})"}) {
    // With an empty requested model the response names gemini. Absent, empty or null candidates
    // all give null choices, and missing usage writes no usage field; a bare null body is accepted
    // too.
    Result<llm::ChatResponse> got = a.TransformResponse("", body);
    ASSERT_TRUE(got.ok()) << body << ": " << got.error().message();
    Result<std::string> written = llm::WriteJSON(*got);
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(*written, R"({"id":"","object":"chat.completion","created":0,"model":"gemini","choices":null})") << body;
  }
}

TEST(GeminiAdapterTest, TransformResponseRejectsWhatIsNotAGeminiResponse) {
  Adapter a;
  // Each body is empty, not JSON, not an object, or holds a field of the wrong type. The index
  // cases are a string, a fraction, and a value too large for it; the rest are a string token
  // count, an object for candidates, and a number for text. All must fail instead of being
  // coerced.
  for (std::string_view body :
       {"", "<html>", "[]", R"({"candidates":{}})", R"({"candidates":[{"index":"0"}]})",
        R"({"candidates":[{"index":1.5}]})", R"({"candidates":[{"index":4294967296}]})",
        R"({"usageMetadata":{"totalTokenCount":"3"}})", R"({"candidates":[{"content":{"parts":[{"text":1}]}}]})"}) {
    Result<llm::ChatResponse> got = a.TransformResponse("m", body);
    ASSERT_FALSE(got.ok()) << body;
    EXPECT_TRUE(got.error().message().starts_with("gemini: unmarshal response: ")) << got.error().message();
  }
}

TEST(GeminiAdapterTest, NormalizeError) {
  const std::string full =
      R"({"error":{"code":429,"message":"Resource has been exhausted","status":"RESOURCE_EXHAUSTED"}})";
  struct Case {
    std::string name;
    int status;
    std::string body;
    llm::APIError want;
  };
  // The Gemini envelope is used only when error is an object whose code, if present, is a number.
  // Its status supplies the type, defaulting to gemini_error, and a missing code becomes "0". A
  // string code, a null or absent error and a non-JSON body give the status-based fallback with an
  // empty code. 401 and 403 never look at the body.
  const Case cases[] = {
      {"gemini error body", 429, full, {"Resource has been exhausted", "RESOURCE_EXHAUSTED", "429"}},
      {"missing status", 429, R"({"error":{"code":429,"message":"m"}})", {"m", "gemini_error", "429"}},
      {"missing code", 500, R"({"error":{"message":"m","status":"INTERNAL"}})", {"m", "INTERNAL", "0"}},
      {"empty error object", 500, R"({"error":{}})", {"", "gemini_error", "0"}},
      {"401 ignores body", 401, full, {"upstream authentication failed", "upstream_auth_error", "401"}},
      {"403 ignores body", 403, "<html>", {"upstream authentication failed", "upstream_auth_error", "403"}},
      {"html", 502, "<html>bad gateway</html>", {"upstream error (status 502)", "upstream_error", ""}},
      {"null error", 500, R"({"error":null})", {"upstream error (status 500)", "upstream_error", ""}},
      {"no error", 500, R"({"message":"m"})", {"upstream error (status 500)", "upstream_error", ""}},
      {"string code",
       400,
       R"({"error":{"code":"400","message":"m"}})",
       {"upstream error (status 400)", "upstream_error", ""}},
      {"openai-shaped error", 400, R"({"error":{"message":"m","type":"t"}})", {"m", "gemini_error", "0"}},
  };
  Adapter a;
  for (const Case& c : cases) EXPECT_EQ(a.NormalizeError(c.status, c.body), c.want) << c.name;
}

}  // namespace
}  // namespace gw::providers::gemini
