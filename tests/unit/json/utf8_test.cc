#include "json/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace gw::json {
namespace {

// "é" is two bytes, "€" three, "😀" four.
TEST(CutUTF8Test, NeverHalvesACharacterAndKeepsOtherBytes) {
  struct Case {
    std::string in;
    size_t limit;
    std::string want;
  };
  const Case cases[] = {
      {"abc", 3, "abc"},
      {"abc", 2, "ab"},
      {"", 0, ""},
      {"a\xc3\xa9", 2, "a"},          // the cut would split é
      {"a\xc3\xa9", 3, "a\xc3\xa9"},  // it fits
      {"\xe2\x82\xac\xe2\x82\xac", 4, "\xe2\x82\xac"},
      {"\xf0\x9f\x98\x80x", 3, ""},           // a four-byte character does not fit at all
      {"ab\xff\xfe", 3, "ab\xff"},            // bytes that are not UTF-8 are kept as they are
      {"a\x80\x80\x80\x80", 3, "a\x80\x80"},  // stray continuation bytes are kept too
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CutUTF8(c.in, c.limit), c.want) << testing::PrintToString(c.in) << " at " << c.limit;
  }
}

TEST(ValidUTF8PrefixTest, StopsAtTheFirstInvalidByteOrTheLimit) {
  struct Case {
    std::string in;
    size_t limit;
    std::string want;
  };
  const Case cases[] = {
      {"abc", 10, "abc"},
      {"abc", 2, "ab"},
      {"a\xc3\xa9z", 2, "a"},
      {"a\xc3\xa9z", 3, "a\xc3\xa9"},
      {"ab\xffzz", 10, "ab"},       // invalid byte
      {"a\xc0\xafz", 10, "a"},      // overlong form
      {"a\xed\xa0\x80z", 10, "a"},  // surrogate
      {"a\xe2\x82", 10, "a"},       // truncated sequence
      {"\xf0\x9f\x98\x80", 4, "\xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidUTF8Prefix(c.in, c.limit), c.want) << testing::PrintToString(c.in) << " at " << c.limit;
  }
}

}  // namespace
}  // namespace gw::json
