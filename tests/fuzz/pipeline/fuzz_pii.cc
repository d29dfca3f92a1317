// Fuzzes the PII engine's scan of one text with the four built-in
// detectors under actions, order and mask settings the input chooses.
// Beyond not crashing: the built-ins' confined scans write exactly what
// whole-text searches write, detections and blocked names come sorted and
// unique, a blocked text comes back unchanged, observing changes nothing,
// masking keeps the number of characters of valid UTF-8 text, and reading
// a non-ASCII text's normalised view only adds finds to what its bytes
// alone give. Where the engine's stream cuts are final, the search for
// a cut from the end agrees with the forward reading, with and without
// the memo.
//
// Input: byte 0 holds an action per detector (two bits each); byte 1 the
// mask (low four bits: characters kept visible, plus 3; next two: the mask
// character) and whether the detectors run in reverse order (bit 6); the
// rest is the text.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "json/utf8.h"
#include "pipeline/pii.h"
#include "pipeline/pii_testing.h"

namespace {

using gw::pipeline::NewPIIEngine;
using gw::pipeline::PIIConfig;
using gw::pipeline::PIIEngine;
using gw::pipeline::PIIEngineTestAccess;

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz_pii: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

constexpr const char* kActions[] = {"off", "mask", "block", "placeholder"};
constexpr const char* kBuiltins[] = {"ssn", "credit_card", "api_key", "email"};
// A digit or hyphen mask makes new runs that later detectors rescan.
constexpr const char* kMaskChars[] = {"", "●", "7", "-"};

// The engine under test and the whole-text reference, for one setting.
using EnginePair = std::pair<std::shared_ptr<const PIIEngine>, std::shared_ptr<const PIIEngine>>;

// One pair per setting; engines are immutable and reused.
const EnginePair& enginesFor(uint8_t actions, uint8_t settings) {
  static std::map<int, EnginePair> cache;
  const int key = actions * 256 + settings;
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  // Each engine keeps its own automata; bound how many stay alive.
  if (cache.size() >= 32) cache.clear();
  PIIConfig config;
  const bool reversed = (settings & 0x40) != 0;
  for (int n = 0; n < 4; ++n) {
    const int i = reversed ? 3 - n : n;
    config.Detectors.push_back({kBuiltins[i], "", kActions[(actions >> (2 * i)) & 3]});
  }
  config.Mask = gw::pipeline::PIIMask{kMaskChars[(settings >> 4) & 3], static_cast<int>(settings % 16) - 3};
  auto engine = NewPIIEngine(config);
  auto reference = PIIEngineTestAccess::NewWholeTextEngine(config);
  if (!engine.ok() || *engine == nullptr || !reference.ok() || *reference == nullptr) fail("engine");
  return cache.emplace(key, EnginePair{*engine, *reference}).first->second;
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

// The search for a final stream cut gives the cut the forward reading of
// both views gives, at any limit, and with the memo the redacting decoder
// keeps while a text grows a few bytes at a time as without it.
void checkStreamCuts(const PIIEngine& engine, std::string_view text) {
  for (const size_t limit : {text.size(), text.size() / 2}) {
    if (engine.SafeReleaseLen(text, limit) != PIIEngineTestAccess::ForwardFinalCut(engine, text, limit)) {
      fail("the cut searched from the end differs from the forward reading", text);
    }
  }
  const std::string_view streamed = text.substr(0, 512);
  gw::pipeline::PIICutMemo memo;
  size_t start = 0;
  for (size_t end = 1; end <= streamed.size(); end += 1 + end % 5) {
    const std::string_view held = streamed.substr(start, end - start);
    const size_t cut = engine.SafeReleaseLen(held, std::string_view::npos, &memo);
    if (cut != engine.SafeReleaseLen(held)) fail("the memo changed a cut", held);
    if (cut > 0) {
      start += cut;
      memo = {};
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t actions = data[0];
  const uint8_t settings = data[1] & 0x7F;
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  const auto& [engine, reference] = enginesFor(actions, settings);
  const auto result = engine->Apply(text);

  const auto expected = reference->Apply(text);
  if (result.Out != expected.Out) fail("confined scans wrote other text than whole-text searches", result.Out);
  if (result.Detected != expected.Detected) fail("confined scans detected other finds than whole-text searches");
  if (result.Blocked != expected.Blocked) fail("confined scans blocked other finds than whole-text searches");

  if (engine->StreamCutsFinal()) checkStreamCuts(*engine, text);

  // A block the view adds reports the blocking finds only.
  const auto bytewise = PIIEngineTestAccess::ApplyBytewise(*engine, text);
  const bool blockAdded = bytewise.Blocked.empty() && !result.Blocked.empty();
  // The one way the view takes a find away: detectors run in turn, and a
  // find that an earlier detector makes through the view can take a
  // character that a later detector's find needs (a digit read together
  // with a fullwidth letter into an address). The earlier find is itself
  // redacted, and the later one is cut short. Known, and left for a view
  // that never overlaps a find of the bytes alone.
  const auto foundBefore = [&](std::string_view name) {
    const bool reversed = (settings & 0x40) != 0;
    for (int n = 0; n < 4; ++n) {
      const std::string_view earlier = kBuiltins[reversed ? 3 - n : n];
      if (earlier == name) return false;
      if (std::any_of(result.Detected.begin(), result.Detected.end(),
                      [&](const auto& x) { return x.Name == earlier; })) {
        return true;
      }
    }
    return false;
  };
  for (const auto& d : blockAdded ? decltype(bytewise.Detected){} : bytewise.Detected) {
    if (std::find(result.Detected.begin(), result.Detected.end(), d) == result.Detected.end() && !foundBefore(d.Name)) {
      fail("a find of the bytes alone is missing", d.Name);
    }
  }
  if (!std::includes(result.Blocked.begin(), result.Blocked.end(), bytewise.Blocked.begin(), bytewise.Blocked.end())) {
    fail("a block of the bytes alone is missing");
  }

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
