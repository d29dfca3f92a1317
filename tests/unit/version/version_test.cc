/*
 * Checks that Parse splits a version string into its core, a pre-release after the first dash and
 * metadata after the plus, and trims surrounding whitespace. It also checks that String() adds the
 * commit in parentheses only when one is given, and that the running build carries a version.
 */
#include "version/version.h"

#include <gtest/gtest.h>

namespace gw::version {
namespace {

TEST(VersionTest, ParseAndDisplay) {
  struct Case {
    std::string full, commit, version, pre, meta, display;
  } cases[] = {
      {"2.4.1-rc1", "0f1e2d3", "2.4.1", "rc1", "", "2.4.1-rc1 (0f1e2d3)"},
      {"  1.0.0\n", "", "1.0.0", "", "", "1.0.0"},
      {"1.2.3+build.5", "abcdef0", "1.2.3", "", "build.5", "1.2.3+build.5 (abcdef0)"},
      {"1.2.3-beta-2+meta-x", "", "1.2.3", "beta-2", "meta-x", "1.2.3-beta-2+meta-x"},
      // A dash after the plus belongs to the metadata, not the pre-release.
      {"1.0+a-b", "", "1.0", "", "a-b", "1.0+a-b"},
  };
  for (const auto& c : cases) {
    const Info info = Parse(c.full, c.commit);
    EXPECT_EQ(info.Version, c.version) << c.full;
    EXPECT_EQ(info.VersionPrerelease, c.pre) << c.full;
    EXPECT_EQ(info.VersionMetadata, c.meta) << c.full;
    EXPECT_EQ(info.String(), c.display) << c.full;
  }
}

TEST(VersionTest, BuildIsStamped) {
  EXPECT_FALSE(Current().Version.empty());
  // An empty commit skips the check; a non-empty one must be seven lowercase hex digits.
  const std::string commit(gitCommit());
  if (!commit.empty()) {
    EXPECT_EQ(commit.size(), 7u);
    EXPECT_EQ(commit.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

}  // namespace
}  // namespace gw::version
