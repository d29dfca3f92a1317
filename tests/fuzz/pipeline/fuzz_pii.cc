// Fuzzes the PII engine's scan of one text with the four built-in
// detectors under actions the input chooses. Beyond not crashing:
// detections and blocked names come sorted and unique, a blocked text comes
// back unchanged, observing changes nothing, and masking keeps the number
// of characters of valid UTF-8 text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "json/utf8.h"
#include "pipeline/pii.h"

namespace {

using gw::pipeline::NewPIIEngine;
using gw::pipeline::PIIConfig;
using gw::pipeline::PIIEngine;

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz_pii: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

constexpr const char* kActions[] = {"off", "mask", "block", "placeholder"};
constexpr const char* kBuiltins[] = {"ssn", "credit_card", "api_key", "email"};

// One engine per action choice; engines are immutable and reused.
std::shared_ptr<const PIIEngine> engineFor(uint8_t actions, uint8_t maskByte) {
  static std::map<int, std::shared_ptr<const PIIEngine>> cache;
  const int key = actions * 256 + maskByte;
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  // Each engine keeps its own automata; bound how many stay alive.
  if (cache.size() >= 32) cache.clear();
  PIIConfig config;
  for (int i = 0; i < 4; ++i) config.Detectors.push_back({kBuiltins[i], "", kActions[(actions >> (2 * i)) & 3]});
  config.Mask = gw::pipeline::PIIMask{maskByte % 2 ? "●" : "", static_cast<int>(maskByte % 16) - 3};
  auto engine = NewPIIEngine(config);
  if (!engine.ok() || *engine == nullptr) fail("engine");
  cache.emplace(key, *engine);
  return *engine;
}

// Code points of valid UTF-8 text, or -1 when the text is not valid.
long codePoints(std::string_view s) {
  long n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t len = gw::json::ValidUTF8Sequence(s, i);
    if (len == 0) return -1;
    i += len;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t actions = data[0];
  const uint8_t maskByte = data[1] % 32;
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  const auto result = engineFor(actions, maskByte)->Apply(text);

  for (size_t i = 1; i < result.Detected.size(); ++i) {
    if (!(result.Detected[i - 1].Name < result.Detected[i].Name)) fail("detections not sorted and unique");
  }
  for (size_t i = 1; i < result.Blocked.size(); ++i) {
    if (!(result.Blocked[i - 1] < result.Blocked[i])) fail("blocked names not sorted and unique");
  }
  if (!result.Blocked.empty()) {
    if (result.Out != text) fail("blocked text changed");
    for (const auto& d : result.Detected) {
      if (d.Action != "block") fail("non-blocking detection reported with a block", d.Name);
    }
    return 0;
  }
  bool allOff = true;
  bool noPlaceholder = true;
  for (int i = 0; i < 4; ++i) {
    const int a = (actions >> (2 * i)) & 3;
    allOff = allOff && a == 0;
    noPlaceholder = noPlaceholder && a != 3;
  }
  if (allOff && result.Out != text) fail("observing changed the text");
  if (noPlaceholder && codePoints(text) >= 0 && codePoints(result.Out) != codePoints(text)) {
    fail("masking changed the number of characters", result.Out);
  }
  return 0;
}
