/*
 * Drives Rewrite with a probe visitor that changes some strings, names and numbers, keeps one
 * member's value unvisited and swaps another, then checks the result. Rewrite answers absent when
 * nothing changed. Otherwise it answers the sent text with only the changed spans replaced, and
 * spacing, member order, duplicates and number spellings stay as sent. Another test checks the
 * paths and decoded texts the visitor receives. The last checks that malformed or too deeply
 * nested input is refused rather than rewritten.
 */
#include "json/rewrite.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace gw::json {
namespace {

// Replaces every text (value or name) equal to "secret" by "[x]", every
// number 42 by "n", the value at the member "keep" is kept unvisited and
// the one at "swap" becomes true. Records the path of every string value.
class probe final : public RewriteVisitor {
 public:
  // The root value has an empty path, so both checks must guard path.back(). The scalar document
  // case relies on the root still being visited.
  Entry Enter(const Path& path, Kind) override {
    if (!path.empty() && path.back().Is("keep")) return Entry::Keep();
    if (!path.empty() && path.back().Is("swap")) return Entry::Replace("true");
    return Entry::Visit();
  }
  // Each step becomes "[index]" for an array element or ".name" for a member, so the "c" inside
  // {"m":[{"c":"x"}]} is logged as ".m[0].c".
  std::optional<std::string> String(const Path& path, std::string_view text) override {
    std::string where;
    for (const PathStep& step : path)
      where += step.element ? "[" + std::to_string(step.index) + "]" : "." + std::string(step.name);
    seen.push_back(where + "=" + std::string(text));
    if (text == "secret") return "[x]";
    return std::nullopt;
  }
  std::optional<std::string> Name(const Path&, std::string_view name) override {
    if (name == "secret") return "[x]";
    return std::nullopt;
  }
  std::optional<std::string> Number(const Path&, std::string_view literal) override {
    // The match is on the literal as sent, so 420 and -42 stay. The returned text goes in as raw
    // JSON, which turns 42 into the string "n".
    if (literal == "42") return "\"n\"";
    return std::nullopt;
  }

  std::vector<std::string> seen;
};

TEST(RewriteTest, ReplacesOnlyWhatTheVisitorChanges) {
  struct Case {
    const char* name;
    std::string doc;
    std::optional<std::string> want;  // absent: unchanged
  };
  const Case cases[] = {
      {"nothing to change", R"( {"a" : [1, 2.50, null, true], "b":"plain"} )", std::nullopt},
      {"one text; spacing, order, numbers and nulls as sent", R"({"z":1.0e3, "a" : [ null,"secret" ],"m":{}})",
       R"({"z":1.0e3, "a" : [ null,"[x]" ],"m":{}})"},
      {"every duplicate visited", R"({"a":"secret","a":"secret"})", R"({"a":"[x]","a":"[x]"})"},
      {"an escaped spelling is decoded", R"(["s\u0065cr\u0065t", "\/"])", R"(["[x]", "\/"])"},
      {"member names", R"({"secret":{"secret":"secret"}})", R"({"[x]":{"[x]":"[x]"}})"},
      {"numbers", R"([42, 420, -42])", R"(["n", 420, -42])"},
      {"a kept value is not visited", R"({"keep":{"x":"secret","secret":42},"y":"secret"})",
       R"({"keep":{"x":"secret","secret":42},"y":"[x]"})"},
      {"a replaced value", R"({"swap":{"x":"secret"},"y":[]})", R"({"swap":true,"y":[]})"},
      {"a rewritten text gets the house escaping", "[\"<\xff\"]", "[\"\\u003c\xEF\xBF\xBD\"]"},
      {"invalid UTF-8 is written as U+FFFD even when kept", "[\"a\xff\"]", "[\"a\xEF\xBF\xBD\"]"},
      {"an unpaired surrogate escape too", R"(["a\ud800b"])",
       "[\"a\xEF\xBF\xBD"
       "b\"]"},
      {"a surrogate pair is one character", R"(["\ud83d\ude00"])", std::nullopt},
      {"a scalar document", R"("secret")", R"("[x]")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    probe visitor;
    // Invalid UTF-8 or an unpaired surrogate escape forces a changed result even when the visitor
    // changes nothing, while a valid surrogate pair does not.
    Result<std::optional<std::string>> got = Rewrite(c.doc, visitor);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(RewriteTest, PathsAndDecodedTexts) {
  probe visitor;
  Result<std::optional<std::string>> got =
      Rewrite(R"({"m":[{"c":"x"},{"c":["y","\u00e9"]}],"n\u0061me":"z"})", visitor);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(visitor.seen, (std::vector<std::string>{".m[0].c=x", ".m[1].c[0]=y", ".m[1].c[1]=\xC3\xA9", ".name=z"}));
}

TEST(RewriteTest, RefusesWhatIsNotJSON) {
  // Six hundred balanced brackets are still expected to fail, so this pins a nesting limit below
  // that depth.
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  for (const std::string& doc :
       {std::string(""), std::string("{"), std::string(R"({"a":1,})"), std::string(R"({"a" 1})"), std::string("[01]"),
        std::string("[1.]"), std::string("[-]"), std::string("\"a"), std::string("[\"\\x\"]"),
        std::string("[\"\\u12\"]"), std::string("[\"a\nb\"]"), std::string("[1] [2]"), std::string("nul"),
        std::string("{\"keep\":[1,}"), deep}) {
    SCOPED_TRACE(doc.substr(0, 40));
    probe visitor;
    // The "{\"keep\":[1,}" case shows that a kept value is still checked for syntax even though
    // the visitor never sees it.
    EXPECT_FALSE(Rewrite(doc, visitor).ok());
  }
}

}  // namespace
}  // namespace gw::json
