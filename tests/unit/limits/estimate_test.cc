/*
 * Table tests for reading a chat request body and turning what it holds into estimates.
 * ReadRequestFacts takes the model, the byte count of every text the model reads and the two
 * completion allowances from the body, or fails with a "limits: read request body" error.
 * PromptTokensOf, CompletionAllowance and SpendOf turn those facts, plus a rule or price, into
 * tokens and spend. GeneratedTextBytes measures the text in an answer or stream chunk. Each test
 * walks a case table and tags any failure with its case.
 */
#include "limits/estimate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace gw::limits {
namespace {

TEST(ReadRequestFacts, CountsEveryTextTheModelReads) {
  struct Case {
    std::string_view name, body;
    // Fields in order: model, prompt bytes, max_completion_tokens, max_tokens. A negative
    // max_tokens reads as 0, not as absent.
    RequestFacts want;
  };
  const Case cases[] = {
      {"string contents",
       R"({"model":"m","messages":[{"role":"system","content":"abcd"},{"role":"user","content":"ef"}]})",
       {"m", 6, std::nullopt, std::nullopt}},
      {"escapes count as the text they stand for",
       R"({"model":"m","messages":[{"content":"a\nb\u00e9"}]})",
       {"m", 5, std::nullopt, std::nullopt}},
      {"text parts count, images do not",
       R"({"model":"m","messages":[{"content":[{"type":"text","text":"hello"},{"type":"image_url","image_url":{"url":"data:xyz"}},"odd"]}]})",
       {"m", 5, std::nullopt, std::nullopt}},
      {"names and tool calls",
       R"({"model":"m","messages":[{"role":"assistant","name":"bob","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{\"x\":1}"}}]}]})",
       {"m", 3 + 1 + 7, std::nullopt, std::nullopt}},
      {"tool definitions as written",
       R"({"model":"m","messages":[],"tools":[{"type":"function"}]})",
       {"m", 21, std::nullopt, std::nullopt}},
      {"both allowances", R"({"model":"m","max_tokens":10,"max_completion_tokens":20})", {"m", 0, 20, 10}},
      {"null allowances are absent",
       R"({"model":"m","max_tokens":null,"max_completion_tokens":null,"tools":null})",
       {"m", 0, std::nullopt, std::nullopt}},
      {"a negative allowance counts as none", R"({"model":"m","max_tokens":-5})", {"m", 0, std::nullopt, 0}},
      {"other members are skipped",
       R"({"model":"m","temperature":0.2,"stream":true,"metadata":{"a":[1,2]}})",
       {"m", 0, std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    Result<RequestFacts> got = ReadRequestFacts(c.body);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->Model, c.want.Model) << c.name;
    EXPECT_EQ(got->PromptBytes, c.want.PromptBytes) << c.name;
    EXPECT_EQ(got->MaxCompletionTokens, c.want.MaxCompletionTokens) << c.name;
    EXPECT_EQ(got->MaxTokens, c.want.MaxTokens) << c.name;
  }
}

// A non-object body, a non-string model, a fractional allowance, a non-array messages, numeric
// content and a truncated body all fail with the same message prefix.
TEST(ReadRequestFacts, RefusesBodiesItCannotRead) {
  for (std::string_view body : {R"([1])", R"({"model":5})", R"({"max_tokens":1.5})", R"({"messages":{}})",
                                R"({"messages":[{"content":7}]})", R"({"model":"m")"}) {
    Result<RequestFacts> got = ReadRequestFacts(body);
    ASSERT_FALSE(got.ok()) << body;
    EXPECT_THAT(got.error().message(), ::testing::StartsWith("limits: read request body")) << body;
  }
}

// Four bytes make a token, rounded up: 5 bytes give 2, and zero or negative counts give 0.
TEST(Estimate, PromptTokensAreBytesOverFourRoundedUp) {
  const std::pair<int64_t, int64_t> cases[] = {{0, 0}, {1, 1}, {4, 1}, {5, 2}, {400, 100}, {-3, 0}};
  for (auto [bytes, want] : cases) EXPECT_EQ(PromptTokensOf(bytes), want) << bytes;
}

TEST(Estimate, CompletionAllowancePrefersMaxCompletionTokens) {
  Rule rule;
  rule.DefaultMaxTokens = 300;
  struct Case {
    std::optional<int64_t> maxCompletion, max;
    int64_t want;
  };
  // max_completion_tokens wins whenever it is present, even at 0. Otherwise max_tokens is used,
  // then the rule's DefaultMaxTokens, which a default Rule leaves at 1024.
  const Case cases[] = {{20, 10, 20}, {std::nullopt, 10, 10}, {std::nullopt, std::nullopt, 300}, {0, 10, 0}};
  for (const Case& c : cases) {
    RequestFacts f{"m", 0, c.maxCompletion, c.max};
    EXPECT_EQ(CompletionAllowance(f, rule), c.want);
  }
  EXPECT_EQ(CompletionAllowance(RequestFacts{}, Rule{}), 1024);
}

TEST(Estimate, SpendIsPerMillion) {
  // Prices are per million tokens: (1e6 × 0.15 + 5e5 × 0.60) / 1e6 is 0.15 + 0.30.
  EXPECT_DOUBLE_EQ(SpendOf(Price{0.15, 0.60}, 1000000, 500000), 0.45);
  EXPECT_DOUBLE_EQ(SpendOf(Price{}, 1000, 1000), 0);
}

}  // namespace
// Sums message and delta content, refusal, reasoning_content, text parts, and tool-call names and
// arguments over all choices: "he" + "llo" + "no" is 7, and "f" + "{\"a\":1}" is 8. Input that is
// not an object with choices, or content of the wrong type, gives 0.
TEST(Estimate, GeneratedTextOfAnswersAndChunks) {
  const std::pair<std::string_view, int64_t> cases[] = {
      {R"({"choices":[{"message":{"role":"assistant","content":"hello"}}]})", 5},
      {R"({"choices":[{"delta":{"content":"he"}},{"delta":{"content":"llo","refusal":"no"}}]})", 7},
      {R"({"choices":[{"delta":{"reasoning_content":"think","content":[{"type":"text","text":"ab"}]}}]})", 7},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"f","arguments":"{\"a\":1}"}}]}}]})", 8},
      {R"({"choices":[{"delta":{"content":"caf\u00e9"}}]})", 5},  // bytes, not characters
      {R"({"choices":[],"usage":{"prompt_tokens":3}})", 0},
      {R"({"choices":null})", 0},
      {"[DONE]", 0},
      {R"({"error":{"message":"boom"}})", 0},
      {R"({"choices":[{"delta":{"content":5}}]})", 0},
      {"", 0},
  };
  for (const auto& [json, want] : cases) EXPECT_EQ(GeneratedTextBytes(json), want) << json;
}

}  // namespace gw::limits
