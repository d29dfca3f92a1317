// Throughput of the redacting stream decoder over a canonical stream of
// small content deltas, beside what re-encoding every event alone costs.
#include <benchmark/benchmark.h>

#include <cstdio>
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

std::string contentEvent(int index, std::string_view content) {
  gw::json::Object delta{{"content", gw::json::Value(content)}};
  gw::json::Object choice{{"index", gw::json::Value(index)}, {"delta", gw::json::Value(std::move(delta))}};
  gw::json::Object chunk{{"id", gw::json::Value("chatcmpl-1")},
                         {"object", gw::json::Value("chat.completion.chunk")},
                         {"created", gw::json::Value(1700000000)},
                         {"model", gw::json::Value("gpt-4o")},
                         {"choices", gw::json::Value(gw::json::Array{gw::json::Value(std::move(choice))})}};
  return gw::llm::EncodeSSEData(*gw::json::WriteValue(gw::json::Value(std::move(chunk))));
}

std::string finishedStream(std::string events) {
  events += "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n";
  events += gw::llm::kSSEDone;
  return events;
}

// About 1 MiB of canonical SSE: deltas of a few words, two in every ten
// holding a find, split over two choices, ended by a finish and [DONE].
const std::string& deltaStream() {
  static const std::string stream = [] {
    static const char* const pieces[] = {"The answer ",           "depends on ", "the data, ", "see ",
                                         "jane.doe@example.com ", "for the ",    "report; ",   "ssn ",
                                         "123-45-6789 ",          "is on file. "};
    std::string out;
    for (size_t i = 0; out.size() < (1u << 20); ++i) out += contentEvent(static_cast<int>(i % 2), pieces[i % 10]);
    return finishedStream(std::move(out));
  }();
  return stream;
}

// About 1 MiB of canonical SSE for one choice, 4 bytes of text per delta as
// models stream, the text holding an address, a key and an ssn in every
// 160 bytes or so.
const std::string& fourByteStream() {
  static const std::string stream = [] {
    const std::string text =
        "Reach jane.doe@example.com with the key sk-abcdefghijklmnopqrstuvwxyz0123456789ABCD today; "
        "her ssn 123-45-6789 is on file. ";
    std::string out;
    for (size_t i = 0; out.size() < (1u << 20); i += 4) out += contentEvent(0, text.substr(i % text.size(), 4));
    return finishedStream(std::move(out));
  }();
  return stream;
}

// The same shape without any find: ordinary answers, where the decoder
// should cost little more than re-encoding.
const std::string& cleanFourByteStream() {
  static const std::string stream = [] {
    const std::string text =
        "The quarterly figures rose by four percent, driven by the northern region; "
        "the team expects a similar result next quarter. ";
    std::string out;
    for (size_t i = 0; out.size() < (1u << 20); i += 4) out += contentEvent(0, text.substr(i % text.size(), 4));
    return finishedStream(std::move(out));
  }();
  return stream;
}

// The worst shape for the holds: one run of address characters that never
// ends (a long token, an encoded blob), 4 bytes per delta. Nothing can be
// released until the hold reaches its bound.
const std::string& endlessWordStream() {
  static const std::string stream = [] {
    const std::string text = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ejAxMjM0NTY3ODk";
    std::string out;
    for (size_t i = 0; out.size() < (1u << 20); i += 4) out += contentEvent(0, text.substr(i % text.size(), 4));
    return finishedStream(std::move(out));
  }();
  return stream;
}

// About 1 MiB of 1 KiB events, each a counter, "|" and 1,000 letters, as a
// provider relaying a cached answer writes them.
const std::string& kibEventStream() {
  static const std::string stream = [] {
    std::string out;
    for (int i = 0; out.size() < (1u << 20); ++i) {
      char head[16];
      std::snprintf(head, sizeof head, "%010d|", i);
      out += contentEvent(0, std::string(head) + std::string(1000 - 11, 'x'));
    }
    return finishedStream(std::move(out));
  }();
  return stream;
}

constexpr size_t kChunk = 4096;  // bytes per Decode call, as a proxy would hand them over

void redactStream(benchmark::State& state, const std::string& stream) {
  PIIConfig config;
  for (const char* name : {"ssn", "credit_card", "api_key", "email"}) config.Detectors.push_back({name, "", ""});
  config.Scope = "response";
  auto engine = *NewPIIEngine(config);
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

void BM_RedactingDecoder(benchmark::State& state) { redactStream(state, deltaStream()); }
void BM_RedactingDecoderFourByteDeltas(benchmark::State& state) { redactStream(state, fourByteStream()); }
void BM_RedactingDecoderCleanFourByteDeltas(benchmark::State& state) { redactStream(state, cleanFourByteStream()); }
void BM_RedactingDecoderEndlessWordFourByteDeltas(benchmark::State& state) { redactStream(state, endlessWordStream()); }
void BM_RedactingDecoderKiBEvents(benchmark::State& state) { redactStream(state, kibEventStream()); }

// The floor the decoder cannot go below: framing, parsing and writing back
// every event, with no scanning and no holding.
void BM_ReencodeOnly(benchmark::State& state) {
  const std::string& stream = deltaStream();
  for (auto _ : state) {
    size_t out = 0;
    std::string_view rest = stream;
    for (;;) {
      const gw::llm::SSESplit split = gw::llm::SplitSSEFrame(rest);
      if (!split.Ok) break;
      rest = split.Rest;
      auto parsed = gw::json::Parse(split.Frame.substr(6));
      if (!parsed.ok()) continue;
      out += gw::llm::EncodeSSEData(*gw::json::WriteValue(*parsed)).size();
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
}

BENCHMARK(BM_RedactingDecoder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedactingDecoderFourByteDeltas)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedactingDecoderCleanFourByteDeltas)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedactingDecoderEndlessWordFourByteDeltas)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedactingDecoderKiBEvents)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReencodeOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
