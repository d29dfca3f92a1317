// A read that notes a document's texts sees exactly what a walk of its text
// sees, so a rewrite from the notes writes what the walk writes; and where
// it cannot vouch for that, it says so.

#include "json/notes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "json/reader.h"
#include "json/rewrite.h"

namespace gw::json {
namespace {

// Leaves out everything at a member named "keep".
class keepFilter final : public TextFilter {
 public:
  bool Notes(const Path& path, Kind) const override { return path.empty() || !path.back().Is("keep"); }
};

// What both sides make of a text: "secret" (decoded) becomes "[x]", and
// every text seen is recorded as name or value.
std::optional<std::string> change(bool name, std::string_view text, std::vector<std::string>& seen) {
  seen.push_back((name ? "name:" : "value:") + std::string(text));
  if (text == "secret") return "[x]";
  return std::nullopt;
}

// The walk with the same filter and change.
class walkProbe final : public RewriteVisitor {
 public:
  Entry Enter(const Path& path, Kind kind) override {
    return keepFilter().Notes(path, kind) ? Entry::Visit() : Entry::Keep();
  }
  std::optional<std::string> String(const Path&, std::string_view text) override { return change(false, text, seen); }
  std::optional<std::string> Name(const Path&, std::string_view name) override { return change(true, name, seen); }

  std::vector<std::string> seen;
};

// A record that binds one member and lets the reader skip the rest: the
// skipped members are noted all the same.
struct partial {
  std::string A;
};

Status ReadInto(Reader& r, partial& p) {
  return StaticBinding<partial>([](auto& b) { b.Field("a", &partial::A); }).Read(r, p);
}

struct noted {
  Status status;
  TextNotes notes;
};

// Reads `doc` in each of the ways the reader consumes values: as a generic
// tree, member by member as raw values, and as a record that skips members.
std::vector<noted> readEachWay(const std::string& doc) {
  const keepFilter filter;
  std::vector<noted> out(3);
  out[0].status = ParseDocument(
      doc,
      [](Reader& r) {
        Value v;
        return r.ReadValue(v);
      },
      filter, out[0].notes);
  out[1].status = ParseDocument(
      doc,
      [](Reader& r) {
        RawObject o;
        return ReadInto(r, o);
      },
      filter, out[1].notes);
  Result<partial> p = DecodeNotingTexts<partial>(doc, filter, out[2].notes);
  if (!p.ok()) out[2].status = p.error();
  return out;
}

TEST(TextNotesTest, RewriteFromNotesWritesWhatTheWalkWrites) {
  const std::string docs[] = {
      R"({"a":"plain","b":["secret", 1, null, true, {"secret":"x"}]})",
      R"( { "a" : "secret" , "z" : [ ] , "m" : { } } )",
      R"({"a":"secret","a":"secret","A":"secret"})",
      R"({"s\u0065cret":"s\u0065cr\u0065t","\"q\\":"tail\\","e":"\/secret"})",
      R"({"digits":"\u0034\u0031\u0031\u0031","pair":"\ud83d\ude00secret"})",
      R"({"keep":{"x":"secret","secret":"secret"},"y":"secret","n":{"keep":"secret"}})",
      R"({"a":"caf\u00e9","b":"caf)"
      "\xC3\xA9"
      R"(","c":"tab\tnew\nline","d":"a\"b"})",
      R"({"deep":[[[[{"secret":[["secret"]]}]]]],"num":-1.5e3})",
      R"({"a":"x"}   )",
  };
  for (const std::string& doc : docs) {
    SCOPED_TRACE(doc);
    walkProbe walk;
    Result<std::optional<std::string>> walked = Rewrite(doc, walk);
    ASSERT_TRUE(walked.ok()) << walked.error().message();
    for (noted& read : readEachWay(doc)) {
      ASSERT_TRUE(read.status.ok()) << read.status.error().message();
      ASSERT_TRUE(read.notes.Complete);
      std::vector<std::string> seen;
      std::optional<std::string> rewritten = RewriteNoted(
          doc, read.notes,
          [&seen](const NotedText& text, std::string_view decoded) { return change(text.Name, decoded, seen); });
      EXPECT_EQ(seen, walk.seen);
      EXPECT_EQ(rewritten, *walked);
    }
  }
}

std::string nested(int arrays, std::string_view inner) {
  return std::string(static_cast<size_t>(arrays), '[') + std::string(inner) +
         std::string(static_cast<size_t>(arrays), ']');
}

TEST(TextNotesTest, NotesSayWhenTheyCannotVouchForTheWalk) {
  struct Case {
    const char* name;
    std::string doc;
    bool read;      // the read succeeds
    bool complete;  // the notes are complete
  };
  const Case cases[] = {
      {"a plain document", R"({"a":"x"})", true, true},
      {"invalid UTF-8: the read takes a repaired copy", "{\"a\":\"x\xff\"}", true, false},
      {"an escaped unpaired surrogate: repaired too", R"({"a":"\ud800x"})", true, false},
      {"a lone low surrogate", R"({"a":"\udc00"})", true, false},
      {"nesting the walk still takes", "{\"n\":" + nested(510, "\"x\"") + "}", true, true},
      {"a text as deep as the walk refuses", "{\"n\":" + nested(511, "\"x\"") + "}", true, false},
      {"a number as deep as the walk refuses", "{\"n\":" + nested(511, "1") + "}", true, false},
      {"nesting the read refuses", "{\"n\":" + nested(512, "1") + "}", false, false},
      {"not JSON", R"({"a":)", false, false},
      {"a control character in a string", "{\"a\":\"x\x01\"}", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    walkProbe walk;
    const bool walks = Rewrite(c.doc, walk).ok();
    for (noted& read : readEachWay(c.doc)) {
      EXPECT_EQ(read.status.ok(), c.read) << (read.status.ok() ? "" : read.status.error().message());
      EXPECT_EQ(read.notes.Complete, c.complete);
      // Whenever the notes vouch for the walk, the walk takes the document.
      if (read.notes.Complete) {
        EXPECT_TRUE(walks);
      }
    }
  }
}

TEST(TextNotesTest, ARootLeftOutNotesNothing) {
  class none final : public TextFilter {
   public:
    bool Notes(const Path&, Kind) const override { return false; }
  };
  TextNotes notes;
  Status st = ParseDocument(R"({"a":["secret"],"b":"secret"})",
                            [](Reader& r) {
                              Value v;
                              return r.ReadValue(v);
                            },
                            none(), notes);
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(notes.Complete);
  EXPECT_TRUE(notes.Texts.empty());
}

}  // namespace
}  // namespace gw::json
