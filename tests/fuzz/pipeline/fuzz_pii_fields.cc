// Fuzzes the scan of every text of a body: the input builds a random
// canonical request or whole answer (messages or choices with random text
// members, content parts, tool calls whose arguments are JSON text, unknown
// members nested at random) and plants values from a short list, in
// spellings from a short table (JSON escapes, fullwidth forms, invisible
// and no-break joints), into random text fields. Whatever the
// shape, no planted value survives the scan in any spelling: blocking
// refuses the request (or withholds the answer's texts), redacting leaves
// none of them in the body, decoded, or in the JSON texts inside it. A body
// with nothing planted comes back unchanged, and every output is JSON.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json/reader.h"
#include "json/rewrite.h"
#include "pipeline/pii.h"
#include "pipeline/textscan.h"

namespace {

using gw::pipeline::PIIEngine;

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz_pii_fields: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// The values planted; each is found by a built-in detector wherever it
// stands between spaces.
constexpr std::string_view kPlanted[] = {
    "ann@example.com", "sk-abcdefghijklmnop1234", "AKIAABCDEFGHIJKLMNOP", "4111 1111 1111 1111", "5500-0000-0000-0004",
};

// How a text is spelled inside a JSON string literal: as is, with JSON
// escapes, or in Unicode spellings the engine reads as the ASCII value.
enum class spelling {
  kAsIs,
  kEscapedSeparators,
  kEscapedLetters,
  kAllEscaped,
  kFullwidth,      // U+FF01..U+FF5E for '!'..'~'
  kZeroWidth,      // U+200B after every other character
  kNoBreakJoints,  // U+00A0 for spaces, U+2011 for hyphens
};
constexpr int kSpellings = 7;

void appendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The Unicode spellings above read back as ASCII, so a value that survives
// in one of them is found by a plain search.
std::string folded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xA0) {
      out.push_back(' ');
      i += 2;
      continue;
    }
    if (b == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
      const auto c = static_cast<unsigned char>(text[i + 2]);
      if (c == 0x8B || c == 0x91) {  // U+200B, U+2011
        if (c == 0x91) out.push_back('-');
        i += 3;
        continue;
      }
    }
    if (b == 0xEF && i + 2 < text.size()) {
      const char32_t cp = ((b & 0x0F) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3F) << 6) |
                          (static_cast<unsigned char>(text[i + 2]) & 0x3F);
      if (cp >= 0xFF01 && cp <= 0xFF5E) {
        out.push_back(static_cast<char>('!' + (cp - 0xFF01)));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

void appendEscaped(std::string& out, char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u00";
  out.push_back(kHex[(static_cast<unsigned char>(c) >> 4) & 0xF]);
  out.push_back(kHex[static_cast<unsigned char>(c) & 0xF]);
}

// `text` as the inside of a JSON string literal, spelled as asked.
std::string spell(std::string_view text, spelling how) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (how == spelling::kFullwidth && c > ' ' && c <= '~') {
      appendUTF8(out, 0xFF01 + (c - '!'));
      continue;
    }
    if (how == spelling::kNoBreakJoints && (c == ' ' || c == '-')) {
      appendUTF8(out, c == ' ' ? 0x00A0 : 0x2011);
      continue;
    }
    if (how == spelling::kZeroWidth && i % 2 == 1) appendUTF8(out, 0x200B);
    const bool separator = c == '@' || c == '-' || c == ' ' || c == '.';
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (how == spelling::kAllEscaped || (how == spelling::kEscapedSeparators && separator) ||
        (how == spelling::kEscapedLetters && letter)) {
      appendEscaped(out, c);
    } else if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A JSON string literal's inside written once more as a string's inside.
std::string reencode(std::string_view inside) {
  std::string out;
  for (char c : inside) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Reads the fuzzer's bytes as choices; zeros once they run out.
class source {
 public:
  source(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  int Below(int n) { return Byte() % n; }
  bool Flip() { return (Byte() & 1) != 0; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

constexpr std::string_view kWords[] = {"hello", "the", "mail", "card", "key", "to", "café", "<b>", "note"};

// Builds bodies and counts what it planted.
class builder {
 public:
  explicit builder(source& in) : in_(in) {}

  int planted = 0;

  // The inside of a string literal: words, and sometimes a planted value
  // between spaces. `depth` 2 writes it for a string inside JSON text.
  std::string Text(int depth = 1) {
    std::string text;
    const int words = in_.Below(4);
    for (int i = 0; i < words; ++i) text += std::string(kWords[in_.Below(9)]) + " ";
    if (in_.Below(3) == 0) {
      ++planted;
      text += spell(kPlanted[in_.Below(5)], static_cast<spelling>(in_.Below(kSpellings)));
      text += " ";
    }
    text += "end";
    return depth == 2 ? reencode(text) : text;
  }

  // Tool-call arguments: JSON text in a string, with a planted number now
  // and then.
  std::string Arguments() {
    std::string inner = "{\"" + Text() + "\":\"" + Text() + "\"";
    if (in_.Below(4) == 0) {
      ++planted;
      inner += ",\"n\":4111111111111111";
    }
    inner += ",\"m\":[\"" + Text() + "\",1.5,null]}";
    return reencode(inner);
  }

  // An unknown member's value: nested at random.
  std::string Unknown(int depth) {
    switch (depth > 3 ? 0 : in_.Below(4)) {
      case 0:
        return "\"" + Text() + "\"";
      case 1:
        return "[" + Unknown(depth + 1) + "," + Unknown(depth + 1) + "]";
      case 2:
        return "{\"" + Text() + "\":" + Unknown(depth + 1) + "}";
      default:
        return in_.Flip() ? "null" : "-0.5e3";
    }
  }

  std::string Content() {
    switch (in_.Below(3)) {
      case 0:
        return "null";
      case 1:
        return "\"" + Text() + "\"";
      default:
        return R"([{"type":"text","text":")" + Text() + R"("},{"type":"image_url","image_url":{"url":"x"}}])";
    }
  }

  std::string ToolCalls() {
    return R"([{"id":"call_1","type":"function","function":{"name":"f","arguments":")" + Arguments() + R"("}}])";
  }

  // The members of one message (request) or response message (answer).
  std::string Message() {
    std::string m = R"({"role":"assistant")";
    const int members = in_.Below(6);
    for (int i = 0; i < members; ++i) {
      switch (in_.Below(7)) {
        case 0:
          m += ",\"content\":" + Content();
          break;
        case 1:
          m += ",\"name\":\"" + Text() + "\"";
          break;
        case 2:
          m += ",\"refusal\":\"" + Text() + "\"";
          break;
        case 3:
          m += ",\"tool_calls\":" + ToolCalls();
          break;
        case 4:
          m += ",\"reasoning_content\":\"" + Text() + "\"";
          break;
        case 5:
          m += ",\"Content\":\"" + Text() + "\"";
          break;
        default:
          m += ",\"x_" + std::to_string(i) + "\":" + Unknown(0);
          break;
      }
    }
    return m + "}";
  }

  std::string Request() {
    std::string body = R"({"model":"m","messages":[)";
    const int messages = in_.Below(4);
    for (int i = 0; i < messages; ++i) body += (i > 0 ? "," : "") + Message();
    body += "]";
    if (in_.Flip()) body += ",\"user\":\"" + Text() + "\"";
    if (in_.Flip()) {
      body += R"(,"tools":[{"type":"function","function":{"name":"f","description":")" + Text() +
              R"(","parameters":{"type":"object","properties":{")" + Text() + R"(":{"type":"string","description":")" +
              Text() + R"("}}}}}])";
    }
    if (in_.Flip()) body += ",\"metadata\":" + Unknown(0);
    return body + "}";
  }

  std::string Answer() {
    std::string body = R"({"id":"r","object":"chat.completion","created":1.5,"model":"m","choices":[)";
    const int choices = in_.Below(3);
    for (int i = 0; i < choices; ++i) {
      body += (i > 0 ? "," : "") + std::string(R"({"index":)") + std::to_string(i) + ",\"message\":" + Message() +
              R"(,"logprobs":{"content":[]},"finish_reason":"stop"})";
    }
    body += "]";
    if (in_.Flip()) body += ",\"x_top\":" + Unknown(0);
    if (in_.Flip()) body += ",\"error\":{\"message\":\"" + Text() + "\",\"type\":\"t\"}";
    return body + "}";
  }

 private:
  source& in_;
};

// Every text of a document, decoded, JSON texts inside it opened too.
class collector final : public gw::json::RewriteVisitor {
 public:
  std::string texts;

  std::optional<std::string> String(const gw::json::Path&, std::string_view text) override {
    add(text);
    return std::nullopt;
  }
  std::optional<std::string> Name(const gw::json::Path&, std::string_view name) override {
    add(name);
    return std::nullopt;
  }
  std::optional<std::string> Number(const gw::json::Path&, std::string_view literal) override {
    add(literal);
    return std::nullopt;
  }

 private:
  void add(std::string_view text) {
    texts.append(text);
    texts.push_back('\n');
    if (!text.empty() && (text.front() == '{' || text.front() == '[')) {
      collector inner;
      if (gw::json::Rewrite(text, inner).ok()) texts += inner.texts;
    }
  }
};

void checkNoneSurvives(std::string_view body) {
  if (!gw::json::Valid(body)) fail("output is not JSON", body);
  collector all;
  if (!gw::json::Rewrite(body, all).ok()) fail("output cannot be walked", body);
  const std::string texts = folded(all.texts);
  for (std::string_view value : kPlanted) {
    if (body.find(value) != std::string_view::npos) fail("planted value left in the body", body);
    if (texts.find(value) != std::string::npos) fail("planted value left in a text", body);
  }
  if (texts.find("4111111111111111") != std::string::npos) fail("planted number left", body);
}

std::shared_ptr<const PIIEngine> engineFor(int action) {
  static std::shared_ptr<const PIIEngine> engines[3];
  static constexpr const char* kActions[] = {"placeholder", "mask", "block"};
  if (engines[action] == nullptr) {
    gw::pipeline::PIIConfig config;
    config.Scope = "both";
    for (const char* name : {"ssn", "credit_card", "api_key", "email"}) {
      config.Detectors.push_back({name, "", kActions[action]});
    }
    auto built = gw::pipeline::NewPIIEngine(config);
    if (!built.ok() || *built == nullptr) fail("engine");
    engines[action] = *built;
  }
  return engines[action];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  source in(data, size);
  const int action = in.Below(3);
  const bool answer = in.Flip();
  builder build(in);
  const std::string body = answer ? build.Answer() : build.Request();
  if (!gw::json::Valid(body)) fail("built body is not JSON", body);
  const PIIEngine& engine = *engineFor(action);

  auto scanned = answer ? gw::pipeline::scanAnswerTexts(body, engine) : gw::pipeline::scanRequestTexts(body, engine);
  if (!scanned.ok()) fail("scan failed", body);
  if (build.planted == 0) {
    if (scanned->Out.has_value() || !scanned->Detected.empty()) fail("a body without a planted value changed", body);
    return 0;
  }
  if (action == 2) {
    if (scanned->Blocked.empty()) fail("planted value not blocked", body);
    if (!answer) {
      if (scanned->Out.has_value()) fail("a blocked request has a body", body);
      return 0;
    }
  }
  if (!scanned->Out.has_value()) fail("planted value left as sent", body);
  checkNoneSurvives(*scanned->Out);
  return 0;
}
