#include "json/text.h"

#include <gtest/gtest.h>

namespace gw::json {
namespace {

TEST(TextTest, TrimSpaceRemovesUnicodeWhiteSpace) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\xC2\xA0x\xC2\x85", "x"},          // U+00A0, U+0085
      {"\xE3\x80\x80x\xE2\x80\xA9", "x"},  // U+3000, U+2029
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // U+200B is not white space
      {"\xE1\x9A\x80\xE2\x80\x8A\xE2\x80\xAF\xE2\x81\x9Fx", "x"},
      {"x\xC2", "x\xC2"},          // a cut sequence is kept
      {"\xE2\x80x", "\xE2\x80x"},  // a lead pair before ASCII is not white space
      {"x\xE2\x80\x7F", "x\xE2\x80\x7F"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.out) << c.in;
  }
}

TEST(TextTest, EqualFold) {
  EXPECT_TRUE(EqualFold("MAX_TOKENS", "max_tokens"));
  EXPECT_TRUE(EqualFold("Max_Tokens", "max_tokens"));
  EXPECT_FALSE(EqualFold("max_token", "max_tokens"));
  EXPECT_FALSE(EqualFold("max_tokens_", "max_tokens"));
  EXPECT_TRUE(
      EqualFold("\xE2\x84\xAA"
                "ey",
                "key"));  // Kelvin sign
  EXPECT_TRUE(
      EqualFold("\xC5\xBF"
                "tream",
                "stream"));  // long s
  EXPECT_FALSE(
      EqualFold("\xC5\xBF"
                "tream",
                "xtream"));
  EXPECT_FALSE(EqualFold("max-tokens", "max_tokens"));
}

TEST(TextTest, ReplaceInvalidUTF8) {
  EXPECT_EQ(ReplaceInvalidUTF8("ok \xC3\xA9"), "ok \xC3\xA9");
  EXPECT_EQ(ReplaceInvalidUTF8("\xFF\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(ReplaceInvalidUTF8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}

}  // namespace
}  // namespace gw::json
