#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "llm/chat.h"
#include "llm/stream.h"
#include "providers/anthropic/adapter.h"

namespace gw::providers::anthropic {
namespace {

// The basic stream exactly as the provider frames it: named events, a ping
// between deltas, spaces after the separators.
const std::string kBasicStream =
    "event: message_start\n"
    R"(data: {"type": "message_start", "message": {"id": "msg_1", "type": "message", "role": "assistant", )"
    R"("content": [], "model": "claude-opus-4-1", "stop_reason": null, "stop_sequence": null, )"
    R"("usage": {"input_tokens": 25, "output_tokens": 1}}})"
    "\n\n"
    "event: content_block_start\n"
    R"(data: {"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}})"
    "\n\n"
    "event: ping\n"
    R"(data: {"type": "ping"})"
    "\n\n"
    "event: content_block_delta\n"
    R"(data: {"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "Hello"}})"
    "\n\n"
    "event: content_block_delta\n"
    R"(data: {"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "!"}})"
    "\n\n"
    "event: content_block_stop\n"
    R"(data: {"type": "content_block_stop", "index": 0})"
    "\n\n"
    "event: message_delta\n"
    R"(data: {"type": "message_delta", "delta": {"stop_reason": "end_turn", "stop_sequence":null}, )"
    R"("usage": {"output_tokens": 15}})"
    "\n\n"
    "event: message_stop\n"
    R"(data: {"type": "message_stop"})"
    "\n\n";

std::string chunk(const std::string& delta, const std::string& finish = "") {
  return R"(data: {"id":"msg_1","object":"chat.completion.chunk","model":"claude-opus-4-1","choices":[{"index":0,"delta":)" +
         delta + (finish.empty() ? "" : R"(,"finish_reason":")" + finish + "\"") + "}]}\n\n";
}

struct Decoded {
  std::string output;
  std::vector<std::string> errors;
  std::optional<llm::Usage> usage;
};

Decoded decode(const std::string& stream, bool strip, size_t piece) {
  auto d = Adapter().NewStreamDecoder({.Model = "routed", .StripForcedUsage = strip});
  Decoded run;
  auto take = [&run](DecodeResult r) {
    run.output += r.Output;
    if (!r.ok()) run.errors.push_back(r.Err->message());
  };
  for (size_t at = 0; at < stream.size(); at += piece) take(d->Decode(std::string_view(stream).substr(at, piece)));
  take(d->Flush());
  run.usage = d->Usage();
  return run;
}

TEST(AnthropicStreamTest, BasicStreamWholeAndByteByByte) {
  const std::string body = chunk(R"({"role":"assistant","content":""})") + chunk(R"({"content":"Hello"})") +
                           chunk(R"({"content":"!"})") + chunk("{}", "stop");
  const std::string usage =
      R"(data: {"id":"msg_1","object":"chat.completion.chunk","model":"claude-opus-4-1","choices":[],)"
      R"("usage":{"prompt_tokens":25,"completion_tokens":15,"total_tokens":40}})"
      "\n\n";
  for (const bool strip : {false, true}) {
    const std::string want = body + (strip ? "" : usage) + std::string(llm::kSSEDone);
    for (const size_t piece : {kBasicStream.size(), size_t{1}, size_t{7}}) {
      const Decoded run = decode(kBasicStream, strip, piece);
      EXPECT_EQ(run.output, want) << "strip " << strip << ", pieces of " << piece;
      EXPECT_TRUE(run.errors.empty());
      // Usage() reports the usage whether or not the client sees it.
      EXPECT_EQ(run.usage, (llm::Usage{25, 15, 40}));
    }
  }
}

// Every chunk the decoder writes reads as a canonical chunk, and the tool
// calls' fragments join into the arguments the provider streamed.
TEST(AnthropicStreamTest, ToolCallDeltasReassemble) {
  const std::string stream =
      R"(data: {"type":"message_start","message":{"id":"msg_t","model":"claude","usage":{"input_tokens":3}}})"
      "\n\n"
      R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})"
      "\n\n"
      R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hmm"}})"
      "\n\n"
      R"(data: {"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_a","name":"f","input":{}}})"
      "\n\n"
      R"(data: {"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"toolu_b","name":"g","input":{}}})"
      "\n\n"
      R"(data: {"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"x\":"}})"
      "\n\n"
      R"(data: {"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{}"}})"
      "\n\n"
      R"(data: {"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"1}"}})"
      "\n\n"
      R"(data: {"type":"content_block_delta","index":9,"delta":{"type":"input_json_delta","partial_json":"stray"}})"
      "\n\n"
      R"(data: {"type":"message_delta","delta":{"stop_reason":"tool_use"}})"
      "\n\n";
  const Decoded run = decode(stream, true, 5);
  ASSERT_TRUE(run.errors.empty()) << run.errors.front();
  std::vector<std::string> ids, names, args;
  std::string finish;
  size_t at = 0;
  for (size_t end; (end = run.output.find("\n\n", at)) != std::string::npos; at = end + 2) {
    const std::string_view data = std::string_view(run.output).substr(at + 6, end - at - 6);
    if (data == llm::kSSEDoneMarker) continue;
    Result<llm::ChatCompletionChunk> c = llm::ReadChatCompletionChunk(data);
    ASSERT_TRUE(c.ok()) << data;
    ASSERT_EQ(c->Choices.size(), 1u);
    if (c->Choices[0].FinishReason) finish = *c->Choices[0].FinishReason;
    const json::RawJSON& calls = c->Choices[0].Delta.ToolCalls;
    if (calls.empty()) continue;
    Result<json::Value> v = json::Parse(calls.text);
    ASSERT_TRUE(v.ok() && v->if_array() && v->if_array()->size() == 1) << calls.text;
    const json::Object& call = *v->if_array()->front().if_object();
    const size_t k = static_cast<size_t>(*call.at("index").if_number());
    if (k >= args.size()) {
      ids.resize(k + 1);
      names.resize(k + 1);
      args.resize(k + 1);
    }
    if (call.contains("id")) ids[k] = *call.at("id").if_string();
    const json::Object& fn = *call.at("function").if_object();
    if (fn.contains("name")) names[k] = *fn.at("name").if_string();
    args[k] += *fn.at("arguments").if_string();
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"toolu_a", "toolu_b"}));
  EXPECT_EQ(names, (std::vector<std::string>{"f", "g"}));
  EXPECT_EQ(args, (std::vector<std::string>{R"({"x":1})", "{}"}));
  EXPECT_EQ(finish, "tool_calls");
  EXPECT_TRUE(run.output.ends_with(llm::kSSEDone));
  EXPECT_EQ(run.usage, (llm::Usage{3, 0, 3}));
}

TEST(AnthropicStreamTest, ErrorEventEndsTheAnswer) {
  const std::string stream =
      R"(data: {"type":"message_start","message":{"id":"msg_1","model":"claude-opus-4-1"}})"
      "\n\n"
      "event: error\n"
      R"(data: {"type": "error", "error": {"type": "overloaded_error", "message": "Overloaded"}})"
      "\n\n"
      R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"late"}})"
      "\n\n"
      R"(data: {"type":"message_stop"})"
      "\n\n";
  const Decoded run = decode(stream, false, 3);
  EXPECT_EQ(run.output, chunk(R"({"role":"assistant","content":""})") +
                            "data: {\"error\":{\"message\":\"Overloaded\",\"type\":\"overloaded_error\"}}\n\n" +
                            std::string(llm::kSSEDone));
  EXPECT_TRUE(run.errors.empty());
  EXPECT_EQ(run.usage, std::nullopt);
}

TEST(AnthropicStreamTest, UnreadableEventIsReportedAndTheRestDecoded) {
  const std::string stream =
      "data: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\",\"model\":\"claude-opus-4-1\"}}\n\n"
      "data: {oops\n\n"
      "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\","
      "\"text\":\"ok\"}}\n\n";
  const Decoded run = decode(stream, true, stream.size());
  EXPECT_EQ(run.output,
            chunk(R"({"role":"assistant","content":""})") + chunk(R"({"content":"ok"})") + std::string(llm::kSSEDone));
  ASSERT_FALSE(run.errors.empty());
  EXPECT_NE(run.errors.front().find("anthropic: decode stream event"), std::string::npos);
}

}  // namespace
}  // namespace gw::providers::anthropic
