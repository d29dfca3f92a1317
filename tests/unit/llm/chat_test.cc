/*
 * Exercises the chat JSON codec. ReadChatRequest, ReadChatResponse, ReadChatCompletionChunk and
 * ReadErrorEnvelope parse bodies into records. WriteJSON writes those records back with a fixed
 * key order, its own omission rules per type, and <, > and & escaped. Most tests pair an input
 * body with the exact expected output string, so any change to field order, omission or escaping
 * shows up as a string mismatch. Lenient reads (options, created times, content parts) and strict
 * reads (core typed fields) are each pinned down by cases.
 */
#include "llm/chat.h"

#include <gtest/gtest.h>

#include "llm/usage.h"

namespace gw::llm {
namespace {

TEST(ChatRequestTest, ReadsAndWritesBackInDeclarationOrder) {
  // The keys are deliberately out of order and include user and n; neither appears in the written
  // output.
  const char* body = R"({
    "response_format": {"type": "json_schema", "json_schema": {"z": 1, "a": [true]}},
    "tool_choice": { "type" : "function", "function" : { "name" : "lookup" } },
    "tools": [{"type": "function", "function": {"name": "lookup", "description": "d",
               "parameters": {"type": "object", "properties": {}}}}],
    "stream_options": {"include_usage": false},
    "stream": true, "temperature": 0.7, "max_tokens": 64,
    "messages": [{"role": "system", "content": "be <brief> & kind"}, {"role": "user", "content": null}],
    "model": "gpt-4o", "user": "ignored", "n": 2
  })";
  Result<ChatRequest> req = ReadChatRequest(body);
  ASSERT_TRUE(req.ok()) << req.error().message();
  EXPECT_EQ(req->Model, "gpt-4o");
  ASSERT_EQ(req->Messages.size(), 2u);
  // A null content reads as an empty string and writes back as "" rather than null.
  EXPECT_EQ(req->Messages[1].Content, "");
  EXPECT_EQ(req->MaxTokens, 64);
  EXPECT_EQ(req->Temperature, std::optional<double>(0.7));
  EXPECT_EQ(req->StreamOptions, std::optional<StreamOptions>(StreamOptions{false}));
  ASSERT_EQ(req->Tools.size(), 1u);
  // The parameters object holds two keys, type and properties. On write they come out in sorted
  // key order, with properties first; json_schema is written the same way, a before z.
  EXPECT_EQ(req->Tools[0].Function.Parameters.size(), 2u);

  Result<std::string> out = WriteJSON(*req);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(*out, R"({"model":"gpt-4o","messages":[{"role":"system","content":"be \u003cbrief\u003e \u0026 kind"},)"
                  R"({"role":"user","content":""}],"max_tokens":64,"temperature":0.7,"stream":true,)"
                  R"("stream_options":{"include_usage":false},"tools":[{"type":"function","function":{"name":"lookup",)"
                  R"("description":"d","parameters":{"properties":{},"type":"object"}}}],)"
                  R"("tool_choice":{"type":"function","function":{"name":"lookup"}},)"
                  R"("response_format":{"type":"json_schema","json_schema":{"a":[true],"z":1}}})");
  // Written output reads back to the same record.
  Result<ChatRequest> again = ReadChatRequest(*out);
  // Reading the written text gives equal messages, tools and response format, so the escaping and
  // reordering lose nothing.
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Model, req->Model);
  EXPECT_EQ(again->Messages, req->Messages);
  EXPECT_EQ(again->Tools, req->Tools);
  EXPECT_EQ(again->ResponseFormat, req->ResponseFormat);
}

TEST(ChatRequestTest, OmissionRules) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"model":"m"})", R"({"model":"m","messages":null})"},
      {R"({"model":"m","messages":[]})", R"({"model":"m","messages":[]})"},
      {R"({"model":"m","temperature":0})", R"({"model":"m","messages":null,"temperature":0})"},
      {R"({"model":"m","max_tokens":0,"stream":false,"tools":[],"tool_choice":null})",
       R"({"model":"m","messages":null,"tool_choice":null})"},
      {R"({"model":"m","stream_options":{}})",
       R"({"model":"m","messages":null,"stream_options":{"include_usage":false}})"},
      {R"({"model":"m","stream_options":null,"response_format":null,"temperature":null})",
       R"({"model":"m","messages":null})"},
      {R"({"model":"m","response_format":{"type":"text","json_schema":{}}})",
       R"({"model":"m","messages":null,"response_format":{"type":"text"}})"},
      {R"({"model":"m","tools":[{"type":"function","function":{"name":"f","description":"","parameters":null}}]})",
       R"({"model":"m","messages":null,"tools":[{"type":"function","function":{"name":"f"}}]})"},
      {R"({"model":"m","tool_choice": "auto" })", R"({"model":"m","messages":null,"tool_choice":"auto"})"},
      {R"({"model":"m","max_tokens":-3})", R"({"model":"m","messages":null,"max_tokens":-3})"},
  };
  for (const auto& c : cases) {
    Result<ChatRequest> req = ReadChatRequest(c.in);
    ASSERT_TRUE(req.ok()) << c.in << ": " << req.error().message();
    EXPECT_EQ(*WriteJSON(*req), c.out) << c.in;
  }
}

TEST(ChatRequestTest, BodiesThatAreNotChatRequests) {
  // Each body breaks one typed field: max_tokens as a fraction or string, content as parts or a
  // number, stream or temperature as strings, a numeric model, tools as an object, a numeric
  // include_usage, a top-level array, or text that is not JSON.
  const char* cases[] = {
      R"({"model":"m","max_tokens":1.5})",
      R"({"model":"m","max_tokens":"10"})",
      R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}]})",
      R"({"model":"m","messages":[{"role":"user","content":42}]})",
      R"({"model":"m","stream":"true"})",
      R"({"model":7})",
      R"({"model":"m","temperature":"hot"})",
      R"({"model":"m","tools":{}})",
      R"({"model":"m","stream_options":{"include_usage":1}})",
      R"([{"model":"m"}])",
      "not json",
  };
  for (const char* c : cases) {
    EXPECT_FALSE(ReadChatRequest(c).ok()) << c;
  }
}

TEST(ChatRequestTest, ToolTurnsReadAndWriteBack) {
  const char* body = R"({"model":"m","messages":[
    {"role":"user","content":"weather?"},
    {"role":"assistant","content":null,"tool_calls":[
      {"id":"call_1","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Oslo\"}"}}]},
    {"role":"tool","tool_call_id":"call_1","name":"get_weather","content":"{\"c\":4}"}]})";
  // arguments is a JSON string: it is unescaped once on read and escaped again on write.
  Result<ChatRequest> req = ReadChatRequest(body);
  ASSERT_TRUE(req.ok()) << req.error().message();
  ASSERT_EQ(req->Messages.size(), 3u);
  const Message& call = req->Messages[1];
  ASSERT_EQ(call.ToolCalls.size(), 1u);
  EXPECT_EQ(call.ToolCalls[0].ID, "call_1");
  EXPECT_EQ(call.ToolCalls[0].Function.Name, "get_weather");
  EXPECT_EQ(call.ToolCalls[0].Function.Arguments, R"({"city":"Oslo"})");
  EXPECT_EQ(req->Messages[2].ToolCallID, "call_1");
  EXPECT_EQ(req->Messages[2].Name, "get_weather");
  // The tool turns survive a write, and a message without them writes as
  // before.
  EXPECT_EQ(*WriteJSON(*req),
            R"({"model":"m","messages":[{"role":"user","content":"weather?"},)"
            R"({"role":"assistant","content":"","tool_calls":[{"id":"call_1","type":"function",)"
            R"("function":{"name":"get_weather","arguments":"{\"city\":\"Oslo\"}"}}]},)"
            R"({"role":"tool","content":"{\"c\":4}","name":"get_weather","tool_call_id":"call_1"}]})");
  // tool_calls must be an array; an object makes the whole request unreadable.
  EXPECT_FALSE(ReadChatRequest(R"({"model":"m","messages":[{"role":"assistant","tool_calls":{}}]})").ok());
}

// Options are read for translations and never written; one of the wrong
// type is left unset instead of making the request unreadable.
TEST(ChatRequestTest, OptionsAreReadLenientlyAndNeverWritten) {
  Result<ChatRequest> req = ReadChatRequest(
      R"({"model":"m","top_p":0.9,"stop":["a","b"],"n":2,"logprobs":true,"top_logprobs":3,"seed":7,)"
      R"("frequency_penalty":0.5,"presence_penalty":-1,"logit_bias":{"50256":-100},"max_completion_tokens":99,)"
      R"("parallel_tool_calls":false})");
  ASSERT_TRUE(req.ok()) << req.error().message();
  const RequestOptions& o = req->Options;
  EXPECT_EQ(o.TopP, std::optional<double>(0.9));
  // Stop and LogitBias keep the raw JSON text of their values in .text rather than a parsed form.
  EXPECT_EQ(o.Stop.text, R"(["a","b"])");
  EXPECT_EQ(o.N, std::optional<int32_t>(2));
  EXPECT_TRUE(o.Logprobs);
  EXPECT_EQ(o.TopLogprobs, std::optional<int32_t>(3));
  EXPECT_EQ(o.Seed, std::optional<int64_t>(7));
  EXPECT_EQ(o.FrequencyPenalty, std::optional<double>(0.5));
  EXPECT_EQ(o.PresencePenalty, std::optional<double>(-1));
  EXPECT_EQ(o.LogitBias.text, R"({"50256":-100})");
  EXPECT_EQ(o.MaxCompletionTokens, 99);
  EXPECT_EQ(o.ParallelToolCalls, std::optional<bool>(false));
  // None of the options are written, leaving only model and the always-written messages.
  EXPECT_EQ(*WriteJSON(*req), R"({"model":"m","messages":null})");

  // Here the wrong types reset each option to its default instead of failing the read, unlike the
  // core fields, where max_tokens 1.5 makes the request unreadable.
  Result<ChatRequest> odd = ReadChatRequest(R"({"model":"m","n":"2","top_p":"high","max_completion_tokens":1.5})");
  ASSERT_TRUE(odd.ok()) << odd.error().message();
  EXPECT_EQ(odd->Options, RequestOptions{});
}

TEST(ChatRequestTest, NonFiniteTemperatureIsAWriteError) {
  ChatRequest req;
  req.Model = "m";
  req.Temperature = std::numeric_limits<double>::infinity();
  // Infinity has no JSON form, so WriteJSON returns an error instead of text.
  EXPECT_FALSE(WriteJSON(req).ok());
}

TEST(ChatResponseTest, OmissionRulesAndRawToolCalls) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"id":"r","object":"chat.completion","created":1700000000,"model":"m",)"
       R"("choices":[{"index":0,"message":{"role":"assistant","content":"hi","tool_calls":null},"finish_reason":null}]})",
       R"({"id":"r","object":"chat.completion","created":1700000000,"model":"m",)"
       R"("choices":[{"index":0,"message":{"role":"assistant","content":"hi","tool_calls":null},"finish_reason":""}]})"},
      {R"({"id":"r","choices":[{"message":{"role":"assistant","content":""}}]})",
       R"({"id":"r","object":"","created":0,"model":"","choices":[{"index":0,"message":{"role":"assistant","content":""},"finish_reason":""}]})"},
      {R"({"id":"r","choices":[{"message":{"tool_calls":[ {"id" : "c<1>", "type":"function"} ]}}]})",
       R"({"id":"r","object":"","created":0,"model":"","choices":[{"index":0,"message":{"role":"","content":"",)"
       R"("tool_calls":[{"id":"c\u003c1\u003e","type":"function"}]},"finish_reason":""}]})"},
      {R"({"id":"r","usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3},"error":{"message":"m","type":"t","code":""}})",
       R"({"id":"r","object":"","created":0,"model":"","choices":null,"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3},)"
       R"("error":{"message":"m","type":"t"}})"},
      {R"({"id":"r","usage":{}})",
       R"({"id":"r","object":"","created":0,"model":"","choices":null,"usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0}})"},
      {R"({"id":"r","created":-9223372036854775808})",
       R"({"id":"r","object":"","created":-9223372036854775808,"model":"","choices":null})"},
  };
  for (const auto& c : cases) {
    Result<ChatResponse> resp = ReadChatResponse(c.in);
    ASSERT_TRUE(resp.ok()) << c.in << ": " << resp.error().message();
    EXPECT_EQ(*WriteJSON(*resp), c.out) << c.in;
  }
  // 1e19 lies past the int64 range and a quoted "1" is not a number, so created fails in both. A
  // prompt_tokens of 3000000000 is refused as out of range rather than clamped. content and
  // error.code must be strings.
  EXPECT_FALSE(ReadChatResponse(R"({"created":1e19})").ok());
  EXPECT_FALSE(ReadChatResponse(R"({"created":"1"})").ok());
  EXPECT_FALSE(ReadChatResponse(R"({"choices":[{"message":{"content":7}}]})").ok());
  EXPECT_FALSE(ReadChatResponse(R"({"choices":[{"message":{"content":[{"text":7}]}}]})").ok());
  EXPECT_FALSE(ReadChatResponse(R"({"usage":{"prompt_tokens":3000000000}})").ok());
  EXPECT_FALSE(ReadChatResponse(R"({"error":{"code":400}})").ok());
}

TEST(ChatResponseTest, ValidShapesReadLeniently) {
  // Seconds with a fraction or an exponent keep their whole part; content
  // as parts reads as their texts joined.
  const struct {
    const char* in;
    int64_t created;
    const char* content;
  } cases[] = {
      {R"({"created":1700000000.75,"choices":[{"message":{"content":"a"}}]})", 1700000000, "a"},
      {R"({"created":-1.5,"choices":[{"message":{"content":null}}]})", -1, ""},
      {R"({"created":1.7e9,"choices":[{"message":{"content":[{"type":"text","text":"a"},)"
       R"({"type":"image_url","image_url":{"url":"x"}},{"type":"text","text":"b"}]}}]})",
       1700000000, "ab"},
      {R"({"created":9007199254740993,"choices":[{"message":{"content":[]}}]})", 9007199254740993, ""},
  };
  for (const auto& c : cases) {
    Result<ChatResponse> resp = ReadChatResponse(c.in);
    ASSERT_TRUE(resp.ok()) << c.in << ": " << resp.error().message();
    EXPECT_EQ(resp->Created, c.created) << c.in;
    ASSERT_EQ(resp->Choices.size(), 1u) << c.in;
    EXPECT_EQ(resp->Choices[0].Message.Content, c.content) << c.in;
  }
  // A stream chunk's creation time reads the same way.
  Result<ChatCompletionChunk> chunk = ReadChatCompletionChunk(R"({"created":1700000000.75,"choices":[]})");
  ASSERT_TRUE(chunk.ok()) << chunk.error().message();
  EXPECT_EQ(chunk->Created, 1700000000);
}

TEST(ChatCompletionChunkTest, OmissionRules) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"id":"c","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":{}}]})",
       R"({"id":"c","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":{}}]})"},
      {R"({"id":"c","choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":""}]})",
       R"({"id":"c","object":"","created":0,"model":"","choices":[{"index":0,"delta":{"role":"assistant"},"finish_reason":""}]})"},
      {R"({"id":"c","choices":[{"delta":{"content":"x"},"finish_reason":null}],"usage":null})",
       R"({"id":"c","object":"","created":0,"model":"","choices":[{"index":0,"delta":{"content":"x"}}]})"},
      {R"({"id":"c","choices":[],"usage":{"prompt_tokens":5,"completion_tokens":6,"total_tokens":11}})",
       R"({"id":"c","object":"","created":0,"model":"","choices":[],"usage":{"prompt_tokens":5,"completion_tokens":6,"total_tokens":11}})"},
      // A tool-call delta is carried through unparsed, compacted.
      {R"({"id":"c","choices":[{"delta":{"tool_calls":[ {"index":0,"function":{"arguments":"{\""}} ]}}]})",
       R"({"id":"c","object":"","created":0,"model":"","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\""}}]}}]})"},
  };
  for (const auto& c : cases) {
    Result<ChatCompletionChunk> chunk = ReadChatCompletionChunk(c.in);
    ASSERT_TRUE(chunk.ok()) << c.in << ": " << chunk.error().message();
    EXPECT_EQ(*WriteJSON(*chunk), c.out) << c.in;
  }
  // A chunk built in code writes finish_reason once it is set, and still writes its zero created
  // and empty model.
  ChatCompletionChunk built;
  built.ID = "x";
  built.Object = std::string(kChunkObject);
  built.Choices.push_back(ChunkChoice{.Index = 0, .Delta = {}, .FinishReason = "stop"});
  EXPECT_EQ(
      *WriteJSON(built),
      R"({"id":"x","object":"chat.completion.chunk","created":0,"model":"","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})");
}

TEST(ErrorEnvelopeTest, ReadAndWrite) {
  // The error code is dropped when empty and written when set, and an envelope with no error
  // writes an explicit null.
  ErrorEnvelope env{APIError{.Message = "pii <blocked>", .Type = "invalid_request_error", .Code = ""}};
  EXPECT_EQ(*WriteJSON(env), R"({"error":{"message":"pii \u003cblocked\u003e","type":"invalid_request_error"}})");
  env.Error->Code = "pii_blocked";
  EXPECT_EQ(*WriteJSON(env),
            R"({"error":{"message":"pii \u003cblocked\u003e","type":"invalid_request_error","code":"pii_blocked"}})");
  EXPECT_EQ(*WriteJSON(ErrorEnvelope{}), R"({"error":null})");

  Result<ErrorEnvelope> read = ReadErrorEnvelope(R"({"error":{"message":"quota","type":"rate_limit","code":"429x"}})");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->Error, (std::optional<APIError>(APIError{"quota", "rate_limit", "429x"})));
  // A null error and a missing error both read as no error. A numeric code fails the read, and so
  // does a body that is not JSON.
  EXPECT_FALSE(ReadErrorEnvelope(R"({"error":null})")->Error.has_value());
  EXPECT_FALSE(ReadErrorEnvelope(R"({})")->Error.has_value());
  EXPECT_FALSE(ReadErrorEnvelope(R"({"error":{"code":429}})").ok());
  EXPECT_FALSE(ReadErrorEnvelope("<html>").ok());
  EXPECT_EQ(ReadAPIError(R"({"message":"m","type":"t"})")->Message, "m");
}

TEST(ToolChoiceLabelTest, Labels) {
  const struct {
    const char* raw;
    const char* label;
  } cases[] = {
      {"", ""},
      {"null", ""},
      {" \n\t ", ""},
      {"\xC2\xA0null\xE3\x80\x80", ""},
      {R"("auto")", "auto"},
      {R"( "none" )", "none"},
      {R"("required")", "required"},
      {R"("Auto")", ""},
      {R"("other")", ""},
      {R"("auto)", ""},
      {R"({"type":"function","function":{"name":"n"}})", "n"},
      {R"({"FUNCTION":{"Name":"folded"}})", "folded"},
      {R"({"type":"function"})", ""},
      {R"({"function":null})", ""},
      {R"({"function":{"name":5}})", ""},
      {R"({"function":{"name":"n"})", ""},
      {R"(["auto"])", ""},
      {"true", ""},
      {"42", ""},
  };
  for (const auto& c : cases) {
    ChatRequest req;
    req.ToolChoice.text = c.raw;
    EXPECT_EQ(ToolChoiceLabel(req), c.label) << c.raw;
    // Labelling leaves the raw tool_choice text unchanged.
    EXPECT_EQ(req.ToolChoice.text, c.raw);
  }
}

TEST(UsageTest, FromCanonicalCopiesEachCount) {
  // The total of 9 is not 3 + 5, so the expectation shows the total is copied, not recomputed.
  const metering::Usage u = UsageFromCanonical(Usage{.PromptTokens = 3, .CompletionTokens = 5, .TotalTokens = 9});
  EXPECT_EQ(u, (metering::Usage{.PromptTokens = 3, .CompletionTokens = 5, .TotalTokens = 9}));
}

}  // namespace
}  // namespace gw::llm
