#include "pipeline/pii.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "llm/chat.h"

namespace gw::pipeline {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::shared_ptr<const PIIEngine> mustBuild(const PIIConfig& config) {
  auto engine = NewPIIEngine(config);
  EXPECT_TRUE(engine.ok()) << (engine.ok() ? "" : engine.error().message());
  if (!engine.ok() || *engine == nullptr) {
    ADD_FAILURE() << "no engine";
    return nullptr;
  }
  return *engine;
}

PIIConfig detectors(std::vector<PIIDetector> list) {
  PIIConfig config;
  config.Detectors = std::move(list);
  return config;
}

TEST(PIIEngineBuild, DefaultsForMinimalConfig) {
  auto engine = mustBuild(detectors({{"ssn", "", ""}}));
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->Scope(), PIIScope::kRequest);
  EXPECT_TRUE(engine->RedactsRequest());
  EXPECT_FALSE(engine->RedactsResponse());
  EXPECT_EQ(engine->HoldbackBytes(), 64);

  PIIResult r = engine->Apply("my ssn is 123-45-6789.");
  EXPECT_EQ(r.Out, "my ssn is [REDACTED_SSN].");
  EXPECT_THAT(r.Detected, ElementsAre(Detection{"ssn", "placeholder"}));
  EXPECT_THAT(r.Blocked, IsEmpty());
}

TEST(PIIEngineBuild, AbsentOrEmptyConfigTurnsPIIOff) {
  for (const std::optional<PIIConfig>& config : {std::optional<PIIConfig>(), std::optional<PIIConfig>(PIIConfig{})}) {
    auto engine = NewPIIEngine(config);
    ASSERT_TRUE(engine.ok());
    EXPECT_EQ(*engine, nullptr);
  }
}

TEST(PIIEngineBuild, ScopesAndHoldback) {
  struct Case {
    std::string scope;
    bool request, response;
    std::string_view effective;
  };
  for (const Case& c : std::vector<Case>{{"", true, false, "request"},
                                         {"request", true, false, "request"},
                                         {"response", false, true, "response"},
                                         {"both", true, true, "both"}}) {
    PIIConfig config = detectors({{"ssn", "", ""}});
    config.Scope = c.scope;
    config.StreamHoldbackBytes = 7;
    auto engine = mustBuild(config);
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->RedactsRequest(), c.request) << c.scope;
    EXPECT_EQ(engine->RedactsResponse(), c.response) << c.scope;
    EXPECT_EQ(PIIScopeName(engine->Scope()), c.effective) << c.scope;
    EXPECT_EQ(engine->HoldbackBytes(), 7);
  }
  PIIConfig negative = detectors({{"ssn", "", ""}});
  negative.StreamHoldbackBytes = -5;
  EXPECT_EQ(mustBuild(negative)->HoldbackBytes(), 64);
}

TEST(PIIEngineBuild, Errors) {
  struct Case {
    std::string name;
    PIIConfig config;
    std::string want;
  };
  auto with = [](std::string defaultAction, std::string scope, std::vector<PIIDetector> list) {
    PIIConfig c = detectors(std::move(list));
    c.DefaultAction = std::move(defaultAction);
    c.Scope = std::move(scope);
    return c;
  };
  const std::vector<Case> cases = {
      {"default action case", with("Block", "", {{"ssn", "", ""}}), R"(pii: invalid DefaultAction "Block")"},
      {"default action unknown", with("redact", "", {{"ssn", "", ""}}), R"(pii: invalid DefaultAction "redact")"},
      {"scope capitalised", with("", "Both", {{"ssn", "", ""}}), R"(pii: invalid Scope "Both")"},
      {"scope upper", with("", "REQUEST", {{"ssn", "", ""}}), R"(pii: invalid Scope "REQUEST")"},
      {"detector action", with("", "", {{"ssn", "", "Block"}}), R"(pii: detector "ssn": invalid action "Block")"},
      {"later detector fails whole build", with("", "", {{"ssn", "", ""}, {"x\"y", "", "drop"}}),
       R"(pii: detector "x\"y": invalid action "drop")"},
      {"unknown built-in", with("", "", {{"phone", "", ""}}),
       R"(pii: detector "phone": unknown built-in (supply a Regex for custom detectors))"},
      {"built-in names are case-sensitive", with("", "", {{"Email", "", ""}}),
       R"(pii: detector "Email": unknown built-in (supply a Regex for custom detectors))"},
  };
  for (const Case& c : cases) {
    auto engine = NewPIIEngine(c.config);
    ASSERT_FALSE(engine.ok()) << c.name;
    EXPECT_EQ(engine.error().message(), c.want) << c.name;
  }
}

TEST(PIIEngineBuild, InvalidRegexWrapsCompilerMessage) {
  auto engine = NewPIIEngine(detectors({{"tag", "(abc", ""}}));
  ASSERT_FALSE(engine.ok());
  const std::string prefix = R"(pii: detector "tag": invalid regex: )";
  EXPECT_EQ(engine.error().message().substr(0, prefix.size()), prefix);
  ASSERT_TRUE(engine.error().Unwrap().has_value());
  EXPECT_EQ(prefix + engine.error().Unwrap()->message(), engine.error().message());
  EXPECT_FALSE(engine.error().Unwrap()->message().empty());
}

TEST(PIIEngineApply, Actions) {
  struct Case {
    std::string action;
    std::string out;
    bool redacted;
    std::string label;
  };
  const std::string in = "write to jane.doe@example.com today";
  for (const Case& c : std::vector<Case>{
           {"placeholder", "write to [REDACTED_EMAIL] today", true, "redact"},
           {"mask", "write to ****.***@*******.*** today", true, "redact"},
           {"off", in, false, "observe"},
           {"block", in, true, "block"},
       }) {
    auto engine = mustBuild(detectors({{"email", "", c.action}}));
    ASSERT_NE(engine, nullptr);
    PIIResult r = engine->Apply(in);
    EXPECT_EQ(r.Out, c.out) << c.action;
    ASSERT_EQ(r.Detected.size(), 1u) << c.action;
    EXPECT_EQ(r.Detected[0], (Detection{"email", c.action}));
    EXPECT_EQ(r.Detected[0].Redacted(), c.redacted);
    if (c.action == "block") {
      EXPECT_THAT(r.Blocked, ElementsAre("email"));
    } else {
      EXPECT_THAT(r.Blocked, IsEmpty());
      EXPECT_EQ(piiActionLabel(r.Detected[0]), c.label);
    }
  }
}

TEST(PIIEngineApply, BuiltinMatchesAndValidation) {
  struct Case {
    std::string detector;
    std::string in;
    std::string out;  // with the placeholder action
  };
  const std::vector<Case> cases = {
      {"credit_card", "card 4111 1111 1111 1111 ok", "card [REDACTED_CREDIT_CARD] ok"},
      {"credit_card", "card 4111-1111-1111-1111", "card [REDACTED_CREDIT_CARD]"},
      {"credit_card", "card 4111111111111111", "card [REDACTED_CREDIT_CARD]"},
      {"credit_card", "card 4111 1111 1111 1112 ok", "card 4111 1111 1111 1112 ok"},  // fails Luhn
      {"credit_card", "id 123456789012 end", "id 123456789012 end"},                  // 12 digits
      {"credit_card", "id 12345678901234567890 end", "id 12345678901234567890 end"},  // 20 digits
      {"credit_card", "id 00000000000000000000 end", "id 00000000000000000000 end"},  // 20 digits, Luhn-valid
      {"ssn", "ssn 123-45-6789", "ssn [REDACTED_SSN]"},
      {"ssn", "ssn 1123-45-6789", "ssn 1123-45-6789"},
      {"ssn", "ssn 123-45-67890", "ssn 123-45-67890"},
      {"api_key", "key sk-abcdefghijklmnop_-12 end", "key [REDACTED_API_KEY] end"},
      {"api_key", "key sk-abcdefghijklmno end", "key sk-abcdefghijklmno end"},  // 15 characters
      {"api_key", "id AKIAIOSFODNN7EXAMPLE end", "id [REDACTED_API_KEY] end"},
      {"api_key", "id AKIAIOSFODNN7EXAMPLE1 end", "id AKIAIOSFODNN7EXAMPLE1 end"},  // 17 after the prefix
      {"api_key", "id akiaiosfodnn7example end", "id akiaiosfodnn7example end"},    // case-sensitive
      {"email", "a@b.co and x.y+z@mail.example.org", "[REDACTED_EMAIL] and [REDACTED_EMAIL]"},
      {"email", "not@an-address", "not@an-address"},
  };
  for (const Case& c : cases) {
    auto engine = mustBuild(detectors({{c.detector, "", ""}}));
    ASSERT_NE(engine, nullptr);
    PIIResult r = engine->Apply(c.in);
    EXPECT_EQ(r.Out, c.out) << c.detector << ": " << c.in;
    if (c.out == c.in) {
      EXPECT_THAT(r.Detected, IsEmpty()) << c.in;
    } else {
      EXPECT_THAT(r.Detected, ElementsAre(Detection{c.detector, "placeholder"})) << c.in;
    }
  }
}

TEST(PIIEngineApply, LuhnValid) {
  struct Case {
    std::string text;
    bool want;
  };
  for (const Case& c : std::vector<Case>{
           {"4111111111111111", true},
           {"4111 1111 1111 1111", true},
           {"4111111111111112", false},
           {"79927398713", false},           // valid checksum but only 11 digits
           {"0000000000000", true},          // 13 digits
           {"0000000000000000000", true},    // 19 digits
           {"00000000000000000000", false},  // 20 digits
           {"4111-1111-1111-1111é", true},   // non-ASCII skipped
           {"", false},
       }) {
    EXPECT_EQ(LuhnValid(c.text), c.want) << c.text;
  }
}

TEST(PIIEngineApply, BlockingRunsFirstOnTheInput) {
  auto engine = mustBuild(detectors({{"ssn", "", "placeholder"}, {"email", "", "block"}}));
  ASSERT_NE(engine, nullptr);
  const std::string in = "ssn 123-45-6789 mail bob@example.com";
  PIIResult r = engine->Apply(in);
  EXPECT_EQ(r.Out, in);
  EXPECT_THAT(r.Blocked, ElementsAre("email"));
  EXPECT_THAT(r.Detected, ElementsAre(Detection{"email", "block"}));
}

TEST(PIIEngineApply, BlockingSeesInputNotRedactedText) {
  // The blocking detector would match the placeholder an earlier detector
  // writes, but blocking looks at the input only.
  auto engine = mustBuild(detectors({{"email", "", "placeholder"}, {"tag", "REDACTED", "block"}}));
  ASSERT_NE(engine, nullptr);
  PIIResult r = engine->Apply("to bob@example.com");
  EXPECT_EQ(r.Out, "to [REDACTED_EMAIL]");
  EXPECT_THAT(r.Blocked, IsEmpty());
}

TEST(PIIEngineApply, BlockedNamesSortedAndUnique) {
  auto engine = mustBuild(detectors({{"ssn", "", "block"}, {"email", "", "block"}, {"ssn", R"(\d{9})", "block"}}));
  ASSERT_NE(engine, nullptr);
  PIIResult r = engine->Apply("123-45-6789 987-65-4321 123456789 a@b.io");
  EXPECT_THAT(r.Blocked, ElementsAre("email", "ssn"));
  EXPECT_THAT(r.Detected, ElementsAre(Detection{"email", "block"}, Detection{"ssn", "block"}));
}

TEST(PIIEngineApply, BlockingMatchMustPassValidation) {
  auto engine = mustBuild(detectors({{"credit_card", "", "block"}}));
  ASSERT_NE(engine, nullptr);
  PIIResult r = engine->Apply("4111 1111 1111 1112");
  EXPECT_THAT(r.Blocked, IsEmpty());
  EXPECT_THAT(r.Detected, IsEmpty());
}

TEST(PIIEngineApply, LaterDetectorsSeeEarlierPlaceholders) {
  auto engine = mustBuild(detectors({{"email", "", "placeholder"}, {"tag", "REDACTED", "placeholder"}}));
  ASSERT_NE(engine, nullptr);
  PIIResult r = engine->Apply("mail bob@example.com");
  EXPECT_EQ(r.Out, "mail [[REDACTED_TAG]_EMAIL]");
  EXPECT_THAT(r.Detected, ElementsAre(Detection{"email", "placeholder"}, Detection{"tag", "placeholder"}));
}

TEST(PIIEngineApply, CustomPatternUnderBuiltinNameHasNoValidation) {
  auto engine = mustBuild(detectors({{"email", R"(\b\d{13}\b)", ""}, {"credit_card", R"(\b\d{16}\b)", ""}}));
  ASSERT_NE(engine, nullptr);
  PIIResult r = engine->Apply("x 1234567890123 y 4111111111111112");
  EXPECT_EQ(r.Out, "x [REDACTED_EMAIL] y [REDACTED_CREDIT_CARD]");
}

TEST(PIIEngineApply, SharedNameKeepsLastAction) {
  auto engine = mustBuild(detectors({{"id", "A+", "off"}, {"id", "B+", "mask"}}));
  ASSERT_NE(engine, nullptr);
  PIIResult r = engine->Apply("AA BB");
  EXPECT_EQ(r.Out, "AA **");
  EXPECT_THAT(r.Detected, ElementsAre(Detection{"id", "mask"}));
}

TEST(PIIEngineApply, PlaceholderNameUpperCasedIncludingNonASCII) {
  auto engine = mustBuild(detectors({{"dé_x", "secret", ""}}));
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->Apply("a secret").Out, "a [REDACTED_DÉ_X]");
}

TEST(PIIEngineApply, EmptyMatchesTerminate) {
  auto engine = mustBuild(detectors({{"e", "x*", ""}}));
  ASSERT_NE(engine, nullptr);
  // Every position matches: the empty matches around "é" keep the
  // character whole, and the empty match right after "xx" is skipped.
  EXPECT_EQ(engine->Apply("éxx").Out, "[REDACTED_E]é[REDACTED_E]");
}

TEST(PIIEngineApply, RegexSemantics) {
  struct Case {
    std::string pattern;
    std::string in;
    std::string out;
  };
  for (const Case& c : std::vector<Case>{
           {"a|ab", "ab", "[REDACTED_R]b"},           // leftmost-first, not longest
           {"abc", "ABC abc", "ABC [REDACTED_R]"},    // case-sensitive
           {"a.b", "a\nb a-b", "a\nb [REDACTED_R]"},  // dot does not match a line feed
           {R"(\bé)", " é", " é"},                    // \b is ASCII-only: é is no word character
           {R"(\bé\b)", "xéx", "x[REDACTED_R]x"},
           {R"(\d+)", "٣ 3", "[REDACTED_R] [REDACTED_R]"},  // \d is ASCII, but digits of every script read as ASCII
           {"^a", "a\na", "[REDACTED_R]\na"},               // ^ anchors at the start of the text only
           {"aa", "aaaaa", "[REDACTED_R][REDACTED_R]a"},    // non-overlapping, left to right
       }) {
    auto engine = mustBuild(detectors({{"r", c.pattern, ""}}));
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->Apply(c.in).Out, c.out) << c.pattern << " on " << c.in;
  }
}

TEST(PIIEngineMask, KeepLastAndMaskCharacter) {
  struct Case {
    std::string name;
    std::optional<PIIMask> mask;
    std::string detector;
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"default star, keep none", std::nullopt, "ssn", "123-45-6789", "***-**-****"},
      {"keep last 4 of ssn", PIIMask{"", 4}, "ssn", "123-45-6789", "***-**-6789"},
      {"keep last 4 of card", PIIMask{"*", 4}, "credit_card", "4111-1111-1111-1111", "****-****-****-1111"},
      {"keep more than the match", PIIMask{"", 50}, "ssn", "123-45-6789", "***-**-****"},
      {"negative keep counts as zero", PIIMask{"", -3}, "ssn", "123-45-6789", "***-**-****"},
      {"first character of several", PIIMask{"#!", 0}, "ssn", "123-45-6789", "###-##-####"},
      {"multibyte mask character", PIIMask{"●x", 4}, "ssn", "123-45-6789", "●●●-●●-6789"},
      {"keeps punctuation of email", PIIMask{"x", 3}, "email", "ab.c@d.io", "xx.x@x.io"},
  };
  for (const Case& c : cases) {
    PIIConfig config = detectors({{c.detector, "", "mask"}});
    config.Mask = c.mask;
    auto engine = mustBuild(config);
    ASSERT_NE(engine, nullptr);
    PIIResult r = engine->Apply(c.in);
    EXPECT_EQ(r.Out, c.out) << c.name;
    EXPECT_THAT(r.Detected, ElementsAre(Detection{c.detector, "mask"})) << c.name;
  }
}

TEST(PIIEngineMask, CountsCodePointsAndKeepsInvalidBytesAsReplacement) {
  PIIConfig config = detectors({{"w", R"(n\C+)", "mask"}});
  config.Mask = PIIMask{"", 2};
  auto engine = mustBuild(config);
  ASSERT_NE(engine, nullptr);
  // "näme1é": six code points; the last two ("1é") stay visible, and the
  // non-ASCII "ä" is never masked.
  EXPECT_EQ(engine->Apply("x näme1é").Out, "x *ä**1é");
  // An invalid byte inside the match comes out as U+FFFD.
  EXPECT_EQ(engine->Apply(std::string("n\xffzz9")).Out, "*\xEF\xBF\xBD*z9");
}

TEST(PIIEngineApply, DetectionsSortedByName) {
  auto engine = mustBuild(detectors({{"ssn", "", ""}, {"email", "", "off"}, {"api_key", "", "mask"}}));
  ASSERT_NE(engine, nullptr);
  PIIResult r = engine->Apply("123-45-6789 a@b.io AKIAIOSFODNN7EXAMPLE");
  EXPECT_THAT(r.Detected,
              ElementsAre(Detection{"api_key", "mask"}, Detection{"email", "off"}, Detection{"ssn", "placeholder"}));
  EXPECT_EQ(r.Out, "[REDACTED_SSN] a@b.io ********************");
}

TEST(PIIEngineApply, ConcurrentUseOfOneEngine) {
  auto engine =
      mustBuild(detectors({{"ssn", "", ""}, {"email", "", ""}, {"credit_card", "", "mask"}, {"api_key", "", ""}}));
  ASSERT_NE(engine, nullptr);
  const std::string in = "a@b.io 123-45-6789 4111 1111 1111 1111 sk-0123456789abcdefXYZ";
  const std::string want = "[REDACTED_EMAIL] [REDACTED_SSN] **** **** **** **** [REDACTED_API_KEY]";
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (engine->Apply(in).Out != want) ++mismatches;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(PIIEngineResponse, WithholdsOnlyTheBlockedChoice) {
  auto engine = mustBuild(detectors({{"email", "", "placeholder"}, {"ssn", "", "block"}, {"api_key", "", "off"}}));
  ASSERT_NE(engine, nullptr);
  llm::ChatResponse response;
  response.ID = "r1";
  llm::Choice first;
  first.Index = 0;
  first.Message = {"assistant", "mail bob@example.com key AKIAIOSFODNN7EXAMPLE", json::RawJSON{}};
  first.FinishReason = "stop";
  llm::Choice second;
  second.Index = 1;
  second.Message = {"assistant", "ssn 123-45-6789 and carol@example.com", json::RawJSON{R"([{"id":"123-45-6789"}])"}};
  second.FinishReason = "stop";
  response.Choices = {first, second};

  PIIResponseResult r = engine->RedactResponse(response);
  EXPECT_EQ(response.Choices[0].Message.Content, "mail [REDACTED_EMAIL] key AKIAIOSFODNN7EXAMPLE");
  EXPECT_EQ(response.Choices[0].FinishReason, "stop");
  EXPECT_EQ(response.Choices[1].Message.Content, "[response withheld: blocked content detected]");
  EXPECT_EQ(response.Choices[1].FinishReason, "content_filter");
  EXPECT_EQ(response.Choices[1].Message.ToolCalls.text, R"([{"id":"123-45-6789"}])");
  EXPECT_EQ(response.Choices[1].Message.Role, "assistant");
  EXPECT_THAT(r.Blocked, ElementsAre("ssn"));
  EXPECT_THAT(r.Detected,
              ElementsAre(Detection{"api_key", "off"}, Detection{"email", "placeholder"}, Detection{"ssn", "block"}));
}

}  // namespace
}  // namespace gw::pipeline
