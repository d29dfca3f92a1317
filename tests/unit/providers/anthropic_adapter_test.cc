#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "llm/chat.h"
#include "providers/anthropic/adapter.h"
#include "providers/anthropic/wire.h"
#include "providers/common.h"

namespace gw::providers::anthropic {
namespace {

// The Messages body for a canonical request body, translated as the
// pipeline does: read as a canonical request, then handed to the adapter.
Result<std::string> translate(std::string_view canonical, const RouteMeta& route = {}) {
  Result<llm::ChatRequest> req = llm::ReadChatRequest(canonical);
  if (!req.ok()) return req.error();
  return Adapter().TransformRequest(*req, route);
}

TEST(AnthropicAdapterTest, DescribesItself) {
  Adapter a;
  EXPECT_EQ(a.Name(), "anthropic");
  EXPECT_NE(a.NewStreamDecoder({}), nullptr);
  EXPECT_EQ(a.UpstreamPath("claude", false, {}), "/v1/messages");
  EXPECT_EQ(a.UpstreamPath("claude", true, {}), "/v1/messages");
}

TEST(AnthropicAdapterTest, TransformRequest) {
  struct Case {
    std::string name;
    std::string canonical;
    std::string want;
  };
  const Case cases[] = {
      {"system and developer messages joined wherever they stand, default max_tokens",
       R"({"model":"claude","messages":[{"role":"system","content":"s1"},{"role":"user","content":"u"},)"
       R"({"role":"developer","content":"s2"},{"role":"assistant","content":"a"}]})",
       R"({"model":"claude","max_tokens":4096,"system":"s1\ns2","messages":[{"role":"user","content":"u"},)"
       R"({"role":"assistant","content":"a"}]})"},
      {"max_completion_tokens wins over max_tokens",
       R"({"model":"m","max_tokens":10,"max_completion_tokens":20,"messages":[{"role":"user","content":"q"}]})",
       R"({"model":"m","max_tokens":20,"messages":[{"role":"user","content":"q"}]})"},
      {"max_tokens alone", R"({"model":"m","max_tokens":10,"messages":[{"role":"user","content":"q"}]})",
       R"({"model":"m","max_tokens":10,"messages":[{"role":"user","content":"q"}]})"},
      {"temperature capped at 1, top_p kept, stop string to one sequence, stream",
       R"({"model":"m","temperature":1.5,"top_p":0.9,"stop":"END","stream":true,)"
       R"("stream_options":{"include_usage":false},"messages":[{"role":"user","content":"q"}]})",
       R"({"model":"m","max_tokens":4096,"messages":[{"role":"user","content":"q"}],"temperature":1,"top_p":0.9,)"
       R"("stop_sequences":["END"],"stream":true})"},
      {"stop array; seed, penalties, logit bias, n 1 and user dropped",
       R"({"model":"m","stop":["a","b"],"seed":7,"frequency_penalty":0.5,"presence_penalty":0.1,)"
       R"("logit_bias":{"50256":-100},"n":1,"logprobs":false,"messages":[{"role":"user","content":"q"}]})",
       R"({"model":"m","max_tokens":4096,"messages":[{"role":"user","content":"q"}],"stop_sequences":["a","b"]})"},
      {"stop null and empty array send nothing",
       R"({"model":"m","stop":null,"messages":[{"role":"user","content":"q"}]})",
       R"({"model":"m","max_tokens":4096,"messages":[{"role":"user","content":"q"}]})"},
      {"tools with and without parameters, tool choice required",
       R"({"model":"m","messages":[{"role":"user","content":"q"}],"tools":[{"type":"function","function":)"
       R"({"name":"get_weather","description":"d","parameters":{"type":"object","properties":{"city":{"type":"string"}}}}},)"
       R"({"type":"function","function":{"name":"now"}}],"tool_choice":"required"})",
       R"({"model":"m","max_tokens":4096,"messages":[{"role":"user","content":"q"}],"tools":[{"name":"get_weather",)"
       R"("description":"d","input_schema":{"properties":{"city":{"type":"string"}},"type":"object"}},)"
       R"({"name":"now","input_schema":{"type":"object","properties":{}}}],"tool_choice":{"type":"any"}})"},
      {"tool choice auto",
       R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f"}}],"tool_choice":"auto"})",
       R"({"model":"m","max_tokens":4096,"messages":[],"tools":[{"name":"f","input_schema":{"type":"object","properties":{}}}],)"
       R"("tool_choice":{"type":"auto"}})"},
      {"tool choice none ignores parallel_tool_calls",
       R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f"}}],"tool_choice":"none",)"
       R"("parallel_tool_calls":false})",
       R"({"model":"m","max_tokens":4096,"messages":[],"tools":[{"name":"f","input_schema":{"type":"object","properties":{}}}],)"
       R"("tool_choice":{"type":"none"}})"},
      {"named function, one call at a time",
       R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f"}}],)"
       R"("tool_choice":{"type":"function","function":{"name":"f"}},"parallel_tool_calls":false})",
       R"({"model":"m","max_tokens":4096,"messages":[],"tools":[{"name":"f","input_schema":{"type":"object","properties":{}}}],)"
       R"("tool_choice":{"type":"tool","name":"f","disable_parallel_tool_use":true}})"},
      {"no tool choice but one call at a time",
       R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f"}}],"parallel_tool_calls":false})",
       R"({"model":"m","max_tokens":4096,"messages":[],"tools":[{"name":"f","input_schema":{"type":"object","properties":{}}}],)"
       R"("tool_choice":{"type":"auto","disable_parallel_tool_use":true}})"},
      {"two-turn tool use: calls to tool_use blocks, a run of results to one user turn",
       R"({"model":"m","messages":[{"role":"user","content":"weather in Paris and Rome?"},)"
       R"({"role":"assistant","content":null,"tool_calls":[)"
       R"({"id":"toolu_1","type":"function","function":{"name":"w","arguments":"{\"city\": \"Paris\"}"}},)"
       R"({"id":"toolu_2","type":"function","function":{"name":"w","arguments":""}}]},)"
       R"({"role":"tool","tool_call_id":"toolu_1","content":"15C"},{"role":"tool","tool_call_id":"toolu_2","content":"20C"},)"
       R"({"role":"assistant","content":"Checking","tool_calls":[{"id":"toolu_3","type":"function","function":)"
       R"({"name":"w","arguments":"{}"}}]},{"role":"tool","tool_call_id":"toolu_3","content":"ok"},)"
       R"({"role":"user","content":"thanks"}]})",
       R"({"model":"m","max_tokens":4096,"messages":[{"role":"user","content":"weather in Paris and Rome?"},)"
       R"({"role":"assistant","content":[{"type":"tool_use","id":"toolu_1","name":"w","input":{"city":"Paris"}},)"
       R"({"type":"tool_use","id":"toolu_2","name":"w","input":{}}]},)"
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"15C"},)"
       R"({"type":"tool_result","tool_use_id":"toolu_2","content":"20C"}]},)"
       R"({"role":"assistant","content":[{"type":"text","text":"Checking"},{"type":"tool_use","id":"toolu_3","name":"w","input":{}}]},)"
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_3","content":"ok"}]},)"
       R"({"role":"user","content":"thanks"}]})"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = translate(c.canonical);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(AnthropicAdapterTest, MaxTokensFromTheBackend) {
  struct Case {
    std::string setting;
    int64_t want;
  };
  const Case cases[] = {{"1024", 1024},
                        {" 77 ", 77},
                        {"", kDefaultMaxTokens},
                        {"0", kDefaultMaxTokens},
                        {"-5", kDefaultMaxTokens},
                        {"12.5", kDefaultMaxTokens},
                        {"lots", kDefaultMaxTokens},
                        {"99999999999", kDefaultMaxTokens}};
  for (const Case& c : cases) {
    RouteMeta route;
    if (!c.setting.empty()) route.Backend.emplace("max_tokens", c.setting);
    Result<std::string> got = translate(R"({"model":"m","messages":[]})", route);
    ASSERT_TRUE(got.ok()) << c.setting;
    EXPECT_EQ(*got, R"({"model":"m","max_tokens":)" + std::to_string(c.want) + R"(,"messages":[]})") << c.setting;
  }
  // The request's own allowance wins over the backend's.
  RouteMeta route;
  route.Backend.emplace("max_tokens", "1024");
  Result<std::string> got = translate(R"({"model":"m","max_tokens":9,"messages":[]})", route);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, R"({"model":"m","max_tokens":9,"messages":[]})");
}

TEST(AnthropicAdapterTest, RefusesWhatTheAPICannotGive) {
  struct Case {
    std::string canonical;
    std::string reason;
  };
  const Case cases[] = {
      {R"({"model":"m","n":2,"messages":[]})", "n above 1 is not supported by this provider"},
      {R"({"model":"m","logprobs":true,"messages":[]})", "logprobs are not supported by this provider"},
      {R"({"model":"m","top_logprobs":2,"messages":[]})", "logprobs are not supported by this provider"},
      {R"({"model":"m","stop":5,"messages":[]})", "stop must be a string or an array of strings"},
      {R"({"model":"m","stop":["a",1],"messages":[]})", "stop must be a string or an array of strings"},
      {R"({"model":"m","tool_choice":"sometimes","messages":[]})", "tool_choice is not one this provider supports"},
      {R"({"model":"m","tool_choice":{"type":"function"},"messages":[]})",
       "tool_choice is not one this provider supports"},
      {R"({"model":"m","messages":[{"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function",)"
       R"("function":{"name":"f","arguments":"[1,2]"}}]}]})",
       "the arguments of tool call c1 are not a JSON object"},
      {R"({"model":"m","messages":[{"role":"assistant","content":"","tool_calls":[{"id":"c2","type":"function",)"
       R"("function":{"name":"f","arguments":"{\"a\":"}}]}]})",
       "the arguments of tool call c2 are not a JSON object"},
      {R"({"model":"m","messages":[{"role":"function","content":"x"}]})",
       "messages of role function are not supported by this provider"},
      {R"({"model":"m","messages":[],"tools":[{"type":"retrieval","function":{"name":"f"}}]})",
       "tools of type retrieval are not supported by this provider"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = translate(c.canonical);
    ASSERT_FALSE(got.ok()) << c.canonical;
    EXPECT_TRUE(got.error().Is(ErrUnsupportedRequest())) << c.canonical;
    EXPECT_EQ(UnsupportedRequestReason(got.error()), c.reason) << c.canonical;
    // However the pipeline wraps it, the reason is still found.
    EXPECT_EQ(UnsupportedRequestReason(Error::Wrap("pipeline: transform", got.error())), c.reason);
  }
  EXPECT_EQ(UnsupportedRequestReason(Error("anthropic: other")), "");
}

TEST(AnthropicAdapterTest, TransformResponse) {
  struct Case {
    std::string name;
    std::string body;
    std::string want;  // the canonical response, "created" left out
  };
  const Case cases[] = {
      {"text with cache tokens in the prompt",
       R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-opus","content":[{"type":"text","text":"Hel"},)"
       R"({"type":"thinking","thinking":"hmm","signature":"x"},{"type":"text","text":"lo"}],"stop_reason":"end_turn",)"
       R"("stop_sequence":null,"usage":{"input_tokens":10,"cache_creation_input_tokens":3,"cache_read_input_tokens":5,)"
       R"("output_tokens":7,"service_tier":"standard"}})",
       R"({"id":"msg_1","object":"chat.completion","model":"claude-opus","choices":[{"index":0,"message":)"
       R"({"role":"assistant","content":"Hello"},"finish_reason":"stop"}],"usage":{"prompt_tokens":18,)"
       R"("completion_tokens":7,"total_tokens":25}})"},
      {"tool use after text",
       R"({"id":"msg_2","model":"claude","stop_reason":"tool_use","role":"assistant","content":[{"type":"text","text":"I'll check."},)"
       R"({"type":"tool_use","id":"toolu_9","name":"get_weather","input":{"location":"San Francisco, CA", "unit":"celsius"}}],)"
       R"("usage":{"input_tokens":1,"output_tokens":2}})",
       R"({"id":"msg_2","object":"chat.completion","model":"claude","choices":[{"index":0,"message":{"role":"assistant",)"
       R"("content":"I'll check.","tool_calls":[{"id":"toolu_9","type":"function","function":{"name":"get_weather",)"
       R"("arguments":"{\"location\":\"San Francisco, CA\",\"unit\":\"celsius\"}"}}]},"finish_reason":"tool_calls"}],)"
       R"("usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})"},
      {"no model, no usage: the routed model names it", R"({"id":"msg_3","content":[],"stop_reason":"max_tokens"})",
       R"({"id":"msg_3","object":"chat.completion","model":"routed","choices":[{"index":0,"message":)"
       R"({"role":"assistant","content":""},"finish_reason":"length"}]})"},
  };
  for (const Case& c : cases) {
    Result<llm::ChatResponse> got = Adapter().TransformResponse("routed", c.body);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_GT(got->Created, 0) << c.name;
    got->Created = 0;
    Result<llm::ChatResponse> want = llm::ReadChatResponse(c.want);
    ASSERT_TRUE(want.ok()) << c.name;
    Result<std::string> gotText = llm::WriteJSON(*got);
    Result<std::string> wantText = llm::WriteJSON(*want);
    ASSERT_TRUE(gotText.ok() && wantText.ok());
    EXPECT_EQ(*gotText, *wantText) << c.name;
  }
  EXPECT_FALSE(Adapter().TransformResponse("m", "not json").ok());
  EXPECT_FALSE(Adapter().TransformResponse("m", R"({"content":"text"})").ok());
}

TEST(AnthropicAdapterTest, StopReasons) {
  const std::pair<std::string, std::string> cases[] = {
      {"end_turn", "stop"},
      {"stop_sequence", "stop"},
      {"pause_turn", "stop"},
      {"max_tokens", "length"},
      {"model_context_window_exceeded", "length"},
      {"tool_use", "tool_calls"},
      {"refusal", "content_filter"},
      {"something_new", "stop"},
      {"", ""},
  };
  for (const auto& [reason, want] : cases) EXPECT_EQ(mapStopReason(reason), want) << reason;
}

TEST(AnthropicAdapterTest, UsageCountsClampToTheCanonicalRange) {
  WireUsage u{.InputTokens = 2000000000,
              .OutputTokens = -4,
              .CacheCreationInputTokens = 2000000000,
              .CacheReadInputTokens = std::nullopt};
  EXPECT_EQ(canonicalUsage(u), (llm::Usage{2147483647, 0, 2147483647}));
}

TEST(AnthropicAdapterTest, NormalizeError) {
  struct Case {
    int status;
    std::string body;
    llm::APIError want;
  };
  const Case cases[] = {
      {529,
       R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"},"request_id":"req_1"})",
       {"Overloaded", "overloaded_error", ""}},
      {400,
       R"({"type":"error","error":{"type":"invalid_request_error","message":"max_tokens: too large"}})",
       {"max_tokens: too large", "invalid_request_error", ""}},
      {500, R"({"type":"error","error":{"message":"boom"}})", {"boom", "anthropic_error", ""}},
      {401,
       R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key sk-ant-123"}})",
       {"upstream authentication failed", "upstream_auth_error", "401"}},
      {502, "<html>bad gateway</html>", {"upstream error (status 502)", "upstream_error", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(Adapter().NormalizeError(c.status, c.body), c.want) << c.body;
}

TEST(AnthropicAdapterTest, ClientStatus) {
  Adapter a;
  EXPECT_EQ(a.ClientStatus(529), 503);
  for (int status : {400, 401, 429, 500, 503}) EXPECT_EQ(a.ClientStatus(status), status);
}

}  // namespace
}  // namespace gw::providers::anthropic
