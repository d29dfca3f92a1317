/*
 * Checks the Gemini adapter's tool handling through its entry points. translate turns an
 * OpenAI-style chat body into Gemini request JSON, and the tests either compare that JSON byte for
 * byte or look for a phrase in the refusal reason. Schema rewriting is tested directly through
 * geminiSchema, and id parsing through parseToolCallID. One test feeds the call ids that
 * TransformResponse invents into a follow-up request, so those ids must decode again on the way
 * in. The stream test runs one server-sent-event body through GeminiStreamDecoder, whole and byte
 * by byte, then reparses the OpenAI-style chunks it writes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/value.h"
#include "llm/chat.h"
#include "providers/common.h"
#include "providers/gemini/adapter.h"
#include "providers/gemini/stream.h"
#include "providers/gemini/tools.h"

namespace gw::providers::gemini {
namespace {

constexpr std::string_view kUser = R"({"role":"user","content":"weather in Paris?"})";
// kWeatherDecl is the exact Gemini text expected for kWeatherTool. The tool list is wrapped in one
// functionDeclarations entry, and the parameters' keys come out as properties, required, type
// rather than in input order, so the two constants must change together.
constexpr std::string_view kWeatherTool =
    R"({"type":"function","function":{"name":"get_weather","description":"d",)"
    R"("parameters":{"type":"object","properties":{"city":{"type":"string"}},"required":["city"]}}})";
constexpr std::string_view kWeatherDecl =
    R"("tools":[{"functionDeclarations":[{"name":"get_weather","description":"d",)"
    R"("parameters":{"properties":{"city":{"type":"string"}},"required":["city"],"type":"object"}}]}])";

// Parses body as a chat request and runs it through a fresh Adapter with an empty RouteMeta. A
// parse error is returned as is, so a failing case can come from either step.
Result<std::string> translate(std::string_view body) {
  Result<llm::ChatRequest> req = llm::ReadChatRequest(body);
  if (!req.ok()) return req.error();
  Adapter a;
  return a.TransformRequest(*req, RouteMeta{});
}

TEST(GeminiToolsTest, TranslatesToolsAndToolChoice) {
  struct Case {
    std::string name;
    std::string choice;  // the tool_choice member, or ""
    std::string wantConfig;
  };
  // The cases differ only in the tool_choice member appended after tools. An absent or null choice
  // must add no toolConfig at all, while required and a named function both map to mode ANY, and
  // the named one also lists the function in allowedFunctionNames.
  const Case cases[] = {
      {"no choice", "", ""},
      {"null choice", R"(,"tool_choice":null)", ""},
      {"auto", R"(,"tool_choice":"auto")", R"(,"toolConfig":{"functionCallingConfig":{"mode":"AUTO"}})"},
      {"none", R"(,"tool_choice":"none")", R"(,"toolConfig":{"functionCallingConfig":{"mode":"NONE"}})"},
      {"required", R"(,"tool_choice":"required")", R"(,"toolConfig":{"functionCallingConfig":{"mode":"ANY"}})"},
      {"named function", R"(,"tool_choice":{"type":"function","function":{"name":"get_weather"}})",
       R"(,"toolConfig":{"functionCallingConfig":{"mode":"ANY","allowedFunctionNames":["get_weather"]}})"},
  };
  for (const Case& c : cases) {
    // The body is built by plain concatenation, so c.choice carries its own leading comma, and the
    // empty choice adds nothing.
    Result<std::string> got = translate(std::string(R"({"model":"m","messages":[)") + std::string(kUser) +
                                        R"(],"tools":[)" + std::string(kWeatherTool) + "]" + c.choice + "}");
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    // The expected text puts contents before tools before toolConfig, so a change in member order
    // fails the comparison as surely as a change in value.
    EXPECT_EQ(*got, R"({"contents":[{"role":"user","parts":[{"text":"weather in Paris?"}]}],)" +
                        std::string(kWeatherDecl) + c.wantConfig + "}")
        << c.name;
  }
}

TEST(GeminiToolsTest, RefusesWhatGeminiCannotBeSent) {
  struct Case {
    std::string name;
    std::string extra;  // members after "messages"
    std::string want;   // part of the error message
  };
  // Each case names the offending part in the refusal reason: an unknown tool_choice string, a
  // function choice without a name, a tool type other than function, $ref at the top and allOf
  // nested inside properties, a type list with two non-null entries, and an enum of numbers.
  const Case cases[] = {
      {"unknown tool choice", R"(,"tools":[)" + std::string(kWeatherTool) + R"(],"tool_choice":"sometimes")",
       "tool_choice \"sometimes\""},
      {"choice naming no function",
       R"(,"tools":[)" + std::string(kWeatherTool) + R"(],"tool_choice":{"type":"function"})", "must name a function"},
      {"non-function tool", R"(,"tools":[{"type":"code_interpreter","function":{"name":"x"}}])", "tool type"},
      {"$ref", R"(,"tools":[{"type":"function","function":{"name":"f","parameters":{"$ref":"#/$defs/a"}}}])",
       "keyword \"$ref\""},
      {"allOf",
       R"(,"tools":[{"type":"function","function":{"name":"f","parameters":{"properties":{"a":{"allOf":[]}}}}}])",
       "keyword \"allOf\""},
      {"two types",
       R"(,"tools":[{"type":"function","function":{"name":"f","parameters":{"type":["string","integer"]}}}])",
       "more than one non-null type"},
      {"numeric enum", R"(,"tools":[{"type":"function","function":{"name":"f","parameters":{"enum":[1,2]}}}])",
       "enum values must be texts"},
  };
  for (const Case& c : cases) {
    Result<std::string> got =
        translate(std::string(R"({"model":"m","messages":[)") + std::string(kUser) + "]" + c.extra + "}");
    // On an unexpected success the streamed *got shows the JSON that would have gone out.
    ASSERT_FALSE(got.ok()) << c.name << ": " << *got;
    // A refusal the client is told about, with nothing sent to Gemini.
    const std::string reason = UnsupportedRequestReason(got.error());
    // want is matched as a substring of the reason, so the wording around it may change without
    // breaking the test.
    EXPECT_NE(reason.find(c.want), std::string::npos) << c.name << ": " << got.error().message();
  }
}

TEST(GeminiToolsTest, SchemaKeywordsGeminiRefusesAreRewrittenOrDropped) {
  // One schema carries each rewrite at once: $schema and additionalProperties disappear, const
  // becomes a one-item enum, a type list with null becomes the other type plus nullable, and a
  // oneOf with a null branch becomes anyOf without that branch plus nullable.
  Result<json::Value> schema = json::Decode<json::Value>(
      R"({"$schema":"x","type":"object","additionalProperties":false,"properties":{)"
      R"("unit":{"const":"celsius"},"when":{"type":["string","null"],"format":"date-time"},)"
      R"("n":{"type":"integer","format":"int32","multipleOf":2,"exclusiveMinimum":0,"minimum":1},)"
      R"("tag":{"oneOf":[{"type":"string"},{"type":"null"}]},"list":{"type":"array","uniqueItems":true,)"
      R"("items":{"type":"string","enum":["a","b"]}}},"required":["unit"]})");
  ASSERT_TRUE(schema.ok());
  // if_object yields a pointer that is dereferenced directly; the literal above is an object, so
  // it is set.
  Result<json::Object> got = geminiSchema(*schema->if_object());
  ASSERT_TRUE(got.ok()) << got.error().message();
  // Also in the expected form: n loses format int32, multipleOf and exclusiveMinimum but keeps
  // minimum, list loses uniqueItems but keeps items with its enum of texts, and when keeps format
  // date-time.
  Result<json::Value> want = json::Decode<json::Value>(
      R"({"type":"object","properties":{"unit":{"enum":["celsius"]},)"
      R"("when":{"type":"string","format":"date-time","nullable":true},"n":{"type":"integer","minimum":1},)"
      R"("tag":{"anyOf":[{"type":"string"}],"nullable":true},)"
      R"("list":{"type":"array","items":{"type":"string","enum":["a","b"]}}},"required":["unit"]})");
  ASSERT_TRUE(want.ok());
  // The result is wrapped in a json::Value so it is compared with the decoded expectation as a
  // value rather than as text.
  EXPECT_EQ(json::Value(*got), *want);
}

// A two-turn tool exchange: the ids the gateway gave the calls of the
// first answer come back with the client's next turn, and map to the
// right functions, Gemini's own ids and the thought signature.
TEST(GeminiToolsTest, TwoTurnToolUseRoundTripsIdsAndSignatures) {
  // This Adapter serves both TransformResponse calls, while translate builds a fresh one, so the
  // next turn is mapped by an Adapter other than the one that gave out the ids.
  Adapter a;
  // The answer holds a thought part, a text part and two calls. The first call carries only a
  // thought signature, the second only Gemini's own id, and its args hold an integer larger than a
  // signed 64-bit integer can hold.
  Result<llm::ChatResponse> first = a.TransformResponse(
      "gemini-2.5-pro",
      R"({"candidates":[{"content":{"role":"model","parts":[)"
      R"({"text":"thinking","thought":true},{"text":"Let me check."},)"
      R"({"functionCall":{"name":"get_weather","args":{"city":"Paris"}},"thoughtSignature":"c2lnMQ=="},)"
      R"({"functionCall":{"name":"get_time","args":{"tz": "CET", "n": 12345678901234567890},"id":"g-7"}}]},)"
      R"("finishReason":"STOP","index":0}],"usageMetadata":{"promptTokenCount":3,"candidatesTokenCount":4,"totalTokenCount":7}})");
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_EQ(first->Choices.size(), 1u);
  const llm::Choice& choice = first->Choices[0];
  // A STOP finish with function calls in it is reported as tool_calls, and the part marked thought
  // stays out of the content, which holds only the plain text.
  EXPECT_EQ(choice.FinishReason, "tool_calls");
  EXPECT_EQ(choice.Message.Content, "Let me check.");
  Result<std::vector<llm::ToolCall>> calls = json::Decode<std::vector<llm::ToolCall>>(choice.Message.ToolCalls.text);
  ASSERT_TRUE(calls.ok()) << choice.Message.ToolCalls.text;
  ASSERT_EQ(calls->size(), 2u);
  // A call without a Gemini id gets a made-up gmcall_ id, and its thought signature is appended
  // after ~ts~ so the signature can be recovered from the id alone on the next turn.
  EXPECT_TRUE((*calls)[0].ID.starts_with("gmcall_")) << (*calls)[0].ID;
  EXPECT_TRUE((*calls)[0].ID.ends_with("~ts~c2lnMQ==")) << (*calls)[0].ID;
  EXPECT_EQ((*calls)[0].Function.Arguments, R"({"city":"Paris"})");
  // A call Gemini gave an id keeps that id unchanged, with no suffix because it had no signature.
  EXPECT_EQ((*calls)[1].ID, "g-7");
  // Big numbers keep their digits.
  EXPECT_EQ((*calls)[1].Function.Arguments, R"({"tz":"CET","n":12345678901234567890})");

  // The same answer gives the same ids.
  Result<llm::ChatResponse> again = a.TransformResponse(
      "gemini-2.5-pro",
      R"({"candidates":[{"content":{"parts":[)"
      R"({"functionCall":{"name":"get_weather","args":{"city":"Paris"}},"thoughtSignature":"c2lnMQ=="}]},)"
      R"("finishReason":"STOP"}]})");
  ASSERT_TRUE(again.ok());
  // The made-up id is found again although this answer lacks the other parts, so it does not
  // depend on them.
  EXPECT_NE(again->Choices[0].Message.ToolCalls.text.find((*calls)[0].ID), std::string::npos);

  // The client's next turn, results in the other order.
  const std::string next =
      R"({"model":"m","messages":[)" + std::string(kUser) +
      R"(,{"role":"assistant","content":null,"tool_calls":[)"
      R"({"id":")" +
      (*calls)[0].ID +
      R"(","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Paris\"}"}},)"
      R"({"id":"g-7","type":"function","function":{"name":"get_time","arguments":""}}]},)"
      R"({"role":"tool","tool_call_id":"g-7","content":"{\"time\":\"12:00\"}"},)"
      R"({"role":"tool","tool_call_id":")" +
      (*calls)[0].ID + R"(","content":"sunny"},{"role":"user","content":"thanks"}]})";
  // translate must rebuild the model turn from the assistant's tool_calls, restore
  // thoughtSignature from the id suffix, and put both tool results into one user turn in the order
  // they arrived, g-7 first.
  Result<std::string> got = translate(next);
  ASSERT_TRUE(got.ok()) << got.error().message();
  // Further expected details: get_time's empty arguments text becomes args {}, the made-up id is
  // never sent as a Gemini id, the text result sunny is wrapped as output, and the JSON result
  // becomes the response object itself.
  EXPECT_EQ(
      *got,
      R"({"contents":[{"role":"user","parts":[{"text":"weather in Paris?"}]},)"
      R"({"role":"model","parts":[{"functionCall":{"name":"get_weather","args":{"city":"Paris"}},"thoughtSignature":"c2lnMQ=="},)"
      R"({"functionCall":{"name":"get_time","args":{},"id":"g-7"}}]},)"
      R"({"role":"user","parts":[{"functionResponse":{"id":"g-7","name":"get_time","response":{"time":"12:00"}}},)"
      R"({"functionResponse":{"name":"get_weather","response":{"output":"sunny"}}}]},)"
      R"({"role":"user","parts":[{"text":"thanks"}]}]})");
}

TEST(GeminiToolsTest, ToolTurnsThatCannotBeMappedFail) {
  struct Case {
    std::string name;
    std::string messages;
    std::string want;
  };
  // A tool result whose tool_call_id matches no earlier call, arguments that are valid JSON but no
  // object, and arguments that are no JSON at all each end in a refusal.
  const Case cases[] = {
      {"result for an unknown call", R"({"role":"tool","tool_call_id":"nope","content":"x"})", "unknown tool call"},
      {"arguments that are no object",
       R"({"role":"assistant","tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":"[1]"}}]})",
       "not a JSON object"},
      {"arguments that are no JSON",
       R"({"role":"assistant","tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":"{oops"}}]})",
       "arguments of tool call"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = translate(R"({"model":"m","messages":[)" + c.messages + "]}");
    ASSERT_FALSE(got.ok()) << c.name << ": " << *got;
    // A refusal the client is told about, with nothing sent to Gemini.
    const std::string reason = UnsupportedRequestReason(got.error());
    EXPECT_NE(reason.find(c.want), std::string::npos) << c.name << ": " << got.error().message();
  }
}

TEST(GeminiToolsTest, ToolCallIDsParse) {
  struct Case {
    std::string id;
    CallRef want;
  };
  // A gmcall_ id has no Gemini id to recover, any other id is returned as the Gemini id, and the
  // text after ~ts~ is the signature whatever characters it holds; an empty id yields two empty
  // fields.
  const Case cases[] = {
      {"gmcall_0123456789abcdef", {"", ""}},
      {"gmcall_0123456789abcdef~ts~AAA=", {"", "AAA="}},
      {"g-1~ts~B/+=", {"g-1", "B/+="}},
      {"call_abc", {"call_abc", ""}},
      {"", {"", ""}},
  };
  for (const Case& c : cases) {
    const CallRef got = parseToolCallID(c.id);
    EXPECT_EQ(got.GeminiID, c.want.GeminiID) << c.id;
    EXPECT_EQ(got.Signature, c.want.Signature) << c.id;
  }
}

// Three CRLF-ended events: a text part; two calls, one with args and a thought signature and one
// with an id but no args; then a third call together with the finish reason and usage.
constexpr std::string_view kCallStream =
    "data: "
    "{\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"Checking\"}],\"role\":\"model\"},\"index\":0}]}\r\n\r\n"
    "data: {\"candidates\":[{\"content\":{\"parts\":[{\"functionCall\":{\"name\":\"get_weather\",\"args\":{\"city\":"
    "\"Paris\"}},\"thoughtSignature\":\"c2ln\"},{\"functionCall\":{\"name\":\"get_time\",\"id\":\"g-2\"}}],\"role\":"
    "\"model\"},\"index\":0}]}\r\n\r\n"
    "data: {\"candidates\":[{\"content\":{\"parts\":[{\"functionCall\":{\"name\":\"get_weather\",\"args\":{\"city\":"
    "\"Rome\"}}}],\"role\":\"model\"},\"finishReason\":\"STOP\",\"index\":0}],\"usageMetadata\":{\"promptTokenCount\":"
    "1,"
    "\"candidatesTokenCount\":2,\"totalTokenCount\":3}}\r\n\r\n";

// Runs a stream through a fresh decoder, either in one Decode call or one byte per call, and
// EXPECTs every call and the final Flush to succeed.
std::string decodeAll(std::string_view stream, bool byteByByte) {
  GeminiStreamDecoder d(DecodeOptions{.Model = "gemini-2.5-pro", .StripForcedUsage = true});
  std::string out;
  if (byteByByte) {
    for (const char c : stream) {
      DecodeResult r = d.Decode(std::string_view(&c, 1));
      EXPECT_TRUE(r.ok());
      out += r.Output;
    }
  } else {
    DecodeResult r = d.Decode(stream);
    EXPECT_TRUE(r.ok());
    out += r.Output;
  }
  // Flush runs after either path, so an event still buffered at the end is written out too.
  DecodeResult r = d.Flush();
  EXPECT_TRUE(r.ok());
  return out + r.Output;
}

TEST(GeminiToolsTest, StreamedFunctionCallsBecomeToolCallDeltas) {
  const std::string whole = decodeAll(kCallStream, false);
  // Single-byte feeding must give output of the same length as one call, so events are reassembled
  // across calls.
  EXPECT_EQ(decodeAll(kCallStream, true).size(), whole.size());
  std::vector<llm::ChatCompletionChunk> chunks;
  size_t at = 0;
  // Splits the output back into events at each data: prefix and blank line, stopping at the [DONE]
  // marker, so the count below leaves it out.
  while (true) {
    const size_t start = whole.find("data: ", at);
    if (start == std::string::npos) break;
    const size_t end = whole.find("\n\n", start);
    // The offset of 6 skips the "data: " prefix.
    const std::string payload = whole.substr(start + 6, end - start - 6);
    at = end + 2;
    if (payload == "[DONE]") break;
    Result<llm::ChatCompletionChunk> chunk = llm::ReadChatCompletionChunk(payload);
    ASSERT_TRUE(chunk.ok()) << payload;
    chunks.push_back(std::move(*chunk));
  }
  // Exactly three chunks come before [DONE], one per input event.
  ASSERT_EQ(chunks.size(), 3u) << whole;
  EXPECT_EQ(chunks[0].Choices[0].Delta.Content, "Checking");
  Result<std::vector<json::Value>> second =
      json::Decode<std::vector<json::Value>>(chunks[1].Choices[0].Delta.ToolCalls.text);
  ASSERT_TRUE(second.ok());
  ASSERT_EQ(second->size(), 2u);
  const json::Object& c0 = *(*second)[0].if_object();
  // Indexes count calls, so the two calls in this chunk are 0 and 1.
  EXPECT_EQ(*c0.at("index").if_number(), 0);
  EXPECT_TRUE(c0.at("id").if_string()->ends_with("~ts~c2ln"));
  EXPECT_EQ(*c0.at("function").if_object()->at("arguments").if_string(), R"({"city":"Paris"})");
  const json::Object& c1 = *(*second)[1].if_object();
  EXPECT_EQ(*c1.at("index").if_number(), 1);
  EXPECT_EQ(*c1.at("id").if_string(), "g-2");
  // A call with no args gets the arguments text {}.
  EXPECT_EQ(*c1.at("function").if_object()->at("arguments").if_string(), "{}");
  // Calls are numbered across the stream; the last chunk finishes the turn.
  EXPECT_NE(chunks[2].Choices[0].Delta.ToolCalls.text.find(R"("index":2)"), std::string::npos);
  // The last chunk reports tool_calls although Gemini sent STOP, because the turn held function
  // calls.
  EXPECT_EQ(chunks[2].Choices[0].FinishReason, std::optional<std::string>("tool_calls"));
  EXPECT_TRUE(whole.ends_with("data: [DONE]\n\n"));
}

}  // namespace
}  // namespace gw::providers::gemini
