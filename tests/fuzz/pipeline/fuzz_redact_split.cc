// Fuzzes the redacting stream decoder against the PII engine itself:
// however the text is split into deltas and the stream into reads, a choice
// must reach the client as exactly the engine's output for its whole text.
// For an engine of built-in detectors (whose cuts are final) that holds for
// every text; with a custom pattern, or a mask character the patterns read,
// for every text whose finds are each at most the window long. With a blocking
// find in the text the choice must end with "content_filter", and nothing of
// the find (or after it) may reach the client.
//
// The input picks a policy, then two choices' texts from an alphabet of
// pieces that form finds of every kind (and near misses), then how each
// text is split into deltas, how the deltas of the two choices interleave,
// how the stream ends and how it is cut into reads, and which generated
// text (content, refusal, reasoning, a tool call's arguments) each choice's
// text travels in.
#include <re2/re2.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "llm/stream.h"
#include "pipeline/pii_testing.h"
#include "pipeline/redact.h"
#include "redact_fuzz_support.h"

namespace {

using gw::pipeline::NewPIIEngine;
using gw::pipeline::NewRedactingDecoder;
using gw::pipeline::PIIConfig;
using gw::pipeline::PIIEngine;
using gw::pipeline::PIIEngineTestAccess;
using gw::pipeline::PIIView;

using byteSource = gw::fuzz::ByteSource;
using passThrough = gw::fuzz::PassThrough;
using gw::fuzz::fail;

// The patterns of the built-in detectors, for the precondition only: a
// text with a match longer than the window is outside the property.
constexpr const char* kSSN = R"(\b\d{3}-\d{2}-\d{4}\b)";
constexpr const char* kCard = R"(\b\d(?:[ -]?\d){12,18}\b)";
constexpr const char* kKey = R"(\b(?:sk-[A-Za-z0-9_-]{16,}|AKIA[0-9A-Z]{16})\b)";
constexpr const char* kEmail = R"(\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}\b)";
constexpr const char* kOrder = "ORD-[0-9]{2,12}";
// The ssn pattern written as a custom detector.
constexpr const char* kCustomSSN = R"(\b\d{3}-\d{2}-\d{4}\b)";

struct policy {
  PIIConfig config;
  std::vector<const char*> patterns;  // every detector's pattern
  bool blocking = false;              // every detector blocks
};

std::vector<policy> policies() {
  auto make = [](std::vector<gw::pipeline::PIIDetector> detectors, int window, std::vector<const char*> patterns,
                 bool blocking = false, std::string mask = "#") {
    policy p;
    p.config.Detectors = std::move(detectors);
    p.config.Scope = "response";
    p.config.StreamHoldbackBytes = window;
    p.config.Mask = gw::pipeline::PIIMask{std::move(mask), 4};
    p.patterns = std::move(patterns);
    p.blocking = blocking;
    return p;
  };
  return {
      make({{"email", "", ""}}, 32, {kEmail}),
      make({{"api_key", "", ""}, {"ssn", "", ""}}, 64, {kKey, kSSN}),
      make({{"api_key", "", "mask"}, {"credit_card", "", "mask"}}, 48, {kKey, kCard}),
      make({{"order", kOrder, ""}, {"email", "", "mask"}, {"ssn", "", "off"}}, 24, {kOrder, kEmail, kSSN}),
      make({{"ssn", "", ""}, {"credit_card", "", ""}, {"api_key", "", ""}, {"email", "", ""}}, 40,
           {kSSN, kCard, kKey, kEmail}),
      make({{"email", "", "block"}, {"ssn", "", "block"}}, 32, {kEmail, kSSN}, true),
      // Final cuts do not depend on the window: a small one changes
      // nothing but the bound on what a text may hold.
      make({{"credit_card", "", "mask"}, {"email", "", ""}, {"ssn", "", "mask"}, {"api_key", "", "off"}}, 16,
           {kCard, kEmail, kSSN, kKey}),
      make({{"api_key", "", "block"}, {"credit_card", "", "block"}}, 24, {kKey, kCard}, true),
      // A mask character the patterns read as a digit makes cuts windowed.
      make({{"credit_card", "", "mask"}, {"ssn", "", ""}}, 40, {kCard, kSSN}, false, "7"),
      make({{"ssn", kCustomSSN, ""}, {"email", "", ""}}, 32, {kCustomSSN, kEmail}),
  };
}

// Engines are immutable; one per policy serves every input.
const std::vector<std::pair<policy, std::shared_ptr<const PIIEngine>>>& engines() {
  static const auto* built = [] {
    auto* out = new std::vector<std::pair<policy, std::shared_ptr<const PIIEngine>>>();
    for (policy& p : policies()) {
      auto engine = NewPIIEngine(p.config);
      if (!engine.ok() || *engine == nullptr) fail("engine", engine.ok() ? "" : engine.error().message());
      out->emplace_back(std::move(p), *engine);
    }
    return out;
  }();
  return *built;
}

// Pieces the texts are made of: parts of addresses, keys, card and social
// security numbers, separators that end or extend them, and multi-byte
// characters.
constexpr std::string_view kPieces[] = {"john", "@", "mail", ".", "example", "com", "io", "sk-", "abcdefgh", "01234567",
                                        "AKIA", "IOSFODNN7EXAMPLE", "4111", " ", "1111", "123", "-", "45", "6789",
                                        "ORD-", "12", "0", "x", "_", ",", "\n", "é", "€", "\xF0\x9F\x99\x82",
                                        "the answer is ", "Q3", "+",
                                        // Near misses that a cut must not
                                        // split: an address cut at its "@",
                                        // a card cut inside a group, a key
                                        // prefix cut after "s" or "sk".
                                        "s", "k", "sk", "k-", "A", "KIA", "AKI", "41", "11 ", " 11", "-45-", "67",
                                        "jo@", "@ex", "ample.c", "om ", "%", "__",
                                        // Unicode spellings the engine reads
                                        // as ASCII or passes over.
                                        "\u00A0", "\u2011", "\u200B", "\u0301", "４１", "١٢", "＠", "．", "ｓｋ", "ｘ"};

std::string textFrom(byteSource& src) {
  std::string text;
  for (int n = src.next() % 48; n > 0; --n) text += kPieces[src.next() % (sizeof(kPieces) / sizeof(kPieces[0]))];
  return text;
}

bool isCharacterStart(std::string_view text, size_t i) {
  return i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
}

// The text cut into deltas of the sizes the input picks, never inside a
// UTF-8 character.
std::vector<std::string> deltasOf(std::string_view text, byteSource& src) {
  std::vector<std::string> out;
  const uint8_t shape = src.next();
  size_t pos = 0;
  while (pos < text.size()) {
    size_t n = 1;
    switch (shape % 4) {
      case 0:
        n = 1;
        break;
      case 1:
        n = 3 + out.size() % 3;
        break;
      case 2:
        n = 1 + src.next() % 29;
        break;
      default:
        n = text.size();
        break;
    }
    size_t end = std::min(text.size(), pos + n);
    while (!isCharacterStart(text, end)) ++end;
    out.emplace_back(text.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

// The generated texts a choice's text may travel in: a delta member, or
// the arguments of a tool call (by index).
struct textField {
  const char* member;  // nullptr for tool-call arguments
  int call;
};
constexpr textField kFields[] = {{"content", 0},   {"refusal", 0}, {"reasoning_content", 0},
                                 {"reasoning", 0}, {nullptr, 0},   {nullptr, 2}};

std::string event(int index, const textField& field, std::string_view text, bool finish) {
  gw::json::Object delta;
  if (field.member != nullptr) {
    delta[field.member] = gw::json::Value(text);
  } else {
    gw::json::Object function{{"arguments", gw::json::Value(text)}};
    gw::json::Object call{{"index", gw::json::Value(field.call)}, {"function", gw::json::Value(std::move(function))}};
    delta["tool_calls"] = gw::json::Value(gw::json::Array{gw::json::Value(std::move(call))});
  }
  gw::json::Object choice{{"index", gw::json::Value(index)}, {"delta", gw::json::Value(std::move(delta))}};
  if (finish) choice["finish_reason"] = gw::json::Value("stop");
  gw::json::Object chunk{{"id", gw::json::Value("c")},
                         {"model", gw::json::Value("m")},
                         {"choices", gw::json::Value(gw::json::Array{gw::json::Value(std::move(choice))})}};
  auto written = gw::json::WriteValue(gw::json::Value(std::move(chunk)));
  if (!written.ok()) fail("writing the input");
  return gw::llm::EncodeSSEData(*written);
}

struct received {
  std::string text;
  bool filtered = false;
};

std::map<int, received> parseOutput(std::string_view out) {
  std::map<int, received> choices;
  std::string_view rest = out;
  while (!rest.empty()) {
    const gw::llm::SSESplit split = gw::llm::SplitSSEFrame(rest);
    if (!split.Ok) fail("output ends inside an event", rest);
    rest = split.Rest;
    if (split.Frame == gw::llm::kSSEDoneFrame) continue;
    if (!split.Frame.starts_with(gw::llm::kSSEDataPrefix)) fail("event without data prefix", split.Frame);
    auto parsed = gw::json::Parse(split.Frame.substr(gw::llm::kSSEDataPrefix.size()));
    const gw::json::Object* chunk = parsed.ok() ? parsed->if_object() : nullptr;
    if (chunk == nullptr || !chunk->contains("choices")) fail("not a chunk", split.Frame);
    for (const gw::json::Value& v : *chunk->at("choices").if_array()) {
      const gw::json::Object& choice = *v.if_object();
      received& r = choices[static_cast<int>(*choice.at("index").if_number())];
      if (r.filtered) fail("a blocked choice went on", split.Frame);
      const gw::json::Object* delta = choice.at("delta").if_object();
      // Each choice's text travels in one field; whichever it is, its
      // pieces are joined.
      for (const auto& [name, value] : delta != nullptr ? *delta : gw::json::Object{}) {
        if (const std::string* text = value.if_string(); text != nullptr) r.text += *text;
        if (name != "tool_calls" || value.if_array() == nullptr) continue;
        for (const gw::json::Value& call : *value.if_array()) {
          const gw::json::Object* fn = call.if_object() != nullptr && call.if_object()->contains("function")
                                           ? call.if_object()->at("function").if_object()
                                           : nullptr;
          if (fn != nullptr && fn->contains("arguments")) r.text += *fn->at("arguments").if_string();
        }
      }
      if (choice.contains("finish_reason") && choice.at("finish_reason").if_string() != nullptr &&
          *choice.at("finish_reason").if_string() == "content_filter") {
        r.filtered = true;
      }
    }
  }
  return choices;
}

// Calls `f(begin, end)` for a match of any pattern at every position of
// `text`, not only along the engine's left-to-right walk: a bound for what
// any scan of the text can find. With `valid`, card numbers that fail
// their checksum are left out, as the engine leaves them out of its finds.
template <typename F>
void everyMatch(std::string_view text, const std::vector<const char*>& patterns, bool valid, F&& f) {
  static std::map<const char*, std::unique_ptr<RE2>> compiled;
  for (const char* pattern : patterns) {
    auto& re = compiled[pattern];
    if (re == nullptr) re = std::make_unique<RE2>(pattern);
    const re2::StringPiece input(text.data(), text.size());
    re2::StringPiece match;
    for (size_t pos = 0; pos <= text.size(); ++pos) {
      if (!re->Match(input, pos, text.size(), RE2::UNANCHORED, &match, 1)) break;
      const size_t begin = static_cast<size_t>(match.data() - text.data());
      if (!valid || pattern != kCard || gw::pipeline::LuhnValid(std::string_view(match.data(), match.size()))) {
        f(begin, begin + match.size());
      }
      pos = begin;
    }
  }
}

// The longest match any pattern has in `text` or in the engine's views of
// it (mapped back to the bytes of `text`), and where the first of them
// starts (npos when none). With `exact`, each pattern reads only the view
// its detector reads (Unicode spaces as '-' for the ssn patterns only), and
// card numbers must pass their checksum: the finds a blocking detector can
// make, rather than a bound for them.
std::pair<size_t, size_t> matchesIn(std::string_view text, const std::vector<const char*>& patterns,
                                    bool exact = false) {
  size_t longest = 0;
  size_t first = std::string_view::npos;
  const auto note = [&](size_t begin, size_t end) {
    longest = std::max(longest, end - begin);
    first = std::min(first, begin);
  };
  everyMatch(text, patterns, exact, note);
  for (const char spaceAs : {' ', '-'}) {
    const PIIView view = PIIEngineTestAccess::View(text, spaceAs);
    if (view.SameAsOriginal) break;
    std::vector<const char*> reading;
    for (const char* pattern : patterns) {
      const bool readsHyphens = pattern == kSSN || pattern == kCustomSSN;
      if (!exact || readsHyphens == (spaceAs == '-')) reading.push_back(pattern);
    }
    everyMatch(view.Text, reading, exact, [&](size_t begin, size_t end) {
      const auto [b, e] = PIIEngineTestAccess::OriginalSpan(view, text, begin, end);
      note(b, e);
    });
  }
  return {longest, first};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  byteSource src(data, size);
  const auto& all = engines();
  const auto& [pol, engine] = all[src.next() % all.size()];
  const size_t window = static_cast<size_t>(engine->HoldbackBytes());

  const std::string texts[2] = {textFrom(src), textFrom(src)};
  for (const std::string& text : texts) {
    // A text past the hold's bound may be cut where it must not; no text
    // made of the pieces comes near it.
    if (text.size() > 64 * window) fail("text longer than the hold's bound", text);
    if (!engine->StreamCutsFinal() && matchesIn(text, pol.patterns).first > window) return 0;  // outside the property
  }
  std::vector<std::string> deltas[2] = {deltasOf(texts[0], src), deltasOf(texts[1], src)};
  const textField fields[2] = {kFields[src.next() % std::size(kFields)], kFields[src.next() % std::size(kFields)]};

  // Interleave the two choices' deltas; a choice may end with a finish on
  // its last delta or in a chunk of its own, or not at all.
  const uint8_t endings = src.next();
  std::string stream;
  size_t next[2] = {0, 0};
  while (next[0] < deltas[0].size() || next[1] < deltas[1].size()) {
    int c = src.next() % 2;
    if (next[c] >= deltas[c].size()) c = 1 - c;
    const bool last = next[c] + 1 == deltas[c].size();
    stream += event(c, fields[c], deltas[c][next[c]++], last && (endings >> c) % 3 == 0);
  }
  for (int c = 0; c < 2; ++c) {
    if ((endings >> c) % 3 == 1) stream += event(c, fields[c], "", true);
  }
  if ((endings >> 4) % 2 == 0) stream += gw::llm::kSSEDone;

  auto decoder = NewRedactingDecoder(std::make_unique<passThrough>(), engine);
  std::string out;
  for (std::string_view rest = stream; !rest.empty();) {
    const size_t n = std::min(rest.size(), static_cast<size_t>(1 + src.next() % 200));
    out += decoder->Decode(rest.substr(0, n)).Output;
    rest.remove_prefix(n);
  }
  out += decoder->Flush().Output;
  const auto got = parseOutput(out);

  for (int c = 0; c < 2; ++c) {
    const auto it = got.find(c);
    const received r = it == got.end() ? received{} : it->second;
    const gw::pipeline::PIIResult want = engine->Apply(texts[c]);
    if (!pol.blocking) {
      if (r.filtered) fail("blocked without a blocking detector", texts[c]);
      if (r.text != want.Out) {
        fail("client text differs from the engine's", texts[c] + "\n got: " + r.text + "\nwant: " + want.Out);
      }
      continue;
    }
    // Blocking detectors only: what leaves is plain text, and never reaches
    // the first find.
    const size_t first = matchesIn(texts[c], pol.patterns, true).second;
    if (!want.Blocked.empty() && !r.filtered) fail("a blocking find did not block", texts[c]);
    if (!std::string_view(texts[c]).substr(0, first).starts_with(r.text)) {
      fail("text of or after a blocking find reached the client", texts[c] + "\n got: " + r.text);
    }
    if (!r.filtered && r.text != texts[c]) fail("an unblocked choice lost text", texts[c] + "\n got: " + r.text);
  }
  return 0;
}
