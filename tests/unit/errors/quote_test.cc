/*
 * Tests Quote, which puts a string in double quotes and escapes quotes, backslashes, control
 * characters, invalid UTF-8 bytes and some non-printing code points while keeping printable
 * non-ASCII text. Also tests ErrnoText, which gives an errno's message in lower case.
 */
#include "errors/quote.h"

#include <gtest/gtest.h>

namespace gw {
namespace {

TEST(QuoteTest, EscapesLikeGoVerbQ) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"/run/gw.sock", R"("/run/gw.sock")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\nnl", R"("tab\there\nnl")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},            // printable non-ASCII kept
      {"\xff\xfe", R"("\xff\xfe")"},                 // invalid UTF-8 bytes
      {"\xe2\x80\xa8", R"("\u2028")"},               // line separator
      {"\xc2\x85", R"("\u0085")"},                   // C1 control
      {"\xf3\xa0\x80\x81", "\"\xf3\xa0\x80\x81\""},  // supplementary plane kept
  };
  // The input is streamed after a failure so the failing case is named.
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(QuoteTest, ErrnoTextIsLowerCase) { EXPECT_EQ(ErrnoText(2), "no such file or directory"); }

}  // namespace
}  // namespace gw
