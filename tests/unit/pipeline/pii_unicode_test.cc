// Personal data spelt with Unicode characters a reader takes for the ASCII
// ones (digits of other scripts, fullwidth forms, no-break spaces and
// hyphens, invisible format characters) is found as its ASCII spelling is,
// and the placeholder or mask covers exactly the bytes of the original
// spelling.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "json/value.h"
#include "llm/stream.h"
#include "pipeline/pii.h"
#include "pipeline/pii_testing.h"
#include "pipeline/redact.h"
#include "providers/provider.h"

namespace gw::pipeline {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::shared_ptr<const PIIEngine> mustBuild(std::vector<PIIDetector> detectors, std::optional<PIIMask> mask = {}) {
  PIIConfig config;
  config.Detectors = std::move(detectors);
  config.Mask = std::move(mask);
  auto engine = NewPIIEngine(config);
  if (!engine.ok() || *engine == nullptr) {
    ADD_FAILURE() << "no engine";
    return nullptr;
  }
  return *engine;
}

struct Spelling {
  std::string detector;
  std::string ascii;    // the spelling every engine finds
  std::string unicode;  // the same value as a reader sees it
  std::string masked;   // `unicode` masked with "*", nothing kept
};

const std::vector<Spelling>& spellings() {
  static const std::vector<Spelling> list = {
      {"credit_card", "4111 1111 1111 1111", "4111\u00A01111\u00A01111\u00A01111",
       "****\u00A0****\u00A0****\u00A0****"},
      {"credit_card", "4111 1111 1111 1111", "４１１１ １１１１ １１１１ １１１１", "**** **** **** ****"},
      {"credit_card", "4111111111111111", "٤١١١١١١١١١١١١١١١", "****************"},
      {"credit_card", "4111-1111-1111-1111", "4111–1111–1111–1111", "****–****–****–****"},
      {"credit_card", "4111 1111 1111 1111", "41\u200B11 1111 1111 1111", "**\u200B** **** **** ****"},
      {"credit_card", "4111111111111111", "4\u0302111111111111111", "*\u0302***************"},
      {"email", "jane@example.com", "jane\u200B@example.com", "****\u200B@*******.***"},
      {"email", "jane@example.com", "jane＠example．com", "****＠*******．***"},
      {"email", "jane@example.com", "ｊａｎｅ@example.com", "****@*******.***"},
      {"email", "jane@example.com", "ja\u00ADne@example.com", "**\u00AD**@*******.***"},
      {"email", "jane-doe@example.com", "jane\u2011doe@example.com", "****\u2011***@*******.***"},
      {"ssn", "123-45-6789", "123\u00A045\u00A06789", "***\u00A0**\u00A0****"},
      {"ssn", "123-45-6789", "123\u202F45\u202F6789", "***\u202F**\u202F****"},
      {"ssn", "123-45-6789", "123\u201145\u20116789", "***\u2011**\u2011****"},
      {"ssn", "123-45-6789", "１２３－４５－６７８９", "***－**－****"},
      {"ssn", "123-45-6789", "123−45−6789", "***−**−****"},
      {"api_key", "sk-abcdefghijklmnop", "sk-ａｂｃｄｅｆｇｈｉｊｋｌｍｎｏｐ", "**-****************"},
      {"api_key", "sk-abcdefghijklmnop", "sk\u2011abcdefghijklmnop", "**\u2011****************"},
      {"api_key", "AKIAIOSFODNN7EXAMPLE", "AKIA\u2060IOSFODNN7EXAMPLE", "****\u2060****************"},
  };
  return list;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return s;
}

// Every spelling under every action, between texts of each kind: what the
// find becomes covers exactly its bytes, and nothing around it changes.
TEST(PIIUnicode, SpellingsAreFoundAndRedactedInPlace) {
  struct Context {
    std::string name;
    std::string before;
    std::string after;
  };
  const std::vector<Context> contexts = {
      {"alone", "", ""},
      {"ASCII around", "see: ", ", thanks."},
      {"non-ASCII around", "Réf. № ", " — merci 😀"},
      {"invalid bytes around", "\xff\xc3 ", " \x80\xfe"},
  };
  for (const Spelling& s : spellings()) {
    for (const char* action : {"placeholder", "mask", "block"}) {
      auto engine = mustBuild({{s.detector, "", action}});
      ASSERT_NE(engine, nullptr);
      ASSERT_THAT(engine->Apply(s.ascii).Detected, ElementsAre(Detection{s.detector, action})) << s.ascii;
      for (const Context& c : contexts) {
        const std::string in = c.before + s.unicode + c.after;
        const PIIResult r = engine->Apply(in);
        const std::string label = s.unicode + " (" + action + ", " + c.name + ")";
        EXPECT_THAT(r.Detected, ElementsAre(Detection{s.detector, action})) << label;
        if (std::string_view(action) == "block") {
          EXPECT_THAT(r.Blocked, ElementsAre(s.detector)) << label;
          EXPECT_EQ(r.Out, in) << label;
          continue;
        }
        EXPECT_THAT(r.Blocked, IsEmpty()) << label;
        const std::string covered =
            std::string_view(action) == "mask" ? s.masked : "[REDACTED_" + upper(s.detector) + "]";
        EXPECT_EQ(r.Out, c.before + covered + c.after) << label;
      }
    }
  }
}

TEST(PIIUnicode, MaskKeepsTheLastVisibleCharacters) {
  struct Case {
    std::string detector;
    PIIMask mask;
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      // The visible tail is the original spelling.
      {"credit_card", {"*", 4}, "４１１１ １１１１ １１１１ １１１１", "**** **** **** １１１１"},
      // Invisible characters are not counted among the kept ones.
      {"credit_card", {"*", 4}, "4111 1111 1111 11\u200B11", "**** **** **** 11\u200B11"},
      {"ssn", {"●", 4}, "１２３\u00A0４５\u00A0６７８９", "●●●\u00A0●●\u00A0６７８９"},
      // One mask character for each character, whatever its width.
      {"email", {"#", 0}, "ｊａｎｅ＠ｅｘａｍｐｌｅ．ｃｏｍ", "####＠#######．###"},
  };
  for (const Case& c : cases) {
    auto engine = mustBuild({{c.detector, "", "mask"}}, c.mask);
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->Apply(c.in).Out, c.out) << c.in;
  }
}

TEST(PIIUnicode, CustomPatternsReadTheViewAndTheText) {
  struct Case {
    std::string pattern;
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {R"(ORD-\d{4})", "ＯＲＤ－٤٥٦٧ ok", "[REDACTED_C] ok"},
      {"fi", "a ﬁle", "a [REDACTED_C]le"},  // one character that reads as two
      {"café", "un café", "un [REDACTED_C]"},
      {"＠", "a＠b", "a[REDACTED_C]b"},  // a pattern for the text itself still matches it
      {R"(\bé\b)", "xéx", "x[REDACTED_C]x"},
  };
  for (const Case& c : cases) {
    auto engine = mustBuild({{"c", c.pattern, ""}});
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->Apply(c.in).Out, c.out) << c.pattern << " on " << c.in;
  }
}

TEST(PIIUnicode, ReadingTheTextKeepsItsOwnFinds) {
  auto engine = mustBuild({{"credit_card", "", ""}, {"email", "", ""}});
  ASSERT_NE(engine, nullptr);
  // In the view the zero-width space joins the word to the number, which is
  // then no card; read as bytes it is a boundary, and the card is found.
  EXPECT_EQ(engine->Apply("card\u200B4111 1111 1111 1111").Out, "card\u200B[REDACTED_CREDIT_CARD]");
  // A card the view reads on (the no-break space joins a fifth group that
  // fails the checksum) is still the card the bytes hold.
  EXPECT_EQ(engine->Apply("é4111 1111 1111 1111\u00A01111 x").Out, "é[REDACTED_CREDIT_CARD]\u00A01111 x");

  // Finds of the two readings that overlap become one span: two words in
  // the bytes, one in the view.
  auto words = mustBuild({{"w", R"(\w+)", ""}});
  ASSERT_NE(words, nullptr);
  EXPECT_EQ(words->Apply("ab\u200Bcd é").Out, "[REDACTED_W] é");
}

// Text whose only non-ASCII characters read as themselves is scanned as it
// always was, byte for byte.
TEST(PIIUnicode, NeutralCharactersChangeNothing) {
  const std::vector<std::string> fragments = {
      "123-45-6789",
      "4111 1111 1111 1111",
      "4111 1111 1111 1112",
      "sk-abcdefghijklmnop",
      "AKIAIOSFODNN7EXAMPLE",
      "jane@example.com",
      "a@b.co",
      "@",
      ".",
      "-",
      " ",
      "x",
      "7",
      "é",
      "€",
      "😀",
      "日本",
      "ä",
  };
  const std::vector<std::shared_ptr<const PIIEngine>> engines = {
      mustBuild({{"ssn", "", ""}, {"credit_card", "", "mask"}, {"api_key", "", "off"}, {"email", "", ""}},
                PIIMask{"●", 2}),
      mustBuild({{"digits", R"(\d{3,})", ""}, {"email", "", "block"}, {"credit_card", "", ""}}),
  };
  std::mt19937 random(21);
  for (int n = 0; n < 2000; ++n) {
    std::string text;
    for (int k = 1 + static_cast<int>(random() % 10); k > 0; --k) text += fragments[random() % fragments.size()];
    for (const auto& engine : engines) {
      ASSERT_NE(engine, nullptr);
      ASSERT_TRUE(PIIEngineTestAccess::View(text, ' ').SameAsOriginal) << text;
      const PIIResult got = engine->Apply(text);
      const PIIResult bytewise = PIIEngineTestAccess::ApplyBytewise(*engine, text);
      ASSERT_EQ(got.Out, bytewise.Out) << text;
      ASSERT_EQ(got.Detected, bytewise.Detected) << text;
      ASSERT_EQ(got.Blocked, bytewise.Blocked) << text;
    }
  }
}

// The view only adds finds: whatever reading the bytes alone finds or
// blocks, the engine finds or blocks too.
TEST(PIIUnicode, ViewOnlyAddsFinds) {
  std::vector<std::string> fragments = {"123-45-6789",
                                        "4111 1111 1111 1111",
                                        "jane@example.com",
                                        "sk-",
                                        "abcdefghijklmnop",
                                        "4111",
                                        " ",
                                        "-",
                                        "x",
                                        "é",
                                        "\u200B",
                                        "\u00A0",
                                        "\u0301",
                                        "\xff",
                                        "\xc3"};
  for (const Spelling& s : spellings()) fragments.push_back(s.unicode);
  const auto engine = mustBuild({{"ssn", "", ""}, {"credit_card", "", ""}, {"api_key", "", "off"}, {"email", "", ""}});
  const auto blocking = mustBuild({{"ssn", "", "block"}, {"email", "", "block"}, {"credit_card", "", "block"}});
  ASSERT_NE(engine, nullptr);
  ASSERT_NE(blocking, nullptr);
  std::mt19937 random(5);
  for (int n = 0; n < 2000; ++n) {
    std::string text;
    for (int k = 1 + static_cast<int>(random() % 8); k > 0; --k) text += fragments[random() % fragments.size()];
    for (const auto* e : {engine.get(), blocking.get()}) {
      const PIIResult got = e->Apply(text);
      const PIIResult bytewise = PIIEngineTestAccess::ApplyBytewise(*e, text);
      for (const Detection& d : bytewise.Detected) {
        EXPECT_TRUE(std::find(got.Detected.begin(), got.Detected.end(), d) != got.Detected.end())
            << d.Name << " lost in " << text;
      }
      EXPECT_TRUE(
          std::includes(got.Blocked.begin(), got.Blocked.end(), bytewise.Blocked.begin(), bytewise.Blocked.end()))
          << text;
    }
  }
}

// Bytes that are never UTF-8 around a find: nothing is lost, nothing
// crashes, and the find is still covered exactly.
TEST(PIIUnicode, InvalidBytesAreKeptAsTheyAre) {
  const auto engine = mustBuild({{"credit_card", "", ""}, {"email", "", "mask"}});
  ASSERT_NE(engine, nullptr);
  std::mt19937 random(7);
  const auto noise = [&] {
    std::string out;
    for (int k = static_cast<int>(random() % 6); k > 0; --k) {
      // Continuation bytes alone, and bytes no UTF-8 uses.
      const unsigned b = random() % 2 == 0 ? 0x80 + random() % 0x40 : 0xF5 + random() % 0x0B;
      out.push_back(static_cast<char>(b));
    }
    return out + " ";
  };
  for (int n = 0; n < 500; ++n) {
    const std::string before = noise();
    const std::string after = " " + noise();
    EXPECT_EQ(engine->Apply(before + "４１１１\u00A0１１１１\u00A0１１１１\u00A0１１１１" + after).Out,
              before + "[REDACTED_CREDIT_CARD]" + after);
    EXPECT_EQ(engine->Apply(before + "a\u200B@b．co" + after).Out, before + "*\u200B@*．**" + after);
  }
}

TEST(PIIUnicode, ReadsJoinedSeesWhatTheDetectorsRead) {
  struct Case {
    std::string before;
    std::string after;
    bool joined;
  };
  const std::vector<Case> cases = {
      // The plain tests on ASCII.
      {"ab", "c", true},
      {"ab.", "c", false},
      {"4111 ", "1111", true},
      {"4111 ", "x", false},
      {"x ", "1111", false},
      {"", "abc", false},
      // Fullwidth letters and digits of other scripts are word characters.
      {"ｘ", "sk-", true},
      {"٣", " ", true},
      // Unicode spaces and dashes join digits like ASCII ones.
      {"４１１１\u00A0", "１１１１", true},
      {"123\u2011", "45", true},
      // Format characters and combining marks are seen past, both ways.
      {"abc\u200B", "def", true},
      {"abc.\u200B", "def", false},
      {"4111 \u200B", "\u00AD1111", true},
      {"4111-\u0301", "1", true},
      // Characters that read as themselves are no word characters.
      {"é", "sk-", false},
      {"日本", "x", false},
      {"\xff", "x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PIIReadsJoined(c.before + c.after, c.before.size()), c.joined) << c.before << "|" << c.after;
  }
  // A long stretch of invisible characters: no answer but "joined".
  std::string invisible;
  for (int i = 0; i < 100; ++i) invisible += "\u200B";
  EXPECT_TRUE(PIIReadsJoined(". " + invisible + "x", 2 + invisible.size()));
}

class passThrough final : public providers::StreamDecoder {
 public:
  providers::DecodeResult Decode(std::string_view chunk) override { return {std::string(chunk), std::nullopt}; }
  providers::DecodeResult Flush() override { return {}; }
  std::optional<llm::Usage> Usage() const override { return std::nullopt; }
};

// What the client reads of `text` streamed one character per delta through
// the redacting decoder with `engine`.
std::string streamedOneCharacterAtATime(std::shared_ptr<const PIIEngine> engine, std::string_view text) {
  auto decoder = NewRedactingDecoder(std::make_unique<passThrough>(), std::move(engine));
  std::string out;
  for (size_t at = 0; at < text.size();) {
    size_t end = at + 1;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    json::Object delta{{"content", json::Value(text.substr(at, end - at))}};
    json::Object choice{{"index", json::Value(0)}, {"delta", json::Value(std::move(delta))}};
    json::Object chunk{{"choices", json::Value(json::Array{json::Value(std::move(choice))})}};
    out += decoder->Decode(llm::EncodeSSEData(*json::WriteValue(json::Value(std::move(chunk))))).Output;
    at = end;
  }
  out += decoder->Decode(llm::kSSEDone).Output + decoder->Flush().Output;
  std::string client;
  for (std::string_view rest = out; !rest.empty();) {
    const llm::SSESplit split = llm::SplitSSEFrame(rest);
    if (!split.Ok) break;
    rest = split.Rest;
    if (split.Frame == llm::kSSEDoneFrame) continue;
    auto parsed = json::Parse(split.Frame.substr(llm::kSSEDataPrefix.size()));
    if (!parsed.ok() || parsed->if_object() == nullptr) continue;
    for (const json::Value& c : *parsed->if_object()->at("choices").if_array()) {
      const json::Object* d = c.if_object()->at("delta").if_object();
      if (d != nullptr && d->contains("content")) client += *d->at("content").if_string();
    }
  }
  return client;
}

// The redacting decoder cuts held text only where the engine does not read
// the two sides as one word or one digit run; cut after a fullwidth letter
// or inside a card number spelt with no-break spaces, the pieces would be
// redacted otherwise than the whole.
TEST(PIIUnicode, StreamedTextIsRedactedAsTheWhole) {
  PIIConfig config;
  config.Detectors = {{"api_key", "", ""}, {"credit_card", "", ""}};
  config.Scope = "response";
  config.StreamHoldbackBytes = 24;
  auto built = NewPIIEngine(config);
  ASSERT_TRUE(built.ok());
  const std::shared_ptr<const PIIEngine> engine = *built;
  const std::vector<std::string> texts = {
      // Glued to the letters, the key is none; on its own it would be one.
      "ｘｘｘｘｘｘｘｘｘｘsk-abcdefghijklmnop",
      // The first sixteen digits fail the checksum and are passed over
      // whole; the card starting at the second group is never matched.
      "4111\u00A01111\u00A01111\u00A01112\u00A01111\u00A01111\u00A01111\u00A01111",
      "card ٤١١١ ١١١١ ١١١١ ١١١١ and ｓｋ-abcdefghijklmnop end",
  };
  for (const std::string& text : texts) {
    EXPECT_EQ(streamedOneCharacterAtATime(engine, text), engine->Apply(text).Out) << text;
  }
}

TEST(PIIUnicode, ViewMapsBackToWholeCharacters) {
  const std::string text = "aﬁ\u200Bb";  // "ﬁ" reads as "fi"; the zero-width space is passed over
  const PIIView view = PIIEngineTestAccess::View(text, ' ');
  EXPECT_EQ(view.Text, "afib");
  EXPECT_FALSE(view.SameAsOriginal);
  // "i" alone is part of "ﬁ": the whole character is covered.
  EXPECT_EQ(PIIEngineTestAccess::OriginalSpan(view, text, 2, 3), (std::pair<size_t, size_t>{1, 4}));
  // The passed-over character between two view bytes is inside the span.
  EXPECT_EQ(PIIEngineTestAccess::OriginalSpan(view, text, 1, 4), (std::pair<size_t, size_t>{1, text.size()}));
  // An empty match at the end of the view lies at the end of the text.
  EXPECT_EQ(PIIEngineTestAccess::OriginalSpan(view, text, 4, 4), (std::pair<size_t, size_t>{text.size(), text.size()}));
  // Unicode spaces read as the separator the detector allows.
  EXPECT_EQ(PIIEngineTestAccess::View("1\u00A02", '-').Text, "1-2");
  // An invalid byte reads as U+FFFD, so the view stays valid UTF-8.
  EXPECT_EQ(PIIEngineTestAccess::View("\xc3\u200B\xa9", ' ').Text, "\uFFFD\uFFFD");
}

}  // namespace
}  // namespace gw::pipeline
