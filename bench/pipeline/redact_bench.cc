// Throughput of the redacting stream decoder over a canonical stream of
// small content deltas, beside what re-encoding every event alone costs.
#include <benchmark/benchmark.h>

#include <string>

#include "json/value.h"
#include "llm/stream.h"
#include "pipeline/redact.h"

namespace {

using gw::pipeline::NewPIIEngine;
using gw::pipeline::NewRedactingDecoder;
using gw::pipeline::PIIConfig;

class passThrough final : public gw::providers::StreamDecoder {
 public:
  gw::providers::DecodeResult Decode(std::string_view chunk) override { return {std::string(chunk), std::nullopt}; }
  gw::providers::DecodeResult Flush() override { return {}; }
  std::optional<gw::llm::Usage> Usage() const override { return std::nullopt; }
};

// About 1 MiB of canonical SSE: deltas of a few words, one in eight holding
// a find, split over two choices, ended by a finish and [DONE].
const std::string& deltaStream() {
  static const std::string stream = [] {
    static const char* const pieces[] = {"The answer ", "depends on ", "the data, ", "see ",  "jane.doe@example.com ",
                                         "for the ",   "report; ",    "ssn ",      "123-45-6789 ", "is on file. "};
    std::string out;
    for (size_t i = 0; out.size() < (1u << 20); ++i) {
      std::string content;
      gw::json::Object delta{{"content", gw::json::Value(pieces[i % 10])}};
      gw::json::Object choice{{"index", gw::json::Value(static_cast<int>(i % 2))},
                              {"delta", gw::json::Value(std::move(delta))}};
      gw::json::Object chunk{{"id", gw::json::Value("chatcmpl-1")},
                             {"object", gw::json::Value("chat.completion.chunk")},
                             {"created", gw::json::Value(1700000000)},
                             {"model", gw::json::Value("gpt-4o")},
                             {"choices", gw::json::Value(gw::json::Array{gw::json::Value(std::move(choice))})}};
      out += gw::llm::EncodeSSEData(*gw::json::WriteValue(gw::json::Value(std::move(chunk))));
    }
    out += "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n";
    out += gw::llm::SSEDone;
    return out;
  }();
  return stream;
}

constexpr size_t kChunk = 4096;  // bytes per Decode call, as a proxy would hand them over

void BM_RedactingDecoder(benchmark::State& state) {
  PIIConfig config;
  for (const char* name : {"ssn", "credit_card", "api_key", "email"}) config.Detectors.push_back({name, "", ""});
  config.Scope = "response";
  auto engine = *NewPIIEngine(config);
  const std::string& stream = deltaStream();
  for (auto _ : state) {
    auto decoder = NewRedactingDecoder(std::make_unique<passThrough>(), engine);
    size_t out = 0;
    for (size_t pos = 0; pos < stream.size(); pos += kChunk) {
      out += decoder->Decode(std::string_view(stream).substr(pos, kChunk)).Output.size();
    }
    out += decoder->Flush().Output.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
}

// The floor the decoder cannot go below: framing, parsing and writing back
// every event, with no scanning and no holding.
void BM_ReencodeOnly(benchmark::State& state) {
  const std::string& stream = deltaStream();
  for (auto _ : state) {
    size_t out = 0;
    std::string_view rest = stream;
    for (;;) {
      const gw::llm::SSESplit split = gw::llm::SplitSSEFrame(rest);
      if (!split.ok) break;
      rest = split.rest;
      auto parsed = gw::json::Parse(split.frame.substr(6));
      if (!parsed.ok()) continue;
      out += gw::llm::EncodeSSEData(*gw::json::WriteValue(*parsed)).size();
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
}

BENCHMARK(BM_RedactingDecoder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReencodeOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
