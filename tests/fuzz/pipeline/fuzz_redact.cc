// Fuzzes the redacting stream decoder.
//
// Raw mode (first byte odd): arbitrary bytes, cut anywhere, must never crash
// the decoder, and every byte it emits belongs to a finished event.
//
// Stream mode (first byte even): the input describes a canonical stream of
// content deltas over three choices, cut into arbitrary chunks. The same
// stream is decoded twice:
//   - with an observing detector, every choice must reach the client
//     exactly as sent: no held text lost, none sent twice;
//   - with a placeholder detector for a pattern shorter than the window and
//     a blocking one, no match of either ever reaches the client, and a
//     blocked choice sends nothing after its "content_filter" chunk.
// In both runs the output must be well-formed canonical SSE.
#include <re2/re2.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "llm/stream.h"
#include "pipeline/redact.h"
#include "redact_fuzz_support.h"

namespace {

using gw::pipeline::NewPIIEngine;
using gw::pipeline::NewRedactingDecoder;
using gw::pipeline::PIIConfig;
using gw::pipeline::PIIEngine;

using byteSource = gw::fuzz::ByteSource;
using passThrough = gw::fuzz::PassThrough;
using gw::fuzz::fail;

// Engines are immutable, so one per configuration serves every input;
// compiling them per input would dominate the run time.
std::shared_ptr<const PIIEngine> build(const std::string& key, PIIConfig config) {
  static std::map<std::string, std::shared_ptr<const PIIEngine>> cache;
  const std::string full = key + "/" + std::to_string(config.StreamHoldbackBytes);
  if (auto it = cache.find(full); it != cache.end()) return it->second;
  // Each engine keeps its own automata; bound how many stay alive.
  if (cache.size() >= 32) cache.clear();
  auto engine = NewPIIEngine(config);
  if (!engine.ok() || *engine == nullptr) fail("engine", engine.ok() ? "" : engine.error().message());
  cache.emplace(full, *engine);
  return *engine;
}

// Feeds `stream` in chunks whose sizes come from `cuts`, then flushes.
std::string decodeAll(std::shared_ptr<const PIIEngine> engine, std::string_view stream,
                      const std::vector<size_t>& cuts) {
  auto decoder = NewRedactingDecoder(std::make_unique<passThrough>(), std::move(engine));
  std::string out;
  size_t i = 0;
  while (!stream.empty()) {
    const size_t n = std::min(stream.size(), cuts.empty() ? stream.size() : cuts[i++ % cuts.size()]);
    out += decoder->Decode(stream.substr(0, n)).Output;
    stream.remove_prefix(n);
  }
  out += decoder->Flush().Output;
  return out;
}

struct choiceOutput {
  std::string text;
  bool filtered = false;     // a "content_filter" chunk was seen
  bool afterFilter = false;  // something came after it
};

// Checks that `out` is a sequence of canonical events and gathers each
// choice's text.
std::map<int, choiceOutput> parseOutput(std::string_view out) {
  std::map<int, choiceOutput> choices;
  std::string_view rest = out;
  while (!rest.empty()) {
    const gw::llm::SSESplit split = gw::llm::SplitSSEFrame(rest);
    if (!split.Ok) fail("output ends inside an event", rest);
    rest = split.Rest;
    std::string_view frame = split.Frame;
    if (frame == gw::llm::kSSEDoneFrame) continue;
    if (frame.substr(0, 6) != "data: ") fail("event without data prefix", frame);
    auto parsed = gw::json::Parse(frame.substr(6));
    const gw::json::Object* chunk = parsed.ok() ? parsed->if_object() : nullptr;
    if (chunk == nullptr) fail("data is not a JSON object", frame);
    const gw::json::Array* list = chunk->contains("choices") ? chunk->at("choices").if_array() : nullptr;
    if (list == nullptr) fail("chunk without choices", frame);
    for (const gw::json::Value& v : *list) {
      const gw::json::Object* choice = v.if_object();
      if (choice == nullptr || !choice->contains("index") || !choice->contains("delta")) fail("bad choice", frame);
      if (choice->contains("_drop")) fail("drop mark reached the client", frame);
      const int index = static_cast<int>(*choice->at("index").if_number());
      choiceOutput& c = choices[index];
      if (c.filtered) c.afterFilter = true;
      const gw::json::Object* delta = choice->at("delta").if_object();
      if (delta != nullptr && delta->contains("content")) c.text += *delta->at("content").if_string();
      if (choice->contains("finish_reason")) {
        const std::string* reason = choice->at("finish_reason").if_string();
        if (reason != nullptr && *reason == "content_filter") c.filtered = true;
      }
    }
  }
  return choices;
}

void rawMode(byteSource& src, const uint8_t* data, size_t size) {
  PIIConfig config;
  config.Detectors = {{"ssn", "", ""}, {"email", "", "block"}, {"d", "[0-9]{4}", "mask"}};
  config.StreamHoldbackBytes = 1 + src.next() % 32;
  std::vector<size_t> cuts;
  for (int i = 0; i < 4; ++i) cuts.push_back(1 + src.next() % 97);
  const std::string out =
      decodeAll(build("raw", config), std::string_view(reinterpret_cast<const char*>(data), size), cuts);
  if (!out.empty() && !out.ends_with("\n\n")) fail("raw output not ended by a blank line", out);
}

// Pieces of text the stream mode draws from: digits and hyphens for the
// placeholder pattern, X for the blocking one, multi-byte characters for
// the UTF-8 cut.
constexpr std::string_view kAlphabet[] = {
    "0", "1", "2", "7", "9", "-", "-", "X", " ", "a", "é", "€", "\xF0\x9F\x99\x82", "\"", "\\", "\n"};

void streamMode(byteSource& src) {
  const int window = 8 + 3 * (src.next() % 8);
  std::vector<size_t> cuts;
  for (int i = 0; i < 4; ++i) cuts.push_back(1 + src.next() % 61);

  std::string stream;
  std::map<int, std::string> sent;
  bool finished[3] = {false, false, false};
  for (int events = 0; !src.empty() && events < 200; ++events) {
    const uint8_t op = src.next();
    const int index = op % 3;
    if (finished[index]) continue;  // a finished choice sends nothing more
    std::string content;
    for (int n = src.next() % 12; n > 0; --n) {
      content += kAlphabet[src.next() % (sizeof(kAlphabet) / sizeof(kAlphabet[0]))];
    }
    gw::json::Object delta{{"content", gw::json::Value(content)}};
    if ((op >> 2) % 8 == 1) delta["role"] = gw::json::Value("assistant");
    gw::json::Object choice{{"index", gw::json::Value(index)}, {"delta", gw::json::Value(std::move(delta))}};
    if ((op >> 5) == 7) {
      choice["finish_reason"] = gw::json::Value("stop");
      finished[index] = true;
    }
    gw::json::Object chunk{{"id", gw::json::Value("c")},
                           {"model", gw::json::Value("m")},
                           {"choices", gw::json::Value(gw::json::Array{gw::json::Value(std::move(choice))})}};
    auto written = gw::json::WriteValue(gw::json::Value(std::move(chunk)));
    if (!written.ok()) fail("writing the input");
    stream += gw::llm::EncodeSSEData(*written);
    sent[index] += content;
  }
  if (src.next() % 2 == 0) stream += gw::llm::kSSEDone;

  const char* pattern = "[0-9]{3}-[0-9]{4}";
  {
    PIIConfig observe;
    observe.Detectors = {{"num", pattern, "off"}};
    observe.StreamHoldbackBytes = window;
    const auto got = parseOutput(decodeAll(build("observe", observe), stream, cuts));
    for (const auto& [index, text] : sent) {
      const auto it = got.find(index);
      const std::string received = it == got.end() ? "" : it->second.text;
      if (received != text) fail("observed text changed", received + " <> " + text);
    }
  }
  {
    PIIConfig redact;
    redact.Detectors = {{"num", pattern, "placeholder"}, {"x", "XXX", "block"}};
    redact.StreamHoldbackBytes = window;
    const auto got = parseOutput(decodeAll(build("redact", redact), stream, cuts));
    static const RE2 num(pattern);
    for (const auto& [index, c] : got) {
      if (RE2::PartialMatch(c.text, num)) fail("a match reached the client", c.text);
      if (c.text.find("XXX") != std::string::npos) fail("a blocked match reached the client", c.text);
      if (c.afterFilter) fail("a blocked choice went on");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  byteSource src(data, size);
  const uint8_t mode = src.next();
  if (mode % 2 == 1) {
    rawMode(src, data + 1, size - 1);
  } else {
    streamMode(src);
  }
  return 0;
}
