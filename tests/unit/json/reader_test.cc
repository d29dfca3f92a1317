/*
 * Tests the JSON reader that binds object members to record fields. Each record type has a
 * ReadInto overload that gives a Binding its map from member names to fields. Decode<T> reads a
 * whole document into a T, while ParseDocument hands a callback the Reader directly. The cases fix
 * the conventions: exact names before case-folded ones, the last duplicate wins, and null clears
 * optional and container fields but not plain ones. Numbers must fit their field exactly, and any
 * syntax error anywhere fails the whole read with a message prefixed json:.
 */
#include "json/reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace gw::json {
namespace {

// A record with one field of every kind the conventions cover.
struct Inner {
  std::string Name;
  int32_t Count = 0;
  // Defaulted equality lets EXPECT_EQ compare whole Inner values.
  friend bool operator==(const Inner&, const Inner&) = default;
};

struct Record {
  std::string Text;
  int32_t Small = 0;
  int64_t Big = 0;
  double Real = 0;
  bool Flag = false;
  // Maybe tells a present zero apart from an absent or null member.
  std::optional<double> Maybe;
  std::vector<std::string> Items;
  // List records presence as well as contents: [] gives an empty but present list, and null gives
  // an absent one.
  List<int32_t> Numbers;
  Object Generic;
  // Raw keeps the member's exact source text and stays empty when the member is absent.
  RawJSON Raw;
  Inner Nested;
  std::optional<Inner> MaybeNested;
};

// The binding is built once, on the first call, because a function-local static is initialized
// only once. It is allocated with new and kept for the life of the program. Field returns the
// binding, so the calls chain.
Status ReadInto(Reader& r, Inner& v) {
  static const auto* b = &(*new Binding<Inner>()).Field("name", &Inner::Name).Field("count", &Inner::Count);
  return b->Read(r, v);
}

// Names are matched exactly first. A folded match goes to the first field declared with that name,
// so CASE reaches Text through Case.
Status ReadInto(Reader& r, Record& v) {
  static const auto* b = &(*new Binding<Record>())
                              .Field("text", &Record::Text)
                              .Field("small", &Record::Small)
                              .Field("big", &Record::Big)
                              .Field("real", &Record::Real)
                              .Field("flag", &Record::Flag)
                              .Field("maybe", &Record::Maybe)
                              .Field("items", &Record::Items)
                              .Field("numbers", &Record::Numbers)
                              .Field("generic", &Record::Generic)
                              .Field("raw", &Record::Raw)
                              .Field("nested", &Record::Nested)
                              .Field("maybe_nested", &Record::MaybeNested)
                              // Two fields whose names differ only in case:
                              // the exact match must win over the folded one.
                              .Field("Case", &Record::Text)
                              .Field("case", &Record::Big);
  return b->Read(r, v);
}

// Small and Big receive the exact int32 and int64 limits, and an unknown member is skipped.
// maybe_nested has no name member, so its Name keeps the default empty value.
TEST(ReaderTest, ReadsEveryFieldKind) {
  Result<Record> r = Decode<Record>(R"({
    "text": "a\u00e9\n", "small": -2147483648, "big": 9223372036854775807, "real": 1.5e3,
    "flag": true, "maybe": 0, "items": ["x","y"], "numbers": [], "generic": {"b":[1,"2"],"a":null},
    "raw": [ 1 , {"k" : "v"} ], "nested": {"name":"n","count":3}, "maybe_nested": {"count":1},
    "ignored": {"deep": [true, false, null, 1e300]}
  })");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Text, "a\xC3\xA9\n");
  EXPECT_EQ(r->Small, -2147483648);
  EXPECT_EQ(r->Big, 9223372036854775807);
  EXPECT_EQ(r->Real, 1500);
  EXPECT_TRUE(r->Flag);
  EXPECT_EQ(r->Maybe, std::optional<double>(0));
  EXPECT_EQ(r->Items, (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(r->Numbers.empty());
  EXPECT_TRUE(r->Numbers.present());
  EXPECT_EQ(r->Generic.size(), 2u);
  EXPECT_TRUE(r->Generic.at("a").is_null());
  EXPECT_EQ(r->Raw.text, R"([ 1 , {"k" : "v"} ])");
  EXPECT_EQ(r->Nested, (Inner{"n", 3}));
  EXPECT_EQ(r->MaybeNested, std::optional<Inner>(Inner{"", 1}));
}

// Raw text runs from the value's first byte to its last: escapes and inner spacing are kept,
// surrounding white space is not. With duplicate raw members, the last value's text wins.
TEST(ReaderTest, RawKeepsTheValueTextExactly) {
  const struct {
    const char* body;
    const char* raw;
  } cases[] = {
      {R"({"raw":"a\u0041\"b"})", R"("a\u0041\"b")"},
      {R"({"raw":1E+2 })", "1E+2"},
      {R"({"raw":-0.0,"text":"x"})", "-0.0"},
      {R"({"raw":null})", "null"},
      {R"({"raw":true})", "true"},
      {R"({"raw" :	{ "a" : [ ] }	})", R"({ "a" : [ ] })"},
      {R"({"raw":[1,2],"raw":"last"})", R"("last")"},
  };
  for (const auto& c : cases) {
    Result<Record> r = Decode<Record>(c.body);
    ASSERT_TRUE(r.ok()) << c.body << ": " << r.error().message();
    EXPECT_EQ(r->Raw.text, c.raw) << c.body;
  }
  // A raw member that is absent stays empty, which is how omission knows.
  EXPECT_TRUE(Decode<Record>(R"({"text":"x"})")->Raw.empty());
}

TEST(ReaderTest, NamesMatchExactlyFirstThenWithoutCase) {
  Result<Record> r = Decode<Record>(R"({"TEXT":"folded","Small":4,"NeStEd":{"NAME":"n"}})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Text, "folded");
  EXPECT_EQ(r->Small, 4);
  EXPECT_EQ(r->Nested.Name, "n");

  // "case" names Big exactly; "Case" names Text exactly; "CASE" folds to
  // the first field declared with that name, Text.
  r = Decode<Record>(R"({"case":7,"Case":"exact","text":"t"})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Big, 7);
  EXPECT_EQ(r->Text, "t");
  r = Decode<Record>(R"({"CASE":"folded"})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Text, "folded");

  // Keys are matched after unescaping.
  r = Decode<Record>(R"({"t\u0065xt":"escaped"})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Text, "escaped");
  r = Decode<Record>(R"({"\u0054EXT":"escaped and folded","sm\"all":1,"small\\":2})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Text, "escaped and folded");
  EXPECT_EQ(r->Small, 0);
  EXPECT_EQ(Decode<Record>("{\"\xC5\xBFmall\":9}")->Small, 9);  // long s folds to s
}

// null empties optionals, vectors, Lists and generic objects. Plain values and non-optional
// records keep what the earlier duplicate set.
TEST(ReaderTest, LastDuplicateWinsAndNullRules) {
  Result<Record> r =
      Decode<Record>(R"({"text":"first","text":"second","items":["a"],"items":null,"maybe":1,"maybe":null,)"
                     R"("small":5,"small":null,"nested":{"name":"n"},"nested":null,"generic":{"a":1},"generic":null,)"
                     R"("maybe_nested":{"name":"m"},"maybe_nested":null,"numbers":[1],"numbers":null})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Text, "second");
  EXPECT_TRUE(r->Items.empty());
  EXPECT_FALSE(r->Maybe.has_value());
  // null leaves plain fields as they were; it does not reset them.
  EXPECT_EQ(r->Small, 5);
  EXPECT_EQ(r->Nested.Name, "n");
  EXPECT_TRUE(r->Generic.empty());
  EXPECT_FALSE(r->MaybeNested.has_value());
  EXPECT_FALSE(r->Numbers.present());

  // A document that is null reads as an empty record.
  r = Decode<Record>(" null ");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Text, "");
}

// Integers accept only integral literals within range, so 1.0 and 1e2 fail even though their
// values are whole. Ignored and raw members are still fully validated, anything after the document
// fails, and the document must be an object or null.
TEST(ReaderTest, FailuresFailTheWholeRead) {
  const struct {
    const char* body;
    const char* why;
  } cases[] = {
      {R"({"small":"10"})", "string for an integer"},
      {R"({"small":1.5})", "fraction for an integer"},
      {R"({"small":1e2})", "exponent for an integer"},
      {R"({"small":1.0})", "integral fraction for an integer"},
      {R"({"small":2147483648})", "above int32"},
      {R"({"small":-2147483649})", "below int32"},
      {R"({"big":9223372036854775808})", "above int64"},
      {R"({"big":123456789012345678901234567890})", "far above int64"},
      {R"({"real":1e400})", "double overflow"},
      {R"({"real":"1"})", "string for a double"},
      {R"({"flag":1})", "number for a bool"},
      {R"({"text":["a"]})", "array for text"},
      {R"({"text":{}})", "object for text"},
      {R"({"items":{}})", "object for a list"},
      {R"({"items":[1]})", "wrong element type"},
      {R"({"generic":[1]})", "array for a generic object"},
      {R"({"nested":"x"})", "string for a record"},
      {R"({"nested":{"count":"1"}})", "wrong type one level down"},
      {R"([])", "array document"},
      {R"("text")", "string document"},
      {R"({"text":"x"} {})", "two documents"},
      {R"({"text":"x"}])", "trailing bracket"},
      {R"({"text":"x")", "unterminated object"},
      {R"({"ignored":[1,tru]})", "invalid literal in an ignored member"},
      {R"({"ignored":01})", "leading zero in an ignored member"},
      {R"({"ignored":"\x"})", "bad escape in an ignored member"},
      {R"({"raw":[1,}]})", "invalid raw value"},
      {"", "empty body"},
      {"   ", "white space only"},
      {R"({"text":"a",})", "trailing comma"},
      {"null1", "a literal followed by junk as the document"},
      {R"({"flag":truex})", "a literal followed by junk as a member"},
  };
  for (const auto& c : cases) {
    Result<Record> r = Decode<Record>(c.body);
    EXPECT_FALSE(r.ok()) << c.why << ": " << c.body;
    if (!r.ok()) {
      // Every kind of failure shares the json: prefix.
      EXPECT_TRUE(r.error().message().starts_with("json: ")) << r.error().message();
    }
  }
}

// The member path is given outermost first, one member "name": per level, followed by the cause.
TEST(ReaderTest, ErrorsNameTheMember) {
  Result<Record> r = Decode<Record>(R"({"nested":{"count":1.5}})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "json: member \"nested\": member \"count\": cannot read number with a fraction or exponent as integer");
}

// Each invalid sequence becomes U+FFFD, the bytes EF BF BD. FF is never valid, and C3 starts a
// two-byte sequence that the closing quote cuts short.
TEST(ReaderTest, InvalidUTF8ReadsAsReplacementCharacters) {
  Result<Record> r = Decode<Record>(
      "{\"text\":\"a\xFF"
      "b\xC3\"}");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Text,
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
}

// An escaped high surrogate needs an escaped low one right after it; otherwise each unpaired
// escape becomes U+FFFD, so the reversed pair gives two. A proper pair combines into one four-byte
// character.
TEST(ReaderTest, UnpairedSurrogateEscapesReadAsReplacementCharacters) {
  const struct {
    const char* body;
    const char* text;
  } cases[] = {
      {R"({"text":"a\ud800b"})",
       "a\xEF\xBF\xBD"
       "b"},
      {R"({"text":"\ud83d\ude00"})", "\xF0\x9F\x98\x80"},          // a pair stays
      {R"({"text":"\ude00\ud83d"})", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // reversed: two
      {R"({"text":"\uD83Dx","big":1})", "\xEF\xBF\xBDx"},
      {R"({"text":"\\ud800"})", "\\ud800"},                        // an escaped backslash
      {"{\"text\":\"\\ud800\xFF\"}", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // with invalid UTF-8 too
  };
  for (const auto& c : cases) {
    Result<Record> r = Decode<Record>(c.body);
    ASSERT_TRUE(r.ok()) << c.body << ": " << r.error().message();
    EXPECT_EQ(r->Text, c.text) << c.body;
  }
  // Recovery does not make other broken strings readable.
  EXPECT_FALSE(Decode<Record>(R"({"text":"\ud800\q"})").ok());
  EXPECT_FALSE(Decode<Record>(R"({"text":"\ud800)").ok());
}

// RawObject orders members by name, ascending, and keeps the raw text of the last duplicate. null
// gives an empty object, and a non-object fails.
TEST(ReaderTest, RawObjectKeepsMembersInAscendingOrder) {
  Result<RawObject> r = Decode<RawObject>(R"({"b": [1, 2], "a": "x", "b": {"c" : 1}})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ(r->begin()->first, "a");
  EXPECT_EQ(r->at("b").text, R"({"c" : 1})");
  EXPECT_TRUE(Decode<RawObject>("null")->empty());
  EXPECT_FALSE(Decode<RawObject>("[1]").ok());
}

// The root's member names come from the same parse that reads the record:
// every spelling, in document order, repeats included, and only the root's.
TEST(ReaderTest, DecodeNotingTellsTheRootMembers) {
  const struct {
    const char* body;
    bool object;
    std::vector<std::string> names;
  } cases[] = {
      {R"({"text":"a","Text":"b","nested":{"name":"n"},"text":"c"})", true, {"text", "Text", "nested", "text"}},
      {R"({"t\u0065xt":"a"})", true, {"text"}},
      {"{}", true, {}},
      {"null", false, {}},
      // Read a second time after recovery: the names are not noted twice.
      {"{\"text\":\"a\xFF\",\"big\":1}", true, {"text", "big"}},
      {R"({"text":"\ud800","small":2})", true, {"text", "small"}},
  };
  // members is fresh for each case, and Object is false for a null document.
  for (const auto& c : cases) {
    RootMembers members;
    Result<Record> r = DecodeNoting<Record>(c.body, members);
    ASSERT_TRUE(r.ok()) << c.body << ": " << r.error().message();
    EXPECT_EQ(members.Object, c.object) << c.body;
    EXPECT_EQ(members.Names, c.names) << c.body;
  }
  RootMembers members;
  EXPECT_FALSE(DecodeNoting<Record>(R"({"text":1})", members).ok());
  EXPECT_FALSE(DecodeNoting<Record>("[]", members).ok());
}

TEST(ReaderTest, NestedDocumentsInsideACallback) {
  // A read may start another read on the same thread (a raw member parsed
  // while the outer document is still open).
  struct Outer {
    RawJSON Raw;
    std::string Inner;
  };
  Outer out;
  // ForEachMember hands each member's value reader to the callback. ReadRaw copies the member's
  // text, and Decode then parses that text while the outer parse is still open, after which the
  // outer read must still finish.
  Status st = ParseDocument(R"({"raw":{"name":"x"}})", [&](Reader& r) -> Status {
    return r.ForEachMember([&](std::string_view, Reader& v) -> Status {
      Status s = v.ReadRaw(out.Raw.text);
      if (!s.ok()) return s;
      Result<Inner> inner = Decode<Inner>(out.Raw.text);
      if (!inner.ok()) return inner.error();
      out.Inner = inner->Name;
      return {};
    });
  });
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(out.Inner, "x");
}

// A hundred thousand nested arrays must make each entry point fail, including inside an ignored
// member.
TEST(ReaderTest, DeepNestingFailsCleanly) {
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  EXPECT_FALSE(Parse(deep).ok());
  EXPECT_FALSE(Decode<Record>("{\"ignored\":" + deep + "}").ok());
  EXPECT_FALSE(Valid(deep));
}

}  // namespace
}  // namespace gw::json
