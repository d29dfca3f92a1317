// Response facts over a whole 64 KiB response and a 1 MiB canonical stream
// of small deltas, beside simdjson's own parse of the same bytes.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <string>

#include "llm/canonical_stream_facts.h"
#include "llm/stream.h"

namespace {

// A whole response of about 64 KiB: one long answer and a few tool calls.
std::string MakeResponse() {
  std::string content;
  while (content.size() < 60 * 1024) {
    content += "The quarterly report shows steady growth in every region, with \\\"north\\\" leading. ";
  }
  return R"({"id":"chatcmpl-9f2c1a","object":"chat.completion","created":1700000000,"model":"gpt-4o",)"
         R"("choices":[{"index":0,"message":{"role":"assistant","content":")" +
         content +
         R"(","tool_calls":[{"id":"call_1","type":"function","function":{"name":"lookup","arguments":"{\"id\":\"A-1\"}"}},)"
         R"({"id":"call_2","type":"function","function":{"name":"notify","arguments":"{\"to\":\"ops\"}"}}]},)"
         R"("finish_reason":"tool_calls"}],"usage":{"prompt_tokens":812,"completion_tokens":16384,"total_tokens":17196}})";
}

// A canonical stream of about 1 MiB of typical small content deltas, with
// a role chunk first and a finish chunk and [DONE] last.
std::string MakeStream() {
  const std::string head =
      R"({"id":"chatcmpl-9f2c1a","object":"chat.completion.chunk","created":1700000000,"model":"gpt-4o","choices":[{"index":0,"delta":)";
  std::string out = gw::llm::EncodeSSEData(head + R"({"role":"assistant"}}]})");
  const char* words[] = {"The", " quarterly", " report", " shows",   " steady", " growth",
                         ",",   " with",      " north",  " leading", "."};
  int i = 0;
  while (out.size() < (1 << 20)) {
    out += gw::llm::EncodeSSEData(head + R"({"content":")" + words[i % 11] + R"("}}]})");
    ++i;
  }
  out += gw::llm::EncodeSSEData(head + R"({},"finish_reason":"stop"}]})");
  out += gw::llm::kSSEDone;
  return out;
}

void BM_CanonicalFactsFrom64KiB(benchmark::State& state) {
  const std::string body = MakeResponse();
  for (auto _ : state) {
    auto facts = gw::llm::CanonicalFactsFrom(body, true);
    benchmark::DoNotOptimize(facts);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BM_SimdjsonDOMParse64KiB(benchmark::State& state) {
  const std::string body = MakeResponse();
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::padded_string padded(body);
    simdjson::dom::element root;
    if (parser.parse(padded).get(root)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

// The stream fed in 16 KiB pieces, about what a body chunk carries.
void BM_CanonicalStreamFacts1MiB(benchmark::State& state) {
  const std::string stream = MakeStream();
  const size_t piece = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    gw::llm::CanonicalStreamFacts facts;
    facts.SetCaptureContent(true);
    for (size_t at = 0; at < stream.size(); at += piece) {
      facts.Add(std::string_view(stream).substr(at, piece));
    }
    auto f = facts.Facts();
    benchmark::DoNotOptimize(f);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}

// simdjson parsing every event's data of the same stream: what a facts
// collector that parsed each event would at least cost.
void BM_SimdjsonParseEveryEvent1MiB(benchmark::State& state) {
  const std::string stream = MakeStream();
  simdjson::dom::parser parser;
  for (auto _ : state) {
    std::string_view rest = stream;
    for (;;) {
      const gw::llm::SSESplit s = gw::llm::SplitSSEFrame(rest);
      if (!s.Ok) break;
      rest = s.Rest;
      const std::string data = gw::llm::sseFrameData(s.Frame);
      if (data == gw::llm::kSSEDoneMarker) continue;
      simdjson::dom::element root;
      if (parser.parse(data).get(root)) state.SkipWithError("parse failed");
      benchmark::DoNotOptimize(root);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}

}  // namespace

BENCHMARK(BM_CanonicalFactsFrom64KiB);
BENCHMARK(BM_SimdjsonDOMParse64KiB);
BENCHMARK(BM_CanonicalStreamFacts1MiB)->Arg(16 << 10)->Arg(256);
BENCHMARK(BM_SimdjsonParseEveryEvent1MiB);

BENCHMARK_MAIN();
