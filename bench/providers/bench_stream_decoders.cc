// Decode throughput of the provider stream decoders on 1 MiB upstream
// streams made of typical 20-40 byte text deltas, delivered in 16 KiB body
// chunks, with and without hiding a forced usage report. Throughput is
// upstream bytes per second.

#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "llm/stream.h"
#include "providers/anthropic/adapter.h"
#include "providers/azure/adapter.h"
#include "providers/gemini/adapter.h"
#include "providers/openai/adapter.h"

namespace gw::providers {
namespace {

constexpr size_t kStreamBytes = 1 << 20;
constexpr size_t kBodyChunk = 16 << 10;

// A delta of 20 to 40 bytes of ordinary prose.
std::string delta(std::mt19937& rng) {
  static const char* const kWords[] = {"the",     "model", "gateway", "answer",  "stream",   "token",
                                       "request", "of",    "and",     "quickly", "provider", "usage"};
  const size_t want = 20 + rng() % 21;
  std::string out;
  while (out.size() < want) {
    out += ' ';
    out += kWords[rng() % std::size(kWords)];
  }
  out.resize(want);
  return out;
}

std::string openaiStream() {
  std::mt19937 rng(7);
  std::string s;
  while (s.size() < kStreamBytes) {
    s += R"(data: {"id":"chatcmpl-9xQmT3fKa1Zb7LwYcN2pRdE8","object":"chat.completion.chunk","created":1718035200,)"
         R"("model":"gpt-4o-mini-2024-07-18","system_fingerprint":"fp_0ba0d124f1","choices":[{"index":0,)"
         R"("delta":{"content":")" +
         delta(rng) + R"("},"logprobs":null,"finish_reason":null}],"usage":null})" + "\n\n";
  }
  s += R"(data: {"id":"chatcmpl-9xQmT3fKa1Zb7LwYcN2pRdE8","object":"chat.completion.chunk","created":1718035200,)"
       R"("model":"gpt-4o-mini-2024-07-18","choices":[],"usage":{"prompt_tokens":84,"completion_tokens":9000,)"
       R"("total_tokens":9084}})"
       "\n\n";
  s += gw::llm::kSSEDone;
  return s;
}

// Azure's stream: every content chunk carries the choice's filter
// annotations, which the decoder must read to see whether a delta is
// missing; the stream starts with the prompt annotations.
std::string azureStream() {
  std::mt19937 rng(7);
  constexpr std::string_view kSafe =
      R"({"hate":{"filtered":false,"severity":"safe"},"self_harm":{"filtered":false,"severity":"safe"},)"
      R"("sexual":{"filtered":false,"severity":"safe"},"violence":{"filtered":false,"severity":"safe"}})";
  std::string s = R"(data: {"id":"","object":"","created":0,"model":"","prompt_filter_results":[{"prompt_index":0,)"
                  R"("content_filter_results":)" +
                  std::string(kSafe) + R"(}],"choices":[],"usage":null})" + "\n\n";
  while (s.size() < kStreamBytes) {
    s += R"(data: {"id":"chatcmpl-AzX1","object":"chat.completion.chunk","created":1718035200,"model":"gpt-4o",)"
         R"("choices":[{"index":0,"delta":{"content":")" +
         delta(rng) + R"("},"finish_reason":null,"content_filter_results":)" + std::string(kSafe) +
         R"(}],"usage":null})" + "\n\n";
  }
  s += gw::llm::kSSEDone;
  return s;
}

// An OpenAI-compatible server that reports running usage on every chunk:
// under StripForcedUsage every chunk is re-written without it, the decoder's
// most expensive path.
std::string openaiUsageOnEveryChunkStream() {
  std::mt19937 rng(7);
  std::string s;
  int n = 0;
  while (s.size() < kStreamBytes) {
    ++n;
    s += R"(data: {"id":"chatcmpl-compat-4f1e","object":"chat.completion.chunk","created":1718035201,)"
         R"("model":"llama-3.1-8b-instruct","choices":[{"index":0,"delta":{"content":")" +
         delta(rng) + R"("}}],"usage":{"prompt_tokens":84,"completion_tokens":)" + std::to_string(n) +
         R"(,"total_tokens":)" + std::to_string(84 + n) + "}}\n\n";
  }
  s += gw::llm::kSSEDone;
  return s;
}

std::string geminiStream() {
  std::mt19937 rng(7);
  std::string s;
  int n = 0;
  while (s.size() < kStreamBytes) {
    ++n;
    s += R"(data: {"candidates": [{"content": {"parts": [{"text": ")" + delta(rng) +
         R"("}],"role": "model"},"index": 0}],"usageMetadata": {"promptTokenCount": 84,"candidatesTokenCount": )" +
         std::to_string(n) + R"(,"totalTokenCount": )" + std::to_string(84 + n) +
         R"(},"modelVersion": "gemini-1.5-flash-002"})" + "\r\n\r\n";
  }
  return s;
}

// A Messages stream as the provider frames it: named events, a text block
// of deltas with a ping now and then, a tool call whose arguments arrive in
// fragments, and the closing usage.
std::string anthropicStream() {
  std::mt19937 rng(7);
  std::string s =
      "event: message_start\n"
      R"(data: {"type":"message_start","message":{"id":"msg_01XFDUDYJgAACzvnptvVoYEL","type":"message",)"
      R"("role":"assistant","content":[],"model":"claude-sonnet-4-5","stop_reason":null,"stop_sequence":null,)"
      R"("usage":{"input_tokens":84,"cache_read_input_tokens":0,"output_tokens":1}}})"
      "\n\n"
      "event: content_block_start\n"
      R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"
      "\n\n";
  int n = 0;
  while (s.size() < kStreamBytes) {
    if (++n % 64 == 0) s += "event: ping\ndata: {\"type\": \"ping\"}\n\n";
    s += "event: content_block_delta\n"
         R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
         delta(rng) + "\"}}\n\n";
  }
  s += "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
       "event: content_block_start\n"
       R"(data: {"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_1",)"
       R"("name":"get_weather","input":{}}})"
       "\n\n";
  for (const char* part : {"", R"({\"location\":)", R"( \"Paris\"})"}) {
    s += "event: content_block_delta\n"
         R"(data: {"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":")" +
         std::string(part) + "\"}}\n\n";
  }
  s += "event: message_delta\n"
       R"(data: {"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},)"
       R"("usage":{"output_tokens":)" +
       std::to_string(n) + "}}\n\nevent: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  return s;
}

// A tool-using agent's stream: text events with, every fourth event, a
// function call (arguments of a few hundred bytes, some with a thought
// signature), as Gemini sends them whole.
std::string geminiToolCallStream() {
  std::mt19937 rng(11);
  std::string s;
  int n = 0;
  while (s.size() < kStreamBytes) {
    ++n;
    std::string part = R"({"text": ")" + delta(rng) + R"("})";
    if (n % 4 == 0) {
      part = R"({"functionCall": {"name": "search_documents","args": {"query": ")" + delta(rng) + delta(rng) +
             R"(","filters": {"after": "2024-01-01","tags": ["a","b","c"]},"limit": )" + std::to_string(n) + "}}";
      if (n % 8 == 0) part += R"(,"thoughtSignature": "CiQBVKhc7kQvYj1Xk0J3b2d5c2lnbmF0dXJlLWJ5dGVzLWhlcmU=")";
      part += "}";
    }
    s += R"(data: {"candidates": [{"content": {"parts": [)" + part +
         R"(],"role": "model"},"index": 0}],"usageMetadata": {"promptTokenCount": 84,"candidatesTokenCount": )" +
         std::to_string(n) + R"(,"totalTokenCount": )" + std::to_string(84 + n) +
         R"(},"modelVersion": "gemini-2.5-flash"})" + "\r\n\r\n";
  }
  return s;
}

void decodeStream(benchmark::State& state, const Adapter& adapter, const std::string& stream) {
  const bool strip = state.range(0) != 0;
  size_t out_bytes = 0;
  for (auto _ : state) {
    auto decoder = adapter.NewStreamDecoder({.Model = "m", .StripForcedUsage = strip});
    for (size_t at = 0; at < stream.size(); at += kBodyChunk) {
      DecodeResult r = decoder->Decode(std::string_view(stream).substr(at, kBodyChunk));
      if (!r.ok()) state.SkipWithError(r.Err->message().c_str());
      out_bytes += r.Output.size();
      benchmark::DoNotOptimize(r.Output.data());
    }
    DecodeResult r = decoder->Flush();
    out_bytes += r.Output.size();
    benchmark::DoNotOptimize(r.Output.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
  state.counters["out_ratio"] =
      static_cast<double>(out_bytes) / static_cast<double>(state.iterations() * stream.size());
}

void BM_OpenAIStreamDecode(benchmark::State& state) {
  static const std::string stream = openaiStream();
  decodeStream(state, openai::Adapter(), stream);
}
BENCHMARK(BM_OpenAIStreamDecode)->ArgName("strip")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_OpenAIStreamDecodeUsageOnEveryChunk(benchmark::State& state) {
  static const std::string stream = openaiUsageOnEveryChunkStream();
  decodeStream(state, openai::Adapter(), stream);
}
BENCHMARK(BM_OpenAIStreamDecodeUsageOnEveryChunk)->ArgName("strip")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_GeminiStreamDecode(benchmark::State& state) {
  static const std::string stream = geminiStream();
  decodeStream(state, gemini::Adapter(), stream);
}
BENCHMARK(BM_GeminiStreamDecode)->ArgName("strip")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_AnthropicStreamDecode(benchmark::State& state) {
  static const std::string stream = anthropicStream();
  decodeStream(state, anthropic::Adapter(), stream);
}
BENCHMARK(BM_AnthropicStreamDecode)->ArgName("strip")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
void BM_GeminiToolCallStreamDecode(benchmark::State& state) {
  static const std::string stream = geminiToolCallStream();
  decodeStream(state, gemini::Adapter(), stream);
}
BENCHMARK(BM_GeminiToolCallStreamDecode)->ArgName("strip")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_AzureStreamDecode(benchmark::State& state) {
  static const std::string stream = azureStream();
  decodeStream(state, azure::Adapter(), stream);
}
BENCHMARK(BM_AzureStreamDecode)->ArgName("strip")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace gw::providers

BENCHMARK_MAIN();
