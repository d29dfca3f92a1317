// The built-in detectors search only the runs of bytes their matches can lie
// in. These tests hold that path to the whole-text searches every detector
// used to make: the same output, detections and blocked names for every
// text and policy.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "pipeline/pii.h"
#include "pipeline/pii_testing.h"

namespace gw::pipeline {
namespace {

struct Policy {
  std::string name;
  PIIConfig config;
};

PIIConfig withDetectors(std::vector<PIIDetector> list, std::optional<PIIMask> mask = std::nullopt) {
  PIIConfig config;
  config.Detectors = std::move(list);
  config.Mask = std::move(mask);
  return config;
}

// Policies whose later detectors rescan what earlier ones wrote: masks of
// digits and of word bytes, placeholders that read as an address, custom
// patterns before and after the built-ins.
const std::vector<Policy>& policies() {
  static const std::vector<Policy> list = {
      {"all placeholder",
       withDetectors({{"ssn", "", ""}, {"credit_card", "", ""}, {"api_key", "", ""}, {"email", "", ""}})},
      {"reversed order",
       withDetectors({{"email", "", ""}, {"api_key", "", ""}, {"credit_card", "", ""}, {"ssn", "", ""}})},
      {"all mask with a multi-byte character",
       withDetectors({{"ssn", "", "mask"}, {"credit_card", "", "mask"}, {"api_key", "", "mask"}, {"email", "", "mask"}},
                     PIIMask{"●", 4})},
      {"masked with a digit, then rescanned",
       withDetectors({{"email", "", "mask"}, {"api_key", "", "mask"}, {"ssn", "", ""}, {"credit_card", "", ""}},
                     PIIMask{"7", 0})},
      {"masked with a hyphen, keeping two",
       withDetectors({{"api_key", "", "mask"}, {"email", "", "mask"}, {"credit_card", "", "mask"}, {"ssn", "", ""}},
                     PIIMask{"-", 2})},
      {"mixed actions",
       withDetectors(
           {{"credit_card", "", "mask"}, {"ssn", "", "placeholder"}, {"api_key", "", "off"}, {"email", "", "block"}})},
      {"blocking card and key",
       withDetectors({{"credit_card", "", "block"}, {"api_key", "", "block"}, {"email", "", ""}, {"ssn", "", ""}})},
      {"placeholder that reads as an address",
       withDetectors({{"a@b.co", "sk-", "placeholder"}, {"email", "", ""}, {"api_key", "", ""}})},
      {"custom digits masked before the card",
       withDetectors({{"digits", R"(\d{4})", "mask"}, {"credit_card", "", ""}, {"ssn", "", ""}}, PIIMask{"9", 1})},
      {"custom under a built-in name",
       withDetectors({{"email", R"(\w+@\w+)", ""}, {"ssn", "", "mask"}, {"email", "", "off"}})},
      {"same built-in twice", withDetectors({{"ssn", "", "mask"}, {"ssn", "", "placeholder"}, {"api_key", "", ""}})},
  };
  return list;
}

struct EnginePair {
  std::shared_ptr<const PIIEngine> confined;
  std::shared_ptr<const PIIEngine> wholeText;
};

const std::vector<EnginePair>& engines() {
  static const std::vector<EnginePair> built = [] {
    std::vector<EnginePair> out;
    for (const Policy& p : policies()) {
      auto confined = NewPIIEngine(p.config);
      auto wholeText = PIIEngineTestAccess::NewWholeTextEngine(p.config);
      if (!confined.ok() || !wholeText.ok() || *confined == nullptr || *wholeText == nullptr) {
        ADD_FAILURE() << "policy " << p.name << " does not build";
        return std::vector<EnginePair>{};
      }
      out.push_back({*confined, *wholeText});
    }
    return out;
  }();
  return built;
}

// At most the first 200 bytes of `text`, for failure messages.
std::string_view shown(std::string_view text) { return text.substr(0, 200); }

// Whether both paths agree on `text` under policy `i`; the failure names
// the policy and shows both outputs.
::testing::AssertionResult sameOnBothPaths(size_t i, std::string_view text) {
  const PIIResult confined = engines()[i].confined->Apply(text);
  const PIIResult wholeText = engines()[i].wholeText->Apply(text);
  if (confined.Out == wholeText.Out && confined.Detected == wholeText.Detected &&
      confined.Blocked == wholeText.Blocked) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "policy \"" << policies()[i].name << "\" on \"" << shown(text)
                                       << "\":\n  confined:   \"" << confined.Out << "\" (" << confined.Detected.size()
                                       << " detections, " << confined.Blocked.size() << " blocked)\n  whole text: \""
                                       << shown(wholeText.Out) << "\" (" << wholeText.Detected.size() << " detections, "
                                       << wholeText.Blocked.size() << " blocked)";
}

TEST(PIIRunScan, WholeTextEngineIsTheReference) {
  // The reference must itself be right, or agreeing with it proves nothing.
  auto engine = PIIEngineTestAccess::NewWholeTextEngine(
      withDetectors({{"ssn", "", ""}, {"credit_card", "", ""}, {"api_key", "", ""}, {"email", "", ""}}));
  ASSERT_TRUE(engine.ok());
  EXPECT_EQ((*engine)->Apply("a@b.co 123-45-6789 4111 1111 1111 1111 AKIAIOSFODNN7EXAMPLE").Out,
            "[REDACTED_EMAIL] [REDACTED_SSN] [REDACTED_CREDIT_CARD] [REDACTED_API_KEY]");
}

TEST(PIIRunScan, TrickyTextsAgree) {
  const std::vector<std::string> texts = {
      // Finds at the very start and end, and the whole text one find.
      "123-45-6789",
      "123-45-6789 tail",
      "head 123-45-6789",
      "4111111111111111",
      "a@b.co",
      "sk-abcdefghijklmnop",
      "AKIAIOSFODNN7EXAMPLE",
      // Adjacent finds, and finds inside longer runs of the same class.
      "123-45-6789 123-45-6789",
      "123-45-6789-123-45-6789",
      "1123-45-6789 123-45-67890 -123-45-6789-",
      "4111 1111 1111 1111 4111 1111 1111 1111",
      "4111-1111-1111-1111-4111-1111-1111-1111",
      "a@b.co@c.de a@b.co.uk.x a@b.c x.@y.zz",
      "sk-abcdefghijklmnop-sk-abcdefghijklmnop",
      "AKIAIOSFODNN7EXAMPLEAKIAIOSFODNN7EXAMPLE",
      "xAKIAIOSFODNN7EXAMPLE _AKIAIOSFODNN7EXAMPLE AKIAIOSFODNN7EXAMPLE_",
      // Separators at run edges.
      " 4111 1111 1111 1111 ",
      "-4111-1111-1111-1111-",
      "- 123-45-6789 -",
      "--123-45-6789--",
      "4111 1111 1111 1111  4111 1111 1111 1111",
      // Multi-byte UTF-8 neighbours and invalid bytes.
      "é123-45-6789é",
      "€4111111111111111€",
      "😀jane@example.com😀",
      "\xff"
      "sk-abcdefghijklmnop\xfe",
      "\xc3"
      "123-45-6789",
      // A card failing its checksum right before a good one, digit runs
      // longer than any card.
      "4111 1111 1111 1112 4111 1111 1111 1111",
      "4111111111111112 4111111111111111",
      "41111111111111124111111111111111",
      "12345678901234567890",
      "000000000000000000000000000000000000000",
      "4 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1",
      // Addresses with dots at their edges.
      ".jane.doe@example.com.",
      "jane.doe.@example.com..",
      "@example.com a@.co a@b..co a@b.c0m",
      // Keys one byte short and exact, lower-case look-alikes.
      "sk-abcdefghijklmno sk-abcdefghijklmnop",
      "sk-abcdefghijklmnop_ sk-abcdefghijklmnop-",
      "AKIAiosfodnn7example akiaIOSFODNN7EXAMPLE AKIAIOSFODNN7EXAMPL AKIAIOSFODNN7EXAMPLE1",
      // What masks and placeholders write, for later detectors to rescan.
      "[REDACTED_EMAIL] ****-****-****-1111 ***-**-6789 7777777777777 77@77.77",
      "sk-",
      "sk-sk-sk-sk-sk-sk-sk-sk-sk-sk-",
      "",
      "-",
      "@",
      "a",
  };
  for (size_t i = 0; i < engines().size(); ++i) {
    for (const std::string& text : texts) EXPECT_TRUE(sameOnBothPaths(i, text));
  }
}

TEST(PIIRunScan, SparseCardNumbersAtEveryOffset) {
  // Card numbers with a separator between every two digits, the fewest
  // digits a stretch of a card number can hold, starting at each offset
  // from the start of the text.
  const std::vector<std::string> cards = {"4 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1", "0-0-0-0-0-0-0-0-0-0-0-0-0",
                                          "4111 1111 1111 1111", "4111111111111111", "0 0-0 0-0 0-0 0-0 0-0 0-0"};
  const std::shared_ptr<const PIIEngine> engine = engines()[0].confined;
  for (const std::string& card : cards) {
    for (size_t offset = 0; offset < 16; ++offset) {
      const std::string text = std::string(offset, 'x') + " " + card + " y";
      const PIIResult r = engine->Apply(text);
      EXPECT_EQ(r.Out, std::string(offset, 'x') + " [REDACTED_CREDIT_CARD] y") << text;
      for (size_t i = 0; i < engines().size(); ++i) EXPECT_TRUE(sameOnBothPaths(i, text));
    }
  }
}

// Texts assembled from fragments that border each other with and without
// separators, so finds land next to each other, inside longer runs and
// against multi-byte characters.
TEST(PIIRunScan, RandomTextsFromFragmentsAgree) {
  const std::vector<std::string> fragments = {
      "123-45-6789",
      "4111 1111 1111 1111",
      "4111-1111-1111-1111",
      "4111111111111111",
      "4111 1111 1111 1112",
      "0000000000000",
      "0 0 0 0 0 0 0 0 0 0 0 0 0",
      "4-1-1-1-1-1-1-1-1-1-1-1-1-1-1-1",
      "12345678901234567890",
      "sk-abcdefghijklmnop",
      "sk-abcdefghijklmno",
      "sk-",
      "AKIAIOSFODNN7EXAMPLE",
      "AKIAiosfodnn7example",
      "AKIA",
      "jane.doe@example.com",
      "a@b.co",
      "@",
      ".",
      "-",
      "_",
      "%+",
      " ",
      "  ",
      "\n",
      "x",
      "Q",
      "7",
      "42",
      "é",
      "€",
      "😀",
      "\xff",
      "[REDACTED_EMAIL]",
  };
  std::mt19937 random(16);
  std::uniform_int_distribution<size_t> fragment(0, fragments.size() - 1);
  std::uniform_int_distribution<size_t> count(1, 12);
  std::uniform_int_distribution<size_t> policy(0, policies().size() - 1);
  int failures = 0;
  for (int n = 0; n < 5000 && failures < 10; ++n) {
    std::string text;
    for (size_t k = count(random); k > 0; --k) text += fragments[fragment(random)];
    const auto agreed = sameOnBothPaths(policy(random), text);
    EXPECT_TRUE(agreed);
    if (!agreed) ++failures;
  }
}

// Runs far longer than any find, of each class, with finds at both ends:
// one search per run either way.
TEST(PIIRunScan, LongRunsAgree) {
  const std::vector<std::pair<std::string, std::string>> runs = {
      {"4111 1111 1111 1111 ", "1"},
      {"123-45-6789-", "9"},
      {"AKIAIOSFODNN7EXAMPLE", "sk-"},
      {"a@b.co", "x"},
  };
  for (const auto& [find, filler] : runs) {
    std::string text = find;
    while (text.size() < (1 << 18)) text += filler;
    text += find;
    for (size_t i = 0; i < engines().size(); ++i) EXPECT_TRUE(sameOnBothPaths(i, text)) << "run of " << filler;
  }
}

}  // namespace
}  // namespace gw::pipeline
