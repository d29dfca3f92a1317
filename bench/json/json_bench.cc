// Reading and writing canonical chat requests, beside simdjson's own
// validating parse of the same bytes (the floor for any reader built on it).
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <string>

#include "json/value.h"
#include "llm/chat.h"

namespace {

// A chat request of about `target` bytes: a system prompt, alternating
// user/assistant turns of ordinary prose (with some escapes and non-ASCII),
// a tool with a schema, and the usual options.
std::string MakeRequest(size_t target) {
  std::string body =
      R"({"model":"gpt-4o-mini","temperature":0.2,"max_tokens":512,"stream":true,)"
      R"("stream_options":{"include_usage":true},"tools":[{"type":"function","function":{"name":"lookup",)"
      R"("description":"Find an order","parameters":{"type":"object","properties":{"id":{"type":"string"}},"required":["id"]}}}],)"
      R"("tool_choice":"auto","messages":[{"role":"system","content":"You are a helpful assistant. Answer briefly."})";
  const char* turns[] = {
      R"(Could you summarise the attached notes? They cover the \"Q3\" planning meeting, the budget line items and the follow-ups.\nThanks!)",
      R"(Sure. The meeting agreed on three priorities: reliability, the new billing flow, and hiring two engineers. Café budget unchanged — ✓.)",
  };
  int i = 0;
  while (body.size() < target) {
    body += R"(,{"role":")";
    body += (i % 2 == 0) ? "user" : "assistant";
    body += R"(","content":")";
    body += turns[i % 2];
    body += R"("})";
    ++i;
  }
  body += "]}";
  return body;
}

void BM_ReadChatRequest(benchmark::State& state) {
  const std::string body = MakeRequest(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto req = gw::llm::ReadChatRequest(body);
    if (!req.ok()) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(req);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BM_WriteChatRequest(benchmark::State& state) {
  const std::string body = MakeRequest(static_cast<size_t>(state.range(0)));
  const gw::llm::ChatRequest req = *gw::llm::ReadChatRequest(body);
  std::string out;
  for (auto _ : state) {
    out.clear();
    gw::Status st = gw::json::Append(out, req);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}

void BM_ParseGeneric(benchmark::State& state) {
  const std::string body = MakeRequest(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto v = gw::json::Parse(body);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

// simdjson's DOM parser validates the whole document, as our reader does;
// the padded copy is included because ours makes one too.
void BM_SimdjsonDOMParse(benchmark::State& state) {
  const std::string body = MakeRequest(static_cast<size_t>(state.range(0)));
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::padded_string padded(body);
    simdjson::dom::element root;
    if (parser.parse(padded).get(root)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

}  // namespace

BENCHMARK(BM_ReadChatRequest)->Arg(4 << 10)->Arg(256 << 10);
BENCHMARK(BM_WriteChatRequest)->Arg(4 << 10)->Arg(256 << 10);
BENCHMARK(BM_ParseGeneric)->Arg(4 << 10)->Arg(256 << 10);
BENCHMARK(BM_SimdjsonDOMParse)->Arg(4 << 10)->Arg(256 << 10);

BENCHMARK_MAIN();
