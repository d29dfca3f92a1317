/*
 * Tests the store that turns forwarded limits text into the rules in force. Each Apply hashes the
 * exact text with LimitsVersion. It decodes only text that is neither the version in force nor the
 * last refusal. It reports each outcome through the capture sink and the recording metrics.
 * Current() exposes the active Limits, the Version and the Rejected memo that the tests check
 * after each Apply.
 */
#include "limits/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "limits/limits_fixture.h"
#include "support/capture_sink.h"

namespace gw::limits {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// These are the exact log messages that logged() counts through the capture sink, so any change to
// the store's wording must be made here too.
constexpr std::string_view kApplied = "limits applied";
constexpr std::string_view kCleared = "limits cleared";
constexpr std::string_view kDecodeFailed =
    "failed to decode the limits Ostrel forwarded; keeping the limits already in force";

// kTeamA and kDefault decode to one rule each. kBad is well-formed JSON that fails validation, and
// kBad2 is not JSON at all.
constexpr std::string_view kTeamA = R"({"Rules":[{"Match":{"Namespace":"team-a"},"TokensPerMinute":100}]})";
constexpr std::string_view kDefault = R"({"Rules":[{"TokensPerMinute":5}]})";
constexpr std::string_view kBad = R"({"Rules":[{"TokensPerMinute":-1}]})";
constexpr std::string_view kBad2 = R"({"Rules":[)";

class LimitsStoreTest : public ::testing::Test {
 protected:
  size_t logged(std::string_view msg) const { return sink->WithMessage(msg).size(); }

  std::shared_ptr<gw::testing::CaptureSink> sink = std::make_shared<gw::testing::CaptureSink>();
  std::shared_ptr<testing::RecordingMetrics> metrics = std::make_shared<testing::RecordingMetrics>();
  // Each test gets a fresh store and sink at debug level, so counts of kApplied and kDecodeFailed
  // start from zero.
  Store store = NewStore(log::Logger(sink, log::kDebug), metrics);
};

// The expected values are 64 lowercase hex characters of a SHA-256 digest, so any one-byte change
// in the text gives a new version.
TEST(LimitsVersion, IsLowerHexSHA256OfTheExactText) {
  EXPECT_EQ(LimitsVersion(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(LimitsVersion("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(LimitsStoreTest, SameTextDecodesOnce) {
  auto first = store.Apply(kTeamA);
  ASSERT_NE(first, nullptr);
  // Repeated identical text returns the very same shared pointer with no second decode: one log
  // line and a single reloaded/activated metric pair.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(store.Apply(kTeamA), first);
  EXPECT_EQ(logged(kApplied), 1u);
  EXPECT_THAT(sink->WithMessage(kApplied)[0], HasSubstr(R"("component":"limits")"));
  EXPECT_THAT(sink->WithMessage(kApplied)[0], HasSubstr(R"("rules":1)"));
  EXPECT_THAT(metrics->Events(), ElementsAre("reloaded success", "activated " + LimitsVersion(kTeamA)));
  EXPECT_EQ(store.Current().Version, LimitsVersion(kTeamA));
  // One more space is another version.
  EXPECT_NE(store.Apply(std::string(kTeamA) + " "), first);
  EXPECT_EQ(logged(kApplied), 2u);
}

TEST_F(LimitsStoreTest, InvalidTextKeepsTheLimitsInForceAndIsRememberedOnce) {
  auto good = store.Apply(kTeamA);
  EXPECT_EQ(store.Apply(kBad), good);
  EXPECT_EQ(store.Apply(kBad), good);
  EXPECT_EQ(logged(kDecodeFailed), 1u);
  EXPECT_THAT(sink->WithMessage(kDecodeFailed)[0], HasSubstr("must not be negative"));
  EXPECT_THAT(sink->WithMessage(kDecodeFailed)[0], HasSubstr(R"("level":"ERROR")"));
  EXPECT_EQ(store.Current().Rejected, LimitsVersion(kBad));
  EXPECT_EQ(store.Current().Version, LimitsVersion(kTeamA));
  // Only the last refusal is remembered: A, B, A decodes A again.
  store.Apply(kBad2);
  store.Apply(kBad);
  EXPECT_EQ(logged(kDecodeFailed), 3u);
  // The good text in force is still recognised without a new activation,
  // and a new good one clears the memo.
  EXPECT_EQ(store.Apply(kTeamA), good);
  EXPECT_EQ(logged(kApplied), 1u);
  EXPECT_NE(store.Apply(kDefault), good);
  EXPECT_EQ(store.Current().Rejected, "");
  EXPECT_THAT(metrics->Events(), ::testing::Contains("reloaded failure"));
}

TEST_F(LimitsStoreTest, EmptyTextClearsTheLimits) {
  ASSERT_NE(store.Apply(kTeamA), nullptr);
  // Empty text is not an error. It clears the limits to null and still records the version of the
  // empty string.
  EXPECT_EQ(store.Apply(""), nullptr);
  EXPECT_EQ(logged(kCleared), 1u);
  EXPECT_EQ(store.Current().Limits, nullptr);
  EXPECT_EQ(store.Current().Version, LimitsVersion(""));
}

TEST(LimitsStoreAbsent, DoesNothing) {
  // A default-constructed store tests false, returns null from Apply and records no version.
  Store absent;
  EXPECT_FALSE(absent);
  EXPECT_EQ(absent.Apply(kTeamA), nullptr);
  EXPECT_EQ(absent.Current().Version, "");
}

}  // namespace
}  // namespace gw::limits
