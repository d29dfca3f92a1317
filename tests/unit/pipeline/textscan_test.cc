// Every text of a request, a whole answer and an error answer is scanned:
// a value planted in any field, in any spelling, never passes, the rest of
// the body stays byte for byte, and each find is counted once.

#include "pipeline/textscan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "json/notes.h"
#include "llm/chat.h"
#include "pipeline/classify.h"
#include "pipeline/pipeline.h"
#include "pipeline_fixture.h"

namespace gw::pipeline {
namespace {

using testing::Engine;
using testing::RecordingPipeline;
using Counts = std::vector<std::pair<std::string, int64_t>>;

// A value a detector must find, and what each action makes of it.
struct Planted {
  const char* detector;
  std::string value;
  std::string placeholder;
};

// Each value holds a character the "JSON escapes" spelling rewrites ('@', '-' or ' '), so that
// spelling always differs from "as is". Every test below crosses all three values with every
// spelling and action.
const Planted kPlanted[] = {
    {"email", "ann@example.com", "[REDACTED_EMAIL]"},
    {"api_key", "sk-abcdefghijklmnop1234", "[REDACTED_API_KEY]"},
    {"credit_card", "4111 1111 1111 1111", "[REDACTED_CREDIT_CARD]"},
};

// How the value is spelled inside a JSON string literal. `depth` is how
// many JSON string encodings the literal sits in (2 inside tool-call
// arguments, which are JSON text in a JSON string).
struct Spelling {
  // Shown in every SCOPED_TRACE and failure message, so a failing combination can be told apart
  // from the other spellings.
  const char* name;
  std::string (*spell)(const std::string& value, int depth);
  // Non-ASCII spellings reach the engine as spelled; the others are plain
  // ASCII once decoded.
  bool unicode = false;
};

// Encodes one code point as UTF-8 in one to three bytes. The callers here pass only code points
// below U+10000, so no four-byte form is needed. For example, 0x200B gives E2 80 8B and 0xA0 gives
// C2 A0.
std::string utf8Of(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return out;
}

// At depth 1 this gives the escape prefix with one backslash. Each further depth adds one
// backslash, so that after the outer JSON string is decoded, a single backslash escape is left for
// the inner JSON text to decode. For example, depth 2 gives two backslashes before "u00".
std::string escapeSequence(int depth) { return std::string(static_cast<size_t>(depth - 1), '\\') + "\\u00"; }

const Spelling kSpellings[] = {
    {"as is", [](const std::string& value, int) { return value; }},
    {"JSON escapes",
     [](const std::string& value, int depth) {
       std::string out;
       for (char c : value) {
         if (c == '@') {
           out += escapeSequence(depth) + "40";
         } else if (c == '-') {
           out += escapeSequence(depth) + "2d";
         } else if (c == ' ') {
           out += escapeSequence(depth) + "20";
         } else {
           out.push_back(c);
         }
       }
       return out;
     }},
    // Spellings the engine reads through its normalised view.
    {"fullwidth forms",
     [](const std::string& value, int) {
       std::string out;
       // The space is not above ' ', so it stays ASCII; every other printable character moves to
       // its fullwidth form. For example, 'a' (0x61) becomes U+FF01 + 0x40 = U+FF41.
       for (char c : value) {
         // U+FF01..U+FF5E are the fullwidth forms of '!'..'~'.
         out += c > ' ' && c <= '~' ? utf8Of(0xFF01 + (c - '!')) : std::string(1, c);
       }
       return out;
     },
     true},
    {"zero-width spaces",
     [](const std::string& value, int) {
       std::string out;
       for (size_t i = 0; i < value.size(); ++i) {
         out.push_back(value[i]);
         // A zero-width space follows characters 0, 3, 6 and so on, but never the last one. So
         // "abcd" becomes 'a', U+200B, "bcd".
         if (i % 3 == 0 && i + 1 < value.size()) out += utf8Of(0x200B);
       }
       return out;
     },
     true},
    {"no-break spaces and hyphens",
     [](const std::string& value, int) {
       std::string out;
       // The email value holds no space or hyphen, so for it this spelling is the same as "as is".
       for (char c : value) out += c == ' ' ? utf8Of(0x00A0) : c == '-' ? utf8Of(0x2011) : std::string(1, c);
       return out;
     },
     true},
};

std::string masked(const std::string& value) {
  std::string out = value;
  for (char& c : out) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) c = '*';
  }
  return out;
}

// Only the first occurrence is replaced. A missing marker is recorded as a test failure, and the
// text then comes back unchanged.
std::string replaced(std::string text, std::string_view marker, std::string_view with) {
  const size_t at = text.find(marker);
  EXPECT_NE(at, std::string::npos) << text;
  if (at != std::string::npos) text.replace(at, marker.size(), with);
  return text;
}

// The template with the whole string literal that holds `marker` replaced
// by the withheld notice.
std::string withheldText(std::string text, std::string_view marker) {
  const size_t at = text.find(marker);
  // Takes the nearest quote before the marker and the first quote after it, so the literal must
  // hold the marker and no quote of its own. For example, "bad @@" as a whole, quotes included,
  // becomes the quoted withheld notice.
  const size_t open = text.rfind('"', at);
  const size_t close = text.find('"', at);
  return text.replace(open, close - open + 1, std::string("\"") + std::string(kWithheldContent) + "\"");
}

struct Action {
  const char* name;
  // Both the placeholder and mask actions are counted under "redact", which is why the expected
  // counts use this label and not the name.
  const char* label;  // as counted
};
const Action kActions[] = {{"placeholder", "redact"}, {"mask", "redact"}, {"block", "block"}};

// A spelled value masked: one mask character for each character that
// reads as an ASCII letter or digit (ASCII or fullwidth), every other
// character kept as spelled.
std::string maskedAsSpelled(const std::string& spelled) {
  std::string out;
  for (size_t i = 0; i < spelled.size();) {
    const auto b = static_cast<unsigned char>(spelled[i]);
    // The byte length comes from the lead byte alone: below 0x80 one byte, below 0xE0 two, below
    // 0xF0 three, otherwise four. Stepping by that length keeps the index on character starts.
    const size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    const std::string ch = spelled.substr(i, len);
    i += len;
    char32_t c = b;
    // Only three-byte characters are decoded. The fullwidth ranges are three bytes long, and for
    // one-byte characters the lead byte is already the code point.
    if (len == 3) {
      c = ((b & 0x0F) << 12) | ((static_cast<unsigned char>(ch[1]) & 0x3F) << 6) |
          (static_cast<unsigned char>(ch[2]) & 0x3F);
    }
    // Fullwidth digits, upper-case and lower-case letters count as alphanumeric. U+FF20 (fullwidth
    // '@') lies between the ranges, so it is kept as spelled, like zero-width and no-break
    // characters.
    const bool fullwidthAlnum =
        (c >= 0xFF10 && c <= 0xFF19) || (c >= 0xFF21 && c <= 0xFF3A) || (c >= 0xFF41 && c <= 0xFF5A);
    // For example, fullwidth "ann" followed by a zero-width space gives "***" and the zero-width
    // space kept.
    out += fullwidthAlnum ? "*" : len == 1 ? masked(ch) : ch;
  }
  return out;
}

// What an action makes of the planted value in a spelling.
std::string replacement(const Action& action, const Planted& planted, const Spelling& spelling) {
  // Every action but mask gives the placeholder. Block cases never compare against this value.
  if (std::string(action.name) != "mask") return planted.placeholder;
  // Unicode spellings ignore depth, so depth 1 stands for every field. For the ASCII spellings the
  // mask is taken from the plain value, so the expected output does not keep the JSON escapes
  // inside the rewritten literal.
  return spelling.unicode ? maskedAsSpelled(spelling.spell(planted.value, 1)) : masked(planted.value);
}

// The planted value in no spelling, so none passes.
void expectAbsent(const std::string& body, const Planted& planted) {
  // Both depths are tried for every spelling, so an escaped value left inside tool-call arguments
  // is caught as well as one in a plain string.
  for (const Spelling& spelling : kSpellings) {
    for (int depth : {1, 2}) {
      EXPECT_EQ(body.find(spelling.spell(planted.value, depth)), std::string::npos) << spelling.name << " in " << body;
    }
  }
}

// ---------------------------------------------------------------------------
// Requests

TEST(RequestTextsTest, NoPlantedValueReachesTheProvider) {
  struct Field {
    const char* name;
    std::string body;  // "@@" marks the planted value
    // 2 only for the tool-call arguments field; all the others sit in one JSON string.
    int depth;
  };
  const Field fields[] = {
      {"message content", R"({"model":"m","messages":[{"role":"user","content":"hi @@ there"}]})", 1},
      {"a text part", R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"@@"}]}]})", 1},
      {"a message name", R"({"model":"m","messages":[{"role":"user","name":"@@","content":"hi"}]})", 1},
      {"tool-call arguments",
       R"({"model":"m","messages":[{"role":"assistant","content":null,"tool_calls":[{"id":"call_1",)"
       R"("type":"function","function":{"name":"send","arguments":"{\"to\":\"@@\",\"n\":2}"}}]}]})",
       2},
      {"a tool result", R"({"model":"m","messages":[{"role":"tool","tool_call_id":"call_1","content":"sent to @@"}]})",
       1},
      {"a refusal", R"({"model":"m","messages":[{"role":"assistant","refusal":"not for @@"}]})", 1},
      {"the user", R"({"model":"m","user":"@@","messages":[]})", 1},
      {"a tool description",
       R"({"model":"m","tools":[{"type":"function","function":{"name":"send","description":"mail @@"}}]})", 1},
      {"a parameter description",
       R"({"model":"m","tools":[{"type":"function","function":{"name":"send","parameters":{"type":"object",)"
       R"("properties":{"to":{"type":"string","description":"like @@"}}}}}]})",
       1},
      {"a member the gateway does not know", R"({"model":"m","metadata":{"note":"@@"}})", 1},
      {"a member name", R"({"model":"m","metadata":{"@@":"x"}})", 1},
  };
  // The loops cover 11 fields × 3 values × 5 spellings × 3 actions, that is 495 scans, each with a
  // fresh engine.
  for (const Field& field : fields) {
    for (const Planted& planted : kPlanted) {
      for (const Spelling& spelling : kSpellings) {
        for (const Action& action : kActions) {
          SCOPED_TRACE(std::string(field.name) + " / " + planted.detector + " / " + spelling.name + " / " +
                       action.name);
          // One detector with the action under test, scoped to requests.
          const auto engine = Engine({{planted.detector, action.name}}, "request");
          const std::string body = replaced(field.body, "@@", spelling.spell(planted.value, field.depth));
          Result<TextScan> got = scanRequestTexts(body, *engine);
          ASSERT_TRUE(got.ok()) << got.error().message();
          // The value is planted once, so exactly one detection with the configured action name is
          // expected.
          EXPECT_EQ(got->Detected, (std::vector<Detection>{{planted.detector, action.name}}));
          // A block leaves no output body; the detector is named in Blocked instead.
          if (std::string(action.name) == "block") {
            EXPECT_EQ(got->Blocked, std::vector<std::string>{planted.detector});
            EXPECT_FALSE(got->Out.has_value());
            continue;
          }
          EXPECT_TRUE(got->Blocked.empty());
          ASSERT_TRUE(got->Out.has_value());
          // Apart from the planted value, the output must equal the template, so every byte
          // outside the rewritten literal stays as sent.
          EXPECT_EQ(*got->Out, replaced(field.body, "@@", replacement(action, planted, spelling)));
        }
      }
    }
  }
}

TEST(RequestTextsTest, VocabularyStaysAsSent) {
  // A custom detector that matches everything these members hold: the
  // members a redaction would break are left alone, the texts are not.
  PIIConfig config;
  config.Scope = "request";
  // The regular expression matches every vocabulary value in the body below, so any member left
  // unredacted shows that the scan skips it and not that nothing matched.
  config.Detectors.push_back(PIIDetector{"word", R"(\b(?:m1|user|tool|function|call_1|send|auto|text|x)\b)", ""});
  auto engine = NewPIIEngine(config);
  ASSERT_TRUE(engine.ok());
  const std::string body =
      R"({"model":"m1","tool_choice":{"type":"function","function":{"name":"send"}},)"
      R"("response_format":{"type":"text"},"messages":[{"role":"user","content":[{"type":"text","text":"x"}]},)"
      R"({"role":"assistant","tool_calls":[{"id":"call_1","type":"function","function":{"name":"send","arguments":"{}"}}]},)"
      R"({"role":"tool","tool_call_id":"call_1","content":"x"}],)"
      R"("tools":[{"type":"function","function":{"name":"send","description":"x"}}]})";
  Result<TextScan> got = scanRequestTexts(body, **engine);
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_TRUE(got->Out.has_value());
  // Only the three "x" texts change (a text part, a tool result and a tool description). Model,
  // role, type, ids, names, tool_choice and the "{}" arguments keep their values even though the
  // detector matches them.
  EXPECT_EQ(
      *got->Out,
      R"({"model":"m1","tool_choice":{"type":"function","function":{"name":"send"}},)"
      R"("response_format":{"type":"text"},"messages":[{"role":"user","content":[{"type":"text","text":"[REDACTED_WORD]"}]},)"
      R"({"role":"assistant","tool_calls":[{"id":"call_1","type":"function","function":{"name":"send","arguments":"{}"}}]},)"
      R"({"role":"tool","tool_call_id":"call_1","content":"[REDACTED_WORD]"}],)"
      R"("tools":[{"type":"function","function":{"name":"send","description":"[REDACTED_WORD]"}}]})");
}

TEST(RequestTextsTest, ArgumentsStayAValidJSONString) {
  // A card number as a JSON number inside the arguments is found too; the
  // arguments text stays JSON, with the number turned into a string.
  const auto engine = Engine({{"credit_card", "placeholder"}});
  // The card is a bare JSON number inside the arguments text; cvc is a number that no detector
  // matches.
  const std::string body = R"({"model":"m","messages":[{"role":"assistant","tool_calls":[{"id":"c","type":"function",)"
                           R"("function":{"name":"pay","arguments":"{\"card\":4111111111111111,\"cvc\":123}"}}]}]})";
  Result<TextScan> got = scanRequestTexts(body, *engine);
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_TRUE(got->Out.has_value());
  // The output is decoded so that the arguments are checked as a decoded string and not as escaped
  // bytes.
  auto request = json::Decode<json::Value>(*got->Out);
  ASSERT_TRUE(request.ok());
  const std::string* arguments = (*request->if_object())
                                     .at("messages")
                                     .if_array()
                                     ->at(0)
                                     .if_object()
                                     ->at("tool_calls")
                                     .if_array()
                                     ->at(0)
                                     .if_object()
                                     ->at("function")
                                     .if_object()
                                     ->at("arguments")
                                     .if_string();
  ASSERT_NE(arguments, nullptr);
  // The card becomes a quoted placeholder, while cvc stays an unquoted number.
  EXPECT_EQ(*arguments, R"({"card":"[REDACTED_CREDIT_CARD]","cvc":123})");
}

TEST(RequestTextsTest, BothHopsSeeOnlyTheScannedText) {
  // The downstream hop redacts and counts once; the upstream hop translates
  // that body for Gemini, so the provider never reads the value.
  RecordingPipeline rec;
  const auto engine = Engine({{"email", "placeholder"}}, "request");
  // The address appears four times (user, system content, message name and user content), yet the
  // count below is 1. A find is counted once per detector, scope and action, not once per
  // occurrence.
  const std::string body =
      R"({"model":"gemini-x","user":"ann@example.com","messages":[{"role":"system","content":"for ann@example.com"},)"
      R"({"role":"user","name":"ann@example.com","content":"mail ann@example.com"}]})";
  auto prepared = rec.pipeline->PrepareRequest(telemetry::Context(), body, engine.get());
  ASSERT_TRUE(prepared.ok()) << prepared.error().message();
  EXPECT_EQ(rec.PIICounts(), (Counts{{"email/request/redact", 1}}));
  // The upstream hop takes the prepared body, not the original, so only scanned text can reach the
  // translated request.
  auto upstream = rec.pipeline->TransformRequest(telemetry::Context(), "gemini", "", prepared->Body, {});
  ASSERT_TRUE(upstream.ok()) << upstream.error().message();
  EXPECT_EQ(upstream->Body.find("ann@example.com"), std::string::npos) << upstream->Body;
  EXPECT_NE(upstream->Body.find("mail [REDACTED_EMAIL]"), std::string::npos) << upstream->Body;
  EXPECT_NE(upstream->Body.find("for [REDACTED_EMAIL]"), std::string::npos) << upstream->Body;
}

// What PrepareRequest made of a body in two reads: classification, then a
// walk of the text (or, when the walk fails, the body as one text).
struct Outcome {
  std::string error;  // empty on success
  std::string body;
  std::string model;
  // Compared with the equality below; twoReads sorts this list, so oneRead must produce the labels
  // in the same order.
  std::vector<std::string> counted;  // the finds counted, "type/scope/action", ascending

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Reference model: classification decides errors and the model. Then the text walk runs, and if
// the walk fails, the whole body is scanned as one text. A classification error returns with an
// empty body and model.
Outcome twoReads(const std::string& body, const PIIEngine& engine) {
  Outcome out;
  Result<llm::ChatRequest> request = classifyRequest(body);
  if (!request.ok()) {
    out.error = request.error().message();
    return out;
  }
  out.model = request->Model;
  out.body = body;
  std::vector<Detection> detected;
  std::vector<std::string> blocked;
  if (Result<TextScan> scan = scanRequestTexts(body, engine); scan.ok()) {
    if (scan->Out.has_value()) out.body = *scan->Out;
    detected = scan->Detected;
    blocked = scan->Blocked;
  } else {
    PIIResult whole = engine.Apply(body);
    // A whole-body scan with no find keeps the body as sent, so a clean body is never replaced by
    // the engine's output.
    if (!whole.Detected.empty()) out.body = whole.Out;
    detected = whole.Detected;
    blocked = whole.Blocked;
  }
  if (!blocked.empty()) {
    // Any block discards the body, the model and every redaction: only the block error and one
    // block label per blocked detector remain.
    out = Outcome{ErrPIIBlocked().message(), "", "", {}};
    for (const std::string& name : blocked) out.counted.push_back(name + "/request/block");
  } else {
    for (const Detection& d : detected) out.counted.push_back(d.Name + "/request/" + std::string(piiActionLabel(d)));
  }
  std::sort(out.counted.begin(), out.counted.end());
  return out;
}

// The same through the pipeline, which reads the body once.
Outcome oneRead(const std::string& body, const std::shared_ptr<const PIIEngine>& engine) {
  RecordingPipeline rec;
  Outcome out;
  Result<PreparedRequest> got = rec.pipeline->PrepareRequest(telemetry::Context(), body, engine.get());
  if (!got.ok()) {
    out.error = got.error().message();
  } else {
    out.body = got->Body;
    out.model = got->Model;
  }
  // Each label must have been counted exactly once, even for bodies that hold several finds of one
  // detector.
  for (const auto& [labels, count] : rec.PIICounts()) {
    EXPECT_EQ(count, 1) << labels;
    out.counted.push_back(labels);
  }
  return out;
}

// For example, nestedArrays(3, "x") gives "[[[x]]]".
std::string nestedArrays(int arrays, std::string_view inner) {
  return std::string(static_cast<size_t>(arrays), '[') + std::string(inner) +
         std::string(static_cast<size_t>(arrays), ']');
}

TEST(RequestTextsTest, OneReadSeesWhatTwoReadsSaw) {
  const std::string bigText(1 << 20, 'a');
  struct Case {
    const char* name;
    std::string body;
    // False where the single read cannot vouch for the text walk: too deep, bad UTF-8, unpaired
    // surrogates, control characters, or not JSON.
    bool noted;  // the single read's notes vouch for the walk
  };
  // The deep cases differ only in depth: 500 arrays plus the outer object are walked, 511 plus the
  // object are refused.
  const Case cases[] = {
      {"clean", R"({"model":"m","messages":[{"role":"user","content":"hello"}]})", true},
      {"duplicate members, both with a find",
       R"({"model":"m","messages":[{"role":"user","content":"ann@example.com","content":"bob@example.com"}]})", true},
      {"a duplicate model member", R"({"model":"ann@example.com","model":"m","messages":[]})", true},
      {"members in other case", R"({"Model":"m","MESSAGES":[{"Role":"user","Content":"ann@example.com"}]})", true},
      {"escapes that decode to a card number",
       R"({"model":"m","messages":[{"role":"user","content":"\u0034111 1111 1111 1111"}]})", true},
      {"an escaped member name of the vocabulary",
       R"({"model":"m","messages":[{"r\u006fle":"ann@example.com","content":"x"}]})", true},
      {"a find in a member name", R"({"model":"m","metadata":{"ann@example.com":1}})", true},
      {"tool-call arguments holding JSON",
       R"({"model":"m","messages":[{"role":"assistant","tool_calls":[{"id":"c","type":"function",)"
       R"("function":{"name":"f","arguments":"{\"to\":\"ann@example.com\",\"card\":4111111111111111}"}}]}]})",
       true},
      {"a huge text with a find at its end",
       R"({"model":"m","messages":[{"role":"user","content":")" + bigText + R"( ann@example.com"}]})", true},
      {"deep nesting the walk takes", R"({"model":"m","metadata":)" + nestedArrays(500, R"("ann@example.com")") + "}",
       true},
      {"nesting the walk refuses: the body is scanned as one text",
       R"({"model":"m","metadata":)" + nestedArrays(511, R"("ann@example.com")") + "}", false},
      {"invalid UTF-8 in a text",
       "{\"model\":\"m\",\"messages\":[{\"role\":\"user\",\"content\":\"\xff ann@example.com\"}]}", false},
      {"invalid UTF-8 in a member name", "{\"model\":\"m\",\"x\xfe\":\"ann@example.com\"}", false},
      {"an escaped unpaired surrogate",
       R"({"model":"m","messages":[{"role":"user","content":"\ud800ann@example.com"}]})", false},
      {"white space around the body", " \n{\"model\":\"m\",\"user\":\"ann@example.com\"}\t ", true},
      {"not JSON", R"({"model":"m","messages":[)", false},
      {"no model", R"({"messages":[{"role":"user","content":"ann@example.com"}]})", true},
      {"a model of the wrong type", R"({"model":7,"messages":[]})", false},
      {"a control character in a text", "{\"model\":\"m\",\"user\":\"a\x01 ann@example.com\"}", false},
  };
  // The second engine is built without a scope, so it relies on the fixture's default scope.
  const std::shared_ptr<const PIIEngine> engines[] = {
      testing::BuiltinEngine("request"),
      Engine({{"email", "mask"}, {"credit_card", "block"}}),
  };
  for (const Case& c : cases) {
    for (const auto& engine : engines) {
      SCOPED_TRACE(c.name);
      const Outcome two = twoReads(c.body, *engine);
      const Outcome one = oneRead(c.body, engine);
      EXPECT_EQ(one.error, two.error);
      // Comparing the first 512 bytes first keeps the failure message short for the 1 MiB body
      // before the full comparison below.
      EXPECT_EQ(one.body.substr(0, 512), two.body.substr(0, 512));
      EXPECT_TRUE(one == two);

      json::TextNotes notes;
      Result<llm::ChatRequest> request = classifyRequest(c.body, notes);
      // The notes taken while classifying must report a complete walk exactly for the cases marked
      // noted.
      EXPECT_EQ(notes.Complete, c.noted);
      if (!notes.Complete) continue;
      Result<TextScan> walked = scanRequestTexts(c.body, *engine);
      ASSERT_TRUE(walked.ok());
      // When the notes are complete, scanning from them must give the same output, detections and
      // blocks as a fresh walk.
      TextScan noted = scanNotedRequestTexts(c.body, notes, *engine);
      EXPECT_EQ(noted.Out, walked->Out);
      EXPECT_EQ(noted.Detected, walked->Detected);
      EXPECT_EQ(noted.Blocked, walked->Blocked);
    }
  }
}

// ---------------------------------------------------------------------------
// Whole answers

TEST(AnswerTextsTest, NoPlantedValueReachesTheClient) {
  // An OpenAI answer with members the canonical model does not name, a
  // `created` with a fraction and log probabilities; "@@" marks the planted
  // value, in a choice or elsewhere.
  const std::string kLogprobs = R"({"content":[{"token":"a","logprob":-0.1}]})";
  struct Field {
    const char* name;
    std::string message;  // the first choice's message
    std::string extra;    // a top-level member
    // 2 only for the tool-call arguments, which are JSON text inside a JSON string.
    int depth;
  };
  const Field fields[] = {
      {"content", R"({"role":"assistant","content":"mail @@ now","refusal":null})", "", 1},
      {"content parts", R"({"role":"assistant","content":[{"type":"text","text":"@@"}]})", "", 1},
      {"a refusal", R"({"role":"assistant","content":null,"refusal":"not @@"})", "", 1},
      {"tool-call arguments",
       R"({"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function",)"
       R"("function":{"name":"send","arguments":"{\"to\":\"@@\"}"}}]})",
       "", 2},
      {"reasoning text", R"({"role":"assistant","content":"ok","reasoning_content":"the user is @@"})", "", 1},
      {"a member outside the choices", R"({"role":"assistant","content":"ok"})", R"(,"x_note":"@@")", 1},
  };
  for (const Field& field : fields) {
    // A field with no extra member plants the value in the first choice's message; otherwise it
    // goes in the top-level x_note.
    const bool inChoice = field.extra.empty();
    const std::string choice =
        R"({"index":0,"message":)" + field.message + R"(,"logprobs":)" + kLogprobs + R"(,"finish_reason":"stop"})";
    // The fractional created value, system_fingerprint, service_tier and usage must all come back
    // byte for byte.
    const std::string answer = R"({"id":"r1","object":"chat.completion","created":1.5,"model":"m","choices":[)" +
                               choice + R"(],"system_fingerprint":"fp_1","service_tier":"default")" + field.extra +
                               R"(,"usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})";
    for (const Planted& planted : kPlanted) {
      for (const Spelling& spelling : kSpellings) {
        for (const Action& action : kActions) {
          SCOPED_TRACE(std::string(field.name) + " / " + planted.detector + " / " + spelling.name + " / " +
                       action.name);
          RecordingPipeline rec;
          rec.pipeline->SetPIIEngine(Engine({{planted.detector, action.name}}, "response"));
          const std::string body = replaced(answer, "@@", spelling.spell(planted.value, field.depth));
          auto got = rec.pipeline->TransformResponse(telemetry::Context(), "openai", "m", body);
          ASSERT_TRUE(got.ok()) << got.error().message();
          expectAbsent(*got, planted);
          // Exactly one count per case, under the response scope and the action's counted label.
          EXPECT_EQ(rec.PIICounts(), (Counts{{std::string(planted.detector) + "/response/" + action.label, 1}}));
          std::string want;
          if (std::string(action.name) != "block") {
            want = replaced(answer, "@@", replacement(action, planted, spelling));
            // The log probabilities would spell the redacted text out.
            if (inChoice) want = replaced(want, kLogprobs, "null");
          } else if (inChoice) {
            // A block in a choice replaces the whole choice: index 0 is kept, the message becomes
            // the withheld notice, logprobs are dropped and finish_reason becomes content_filter.
            want = replaced(answer, choice,
                            R"({"index":0,"message":{"role":"assistant","content":")" + std::string(kWithheldContent) +
                                R"("},"finish_reason":"content_filter"})");
          } else {
            // A block outside the choices withholds only that one string literal, and the choice
            // stays as sent.
            want = withheldText(answer, "@@");
          }
          EXPECT_EQ(*got, want);
        }
      }
    }
  }
}

TEST(AnswerTextsTest, OnlyTheBlockedChoiceIsWithheld) {
  RecordingPipeline rec;
  // An SSN is redacted in choice 3, while the email in choice 4's tool-call arguments blocks.
  rec.pipeline->SetPIIEngine(Engine({{"email", "block"}, {"ssn", "placeholder"}}, "response"));
  const std::string body =
      R"({"choices":[{"index":3,"message":{"role":"assistant","content":"123-45-6789"},"finish_reason":"stop"},)"
      R"({"index":4,"message":{"role":"assistant","content":"ok","tool_calls":[{"id":"c","type":"function",)"
      R"("function":{"name":"f","arguments":"{\"a\":\"ann@example.com\"}"}}]},"finish_reason":"tool_calls","x":1}]})";
  auto got = rec.pipeline->TransformResponse(telemetry::Context(), "openai", "m", body);
  ASSERT_TRUE(got.ok());
  // Choice 4 keeps its index 4 but loses its content "ok", its tool calls and its member x; choice
  // 3 keeps everything but the redacted content.
  EXPECT_EQ(*got, R"({"choices":[{"index":3,"message":{"role":"assistant","content":"[REDACTED_SSN]"},)"
                  R"("finish_reason":"stop"},{"index":4,"message":{"role":"assistant","content":")" +
                      std::string(kWithheldContent) + R"("},"finish_reason":"content_filter"}]})");
  EXPECT_EQ(rec.PIICounts(), (Counts{{"email/response/block", 1}, {"ssn/response/redact", 1}}));
}

TEST(AnswerTextsTest, NullContentAndUnknownMembersStay) {
  RecordingPipeline rec;
  rec.pipeline->SetPIIEngine(Engine({{"email", "placeholder"}}, "response"));
  const std::string body =
      R"({"id":"r","created":1.25e9,"choices":[{"index":0,"message":{"role":"assistant","content":null,)"
      R"("refusal":"ann@example.com","annotations":[]},"logprobs":null,"finish_reason":"stop"}],"z":{"k":[1,2]}})";
  auto got = rec.pipeline->TransformResponse(telemetry::Context(), "openai", "m", body);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, replaced(body, "ann@example.com", "[REDACTED_EMAIL]"));
}

TEST(AnswerTextsTest, UnreadableAnswers) {
  // What does not translate is scanned as it is, or withheld when it
  // cannot be scanned.
  struct Case {
    const char* name;
    std::string provider;
    std::string body;
    // An empty want means the call must fail with the withheld error rather than return a body.
    std::string want;  // empty: withheld
    Counts counts;
  };
  const Case cases[] = {
      {"gemini JSON of another shape is walked",
       "gemini",
       R"({"candidates":"ann@example.com"})",
       R"({"candidates":"[REDACTED_EMAIL]"})",
       {{"email/response/redact", 1}}},
      {"gemini text", "gemini", "oops ann@example.com", "oops [REDACTED_EMAIL]", {{"email/response/redact", 1}}},
      {"openai text",
       "openai",
       "data: ann@example.com\n\n",
       "data: [REDACTED_EMAIL]\n\n",
       {{"email/response/redact", 1}}},
      {"binary", "openai", std::string("\x1f\x8b\x08\x00ann@example.com", 19), "", {}},
      {"invalid UTF-8", "gemini", "ann@example.com \xff", "", {}},
      {"a blocking find in text", "openai", "ann@example.com 123-45-6789", "", {{"ssn/response/block", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingPipeline rec;
    rec.pipeline->SetPIIEngine(Engine({{"email", "placeholder"}, {"ssn", "block"}}, "response"));
    auto got = rec.pipeline->TransformResponse(telemetry::Context(), c.provider, "m", c.body);
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_TRUE(Is(got.error(), ErrResponseWithheld()));
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
    EXPECT_EQ(rec.PIICounts(), c.counts);
    // Fixture check run after every case, whether the answer was withheld or not.
    rec.ExpectStagesBalanced();
  }
}

// ---------------------------------------------------------------------------
// Error answers

TEST(ErrorTextsTest, NoPlantedValueReachesTheClient) {
  struct Case {
    const char* name;
    std::string provider;
    int status;
    std::string body;  // as the provider sends it; "@@" marks the value
    // The "gemini" error is reshaped before scanning: status goes into type and the numeric code
    // becomes the string "400". The "openai" bodies pass unchanged.
    std::string want;  // the envelope before scanning
    int depth;
  };
  const Case cases[] = {
      {"openai 400", "openai", 400,
       R"({"error":{"message":"bad @@","type":"invalid_request_error","param":"messages","code":null}})",
       R"({"error":{"message":"bad @@","type":"invalid_request_error","param":"messages","code":null}})", 1},
      {"openai 429 with a string error", "openai", 429, R"({"error":"slow down @@"})", R"({"error":"slow down @@"})",
       1},
      {"gemini 400", "gemini", 400, R"({"error":{"code":400,"message":"@@ invalid","status":"INVALID_ARGUMENT"}})",
       R"({"error":{"message":"@@ invalid","type":"INVALID_ARGUMENT","code":"400"}})", 1},
  };
  for (const Case& c : cases) {
    for (const Planted& planted : kPlanted) {
      for (const Spelling& spelling : kSpellings) {
        for (const Action& action : kActions) {
          SCOPED_TRACE(std::string(c.name) + " / " + planted.detector + " / " + spelling.name + " / " + action.name);
          RecordingPipeline rec;
          rec.pipeline->SetPIIEngine(Engine({{planted.detector, action.name}}, "response"));
          const std::string body = replaced(c.body, "@@", spelling.spell(planted.value, c.depth));
          // Error answers go through TransformError with the provider's status; there is no
          // request context.
          auto got = rec.pipeline->TransformError(c.provider, c.status, body);
          ASSERT_TRUE(got.ok()) << got.error().message();
          expectAbsent(*got, planted);
          EXPECT_EQ(rec.PIICounts(), (Counts{{std::string(planted.detector) + "/response/" + action.label, 1}}));
          // The envelope stays as it was but for the one text.
          if (std::string(action.name) == "block") {
            // A block replaces only the string literal holding the value, so the error envelope
            // still reaches the client.
            EXPECT_EQ(*got, withheldText(c.want, "@@"));
          } else {
            EXPECT_EQ(*got, replaced(c.want, "@@", replacement(action, planted, spelling)));
          }
        }
      }
    }
  }
}

TEST(ErrorTextsTest, ScannedOnlyUnderAResponsePolicy) {
  const std::string body = R"({"error":{"message":"key sk-abcdefghijklmnop1234","type":"x"}})";
  RecordingPipeline rec;
  // The engine is scoped to requests, so the error answer must come back unchanged and nothing is
  // counted, even though the key would match.
  rec.pipeline->SetPIIEngine(Engine({{"api_key", "placeholder"}}, "request"));
  auto got = rec.pipeline->TransformError("openai", 400, body);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, body);
  EXPECT_TRUE(rec.PIICounts().empty());
}

}  // namespace
}  // namespace gw::pipeline
