// Where the engine lets a streamed text be cut (PIIEngine::SafeReleaseLen):
// what it holds back, and that a final cut splits the engine's output for
// every text that may follow.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "pipeline/pii.h"
#include "pipeline/pii_testing.h"

namespace gw::pipeline {
namespace {

std::shared_ptr<const PIIEngine> engineOf(std::vector<PIIDetector> detectors, int window = 0,
                                          std::optional<PIIMask> mask = std::nullopt) {
  PIIConfig config;
  config.Detectors = std::move(detectors);
  config.Scope = "response";
  config.StreamHoldbackBytes = window;
  config.Mask = std::move(mask);
  auto engine = NewPIIEngine(config);
  EXPECT_TRUE(engine.ok() && *engine != nullptr);
  return engine.ok() ? *engine : nullptr;
}

const std::vector<PIIDetector> kEveryBuiltin = {
    {"ssn", "", ""}, {"credit_card", "", ""}, {"api_key", "", ""}, {"email", "", ""}};

// What the engine keeps of `held`: the bytes after the cut.
std::string heldTail(const PIIEngine& engine, std::string_view held) {
  return std::string(held.substr(engine.SafeReleaseLen(held)));
}

TEST(PIIStreamCut, HoldsOnlyWhatCouldStillGrowIntoAFind) {
  struct Case {
    std::string name;
    std::vector<PIIDetector> detectors;
    std::string held;
    std::string tail;  // what stays held
  };
  const std::vector<Case> cases = {
      // Prose leaves at the end of each word; the word being written stays.
      {"word being written", kEveryBuiltin, "Sure, here is the summ", "summ"},
      {"word ended by a space", kEveryBuiltin, "Sure, here is the ", ""},
      {"word ended by a comma", kEveryBuiltin, "Sure,", ""},
      {"non-ASCII letter ends nothing", kEveryBuiltin, "caf\xC3\xA9", ""},
      {"word after a non-ASCII character", kEveryBuiltin,
       "\xE2\x82\xAC"
       "uro",
       "uro"},
      // Addresses: the whole run of address characters.
      {"address cut at its @", kEveryBuiltin, "write to jane@", "jane@"},
      {"address whose domain may go on", kEveryBuiltin, "at jane.doe@example.com", "jane.doe@example.com"},
      {"address ended", kEveryBuiltin, "at jane@example.com, ok", "ok"},
      {"dot after a word may start an address", kEveryBuiltin, "see the end.", "end."},
      {"hyphen after a space starts no address", kEveryBuiltin, "a list: -", ""},
      {"fullwidth at sign", kEveryBuiltin, "mail jane\xEF\xBC\xA0", "jane\xEF\xBC\xA0"},
      // Numbers: digits joined by single separators.
      {"card cut inside a group", kEveryBuiltin, "card 4111 1111 11", "4111 1111 11"},
      {"card cut after a separator", kEveryBuiltin, "card 4111 1111 ", "4111 1111 "},
      {"two separators end a number", kEveryBuiltin, "card 4111  ", ""},
      {"ssn cut after a hyphen", {{"ssn", "", ""}}, "ssn 123-45-", "123-45-"},
      {"card with no-break spaces",
       {{"credit_card", "", ""}},
       "card 4111\xC2\xA0"
       "1111\xC2\xA0",
       "4111\xC2\xA0"
       "1111\xC2\xA0"},
      {"card in fullwidth digits",
       {{"credit_card", "", ""}},
       "card \xEF\xBC\x94\xEF\xBC\x91",
       "\xEF\xBC\x94\xEF\xBC\x91"},
      {"zero-width space inside a number", {{"ssn", "", ""}}, "id 123\xE2\x80\x8B", "123\xE2\x80\x8B"},
      {"no-break space reads as the ssn's hyphen", {{"ssn", "", ""}}, "id 123\xC2\xA0", "123\xC2\xA0"},
      {"non-breaking hyphen",
       {{"ssn", "", ""}},
       "id 123\xE2\x80\x91"
       "45",
       "123\xE2\x80\x91"
       "45"},
      {"a number's separator after no digit", {{"credit_card", "", ""}}, "total: - ", ""},
      // Keys: from "s" or "A" on, while key characters follow.
      {"key prefix cut after s", {{"api_key", "", ""}}, "key s", "s"},
      {"key prefix cut after sk", {{"api_key", "", ""}}, "key sk", "sk"},
      {"key prefix cut after sk-", {{"api_key", "", ""}}, "key sk-", "sk-"},
      {"key growing", {{"api_key", "", ""}}, "key sk-abc_DEF-12", "sk-abc_DEF-12"},
      {"key in fullwidth letters", {{"api_key", "", ""}}, "key \xEF\xBD\x93\xEF\xBD\x8B-", "\xEF\xBD\x93\xEF\xBD\x8B-"},
      {"hyphen after a word starts no key", {{"api_key", "", ""}}, "well-", ""},
      {"no key begins after a word character", {{"api_key", "", ""}}, "xsk-abc", "abc"},
      // A character still arriving is held whole.
      {"incomplete character", kEveryBuiltin, "ok \xE2\x82", "\xE2\x82"},
      // Where a long run ends, and where it only pauses.
      {"address run ending in a dot", kEveryBuiltin, "mail jane.doe@example.", "jane.doe@example."},
      {"address run with no word byte yet", {{"email", "", ""}}, "dots ...", ""},
      {"address run ended by a bracket", kEveryBuiltin, "[jane.doe@example.com] x", "x"},
      {"long word then a dot", kEveryBuiltin, "see " + std::string(100, 'w') + ".", std::string(100, 'w') + "."},
      {"digit run split by hyphens", {{"credit_card", "", ""}}, "call 4111-1111-", "4111-1111-"},
      {"digit run ended by a letter", kEveryBuiltin, "4111 1111 a", "a"},
      {"digit run split by a space then a hyphen", {{"credit_card", "", ""}}, "4111 -1", "1"},
      {"key prefix AKI", {{"api_key", "", ""}}, "id AKI", "AKI"},
      {"key begun two runs back", {{"api_key", "", ""}}, "sk-ab.cd", "cd"},
      {"letter after a non-ASCII character at the cut", kEveryBuiltin, "caf\xC3\xA9 ok", "ok"},
  };
  for (const Case& c : cases) {
    const auto engine = engineOf(c.detectors, 4);
    ASSERT_TRUE(engine->StreamCutsFinal()) << c.name;
    EXPECT_EQ(heldTail(*engine, c.held), c.tail) << c.name;
  }
}

TEST(PIIStreamCut, WhichEnginesCutFinally) {
  struct Case {
    std::string name;
    std::vector<PIIDetector> detectors;
    std::optional<PIIMask> mask;
    bool final;
  };
  const std::vector<Case> cases = {
      {"built-ins", kEveryBuiltin, std::nullopt, true},
      {"a custom pattern", {{"ssn", "", ""}, {"order", "ORD-[0-9]+", ""}}, std::nullopt, false},
      {"a custom pattern under a built-in name", {{"ssn", R"(\d{3}-\d{2}-\d{4})", ""}}, std::nullopt, false},
      {"default mask", {{"ssn", "", "mask"}}, PIIMask{}, true},
      {"mask character no pattern reads", {{"ssn", "", "mask"}}, PIIMask{"#", 2}, true},
      {"non-ASCII mask character", {{"ssn", "", "mask"}}, PIIMask{"\xE2\x97\x8F", 0}, true},
      {"fullwidth asterisk", {{"ssn", "", "mask"}}, PIIMask{"\xEF\xBC\x8A", 0}, true},
      {"digit mask character", {{"ssn", "", "mask"}}, PIIMask{"7", 0}, false},
      {"letter mask character", {{"ssn", "", "mask"}}, PIIMask{"x", 0}, false},
      {"dot mask character", {{"email", "", "mask"}}, PIIMask{".", 0}, false},
      {"fullwidth digit mask character", {{"ssn", "", "mask"}}, PIIMask{"\xEF\xBC\x97", 0}, false},
      {"zero-width mask character", {{"ssn", "", "mask"}}, PIIMask{"\xE2\x80\x8B", 0}, false},
      {"no-break space mask character", {{"ssn", "", "mask"}}, PIIMask{"\xC2\xA0", 0}, false},
      {"a mask no detector uses", {{"ssn", "", "block"}}, PIIMask{"7", 0}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(engineOf(c.detectors, 0, c.mask)->StreamCutsFinal(), c.final) << c.name;
  }
}

TEST(PIIStreamCut, WindowedCutsKeepTheWindowAndWholeWords) {
  const auto engine = engineOf({{"order", "ORD-[0-9]+", ""}}, 8);
  ASSERT_FALSE(engine->StreamCutsFinal());
  struct Case {
    std::string held;
    size_t limit;
    size_t want;
  };
  const std::vector<Case> cases = {
      {"short", std::string::npos, 0},               // not longer than the window
      {"one two three four", std::string::npos, 8},  // "one two " | "three four"
      {"one two three four", 6, 4},                  // at most `limit`, moved back to a word's start
      {"onetwothreefour", std::string::npos, 0},     // one word: no cut
      {"a 1 2 3 4 5 6 7", std::string::npos, 2},     // no cut inside a run of joined digits
      {"ab \xE2\x82\xAC"
       "cdefgh",
       std::string::npos, 3},  // no cut inside a character
  };
  for (const Case& c : cases) EXPECT_EQ(engine->SafeReleaseLen(c.held, c.limit), c.want) << c.held;
}

// Near misses and finds of every built-in, in ASCII and in the spellings the
// view reads, to build held texts and what follows them from.
constexpr std::string_view kPieces[] = {"jane",
                                        "@",
                                        "example",
                                        ".",
                                        "com",
                                        "io",
                                        "sk-",
                                        "s",
                                        "k",
                                        "-",
                                        "abcdefgh",
                                        "AKIA",
                                        "IOSFODNN7EXAMPLE",
                                        "4111",
                                        " ",
                                        "1111",
                                        "123",
                                        "45",
                                        "6789",
                                        "0",
                                        "x",
                                        "_",
                                        ",",
                                        "\n",
                                        "+",
                                        "%",
                                        "\xC3\xA9",
                                        "\xE2\x82\xAC",
                                        "\xC2\xA0",
                                        "\xE2\x80\x91",
                                        "\xE2\x80\x8B",
                                        "\xCC\x81",
                                        "\xEF\xBC\x94\xEF\xBC\x91",
                                        "\xD9\xA1\xD9\xA2",
                                        "\xEF\xBC\xA0",
                                        "\xEF\xBC\x8E",
                                        "\xEF\xBD\x93\xEF\xBD\x8B",
                                        "\xEF\xBD\x98"};

// Finds of every built-in, in ASCII and in Unicode spellings, to be split
// between the held text and what follows it.
constexpr std::string_view kFinds[] = {"4111 1111 1111 1111",
                                       "4111-1111-1111-1111",
                                       "4111111111111111",
                                       "5500 0000 0000 0004",
                                       "\xEF\xBC\x94"
                                       "111\xC2\xA0"
                                       "1111\xC2\xA0"
                                       "1111\xE2\x80\x8B"
                                       "1111",
                                       "123-45-6789",
                                       "123\xC2\xA0"
                                       "45\xE2\x80\x91"
                                       "6789",
                                       "sk-abcdefghijklmnopqrst",
                                       "\xEF\xBD\x93k-abcdefghijklmnop_-",
                                       "AKIAIOSFODNN7EXAMPLE",
                                       "jane.doe@example.com",
                                       "j+x@mail.example.co.uk",
                                       "jane\xEF\xBC\xA0"
                                       "example\xEF\xBC\x8E"
                                       "com"};

std::string randomText(std::mt19937& rng, int pieces) {
  std::string text;
  for (int n = static_cast<int>(rng() % static_cast<unsigned>(pieces)); n > 0; --n) {
    text += kPieces[rng() % std::size(kPieces)];
  }
  return text;
}

TEST(PIIStreamCut, FinalCutSplitsTheOutputForWhateverFollows) {
  const std::vector<std::vector<PIIDetector>> policies = {
      {{"ssn", "", ""}},
      {{"credit_card", "", ""}},
      {{"api_key", "", ""}},
      {{"email", "", ""}},
      kEveryBuiltin,
      {{"credit_card", "", "mask"}, {"email", "", "mask"}, {"ssn", "", "off"}, {"api_key", "", "mask"}},
      {{"email", "", "block"}, {"api_key", "", "block"}, {"credit_card", "", ""}, {"ssn", "", "mask"}},
  };
  std::mt19937 rng(25);
  for (size_t p = 0; p < policies.size(); ++p) {
    const auto engine = engineOf(policies[p], 4, PIIMask{"*", 3});
    ASSERT_TRUE(engine->StreamCutsFinal());
    for (int i = 0; i < 1500; ++i) {
      std::string held = randomText(rng, 12);
      std::string more = randomText(rng, 8);
      if (i % 2 == 0) {
        // A find cut in two, between characters, with text around it.
        const std::string_view find = kFinds[rng() % std::size(kFinds)];
        size_t at = rng() % (find.size() + 1);
        while (at < find.size() && (static_cast<unsigned char>(find[at]) & 0xC0) == 0x80) ++at;
        held += find.substr(0, at);
        more = std::string(find.substr(at)) + more;
      }
      const size_t cut = engine->SafeReleaseLen(held);
      const PIIResult whole = engine->Apply(held + more);
      const PIIResult head = engine->Apply(std::string_view(held).substr(0, cut));
      const PIIResult rest = engine->Apply(held.substr(cut) + more);
      ASSERT_EQ(whole.Blocked.empty(), head.Blocked.empty() && rest.Blocked.empty())
          << "policy " << p << ": " << held << "|" << more << " cut at " << cut;
      if (whole.Blocked.empty()) {
        ASSERT_EQ(whole.Out, head.Out + rest.Out) << "policy " << p << ": " << held << "|" << more << " cut at " << cut;
      }
    }
  }
}

// Pieces of pure-ASCII text dense in the bytes the cut rules test.
constexpr std::string_view kASCIIPieces[] = {"jane", "@", ".",  "com", "sk-", "s", "k", "-", "A", "AKIA", "K", "4111",
                                             " ",    "1", "23", "_",   "x",   ",", "%", "+", "|", "\n",   "  "};

// A policy of every built-in grammar on its own, then of all of them.
const std::vector<std::vector<PIIDetector>> kGrammarPolicies = {
    {{"ssn", "", ""}}, {{"credit_card", "", ""}}, {{"api_key", "", ""}}, {{"email", "", ""}}, kEveryBuiltin};

std::string randomASCII(std::mt19937& rng, int pieces) {
  std::string text;
  for (int n = static_cast<int>(rng() % static_cast<unsigned>(pieces)); n > 0; --n) {
    text += kASCIIPieces[rng() % std::size(kASCIIPieces)];
  }
  return text;
}

TEST(PIIStreamCut, SearchFromTheEndAgreesWithReadingFromTheStart) {
  std::mt19937 rng(7);
  for (const auto& detectors : kGrammarPolicies) {
    const auto engine = engineOf(detectors, 4);
    for (int i = 0; i < 800; ++i) {
      const std::string held = randomASCII(rng, 16);
      for (size_t limit = 0; limit <= held.size(); ++limit) {
        ASSERT_EQ(engine->SafeReleaseLen(held, limit), PIIEngineTestAccess::ForwardFinalCut(*engine, held, limit))
            << detectors.size() << " detectors: \"" << held << "\" limit " << limit;
      }
    }
  }
}

// A text streamed a few bytes at a time, released wherever the engine cuts
// it, gets the same cuts with a memo as without one: the memo only skips
// cuts that no later text can make final.
TEST(PIIStreamCut, MemoSkipsOnlyCutsThatStayRuledOut) {
  std::mt19937 rng(11);
  for (const auto& detectors : kGrammarPolicies) {
    const auto engine = engineOf(detectors, 4);
    for (int stream = 0; stream < 300; ++stream) {
      std::string held;
      PIICutMemo memo;
      for (int delta = 0; delta < 40; ++delta) {
        // Mostly ASCII; now and then a character the view reads otherwise.
        held += rng() % 16 == 0 ? std::string(kPieces[rng() % std::size(kPieces)]) : randomASCII(rng, 3);
        const size_t cut = engine->SafeReleaseLen(held, std::string::npos, &memo);
        ASSERT_EQ(cut, engine->SafeReleaseLen(held)) << detectors.size() << " detectors: \"" << held << "\"";
        if (cut > 0) {
          held.erase(0, cut);
          memo = {};
        }
      }
    }
  }
}

TEST(PIIStreamCut, MemoOfALongWordMovesWithIt) {
  const auto engine = engineOf(kEveryBuiltin, 4);
  std::string held = "x";
  PIICutMemo memo;
  for (int i = 0; i < 200; ++i) {
    held += "abcd";
    ASSERT_EQ(engine->SafeReleaseLen(held, std::string::npos, &memo), 0u);
  }
  // Everything but the bytes a later one could still change is settled.
  EXPECT_GE(memo.Settled, held.size() - 3);
  held += " ";
  EXPECT_EQ(engine->SafeReleaseLen(held, std::string::npos, &memo), held.size());
}

}  // namespace
}  // namespace gw::pipeline
