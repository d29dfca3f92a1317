/*
 * Checks the JSON output side: AppendDouble's number spelling, the Writer's streaming calls and
 * escaping, and Raw and ParsedRaw for pre-encoded JSON. It also checks that Append and Encode fail
 * on NaN or infinity without touching the output, and when a List writes null.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/number.h"
#include "json/reader.h"

namespace gw::json {
namespace {

// Magnitudes from 1e-6 up to just below 1e21 are written plainly and others in exponent form. Each
// uses the fewest digits that read back as the same double, so 0.1 + 0.2 needs seventeen.
TEST(NumberTest, ShortestFormsAndNotationBoundaries) {
  const struct {
    double in;
    const char* out;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-6, "0.000001"},  // smallest plain magnitude
      {-1e-6, "-0.000001"},
      {9.99e-7, "9.99e-7"},  // just below it: exponent form
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e20, "100000000000000000000"},
      {999999999999999900000.0, "999999999999999900000"},  // largest below 1e21
      {1e21, "1e+21"},                                     // smallest exponent magnitude
      {-1e21, "-1e+21"},
      {1.2345678901234568e+29, "1.2345678901234568e+29"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {123456789012345678.0, "123456789012345680"},
      {3.0e-300, "3e-300"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendDouble(out, c.in));
    EXPECT_EQ(out, c.out) << c.out;
    // It reads back to the same double.
    EXPECT_EQ(std::strtod(out.c_str(), nullptr), c.in) << out;
  }
  // NaN and infinity have no JSON spelling, so AppendDouble returns false and "x" stays as it was.
  std::string out = "x";
  EXPECT_FALSE(AppendDouble(out, std::nan("")));
  EXPECT_FALSE(AppendDouble(out, std::numeric_limits<double>::infinity()));
  EXPECT_EQ(out, "x");
}

// The caller only opens, closes and names members. The Writer places every comma and colon itself.
TEST(WriterTest, CommasAndNesting) {
  std::string out;
  Writer w(out);
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.Int(1);
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.Null();
  w.EndArray();
  w.Key("b");
  w.Bool(false);
  w.Key("c");
  w.Double(2.5);
  w.EndObject();
  ASSERT_TRUE(w.status().ok());
  EXPECT_EQ(out, R"({"a":[1,{},[],null],"b":false,"c":2.5})");
}

TEST(WriterTest, StringsAndKeysAreHTMLSafe) {
  std::string out;
  Writer w(out);
  w.BeginObject();
  w.Key("<k>");
  w.String("a<b>&c \xE2\x80\xA8\xE2\x80\xA9 \xFF\x80 \"\\\n\x01 \xC3\xA9");
  w.EndObject();
  EXPECT_EQ(out, R"({"\u003ck\u003e":"a\u003cb\u003e\u0026c \u2028\u2029 )"
                 "\xEF\xBF\xBD\xEF\xBF\xBD"
                 R"( \"\\\n\u0001 )"
                 "\xC3\xA9\"}");
}

// Raw parses its input, drops whitespace outside strings and applies the same escaping. Existing
// escapes and number spellings are kept, and empty input becomes null.
TEST(WriterTest, RawIsCompactedAndEscaped) {
  const struct {
    const char* raw;
    const char* out;
  } cases[] = {
      {R"( { "a" : [ 1 , 2 ] ,"b":"x y" } )", R"({"a":[1,2],"b":"x y"})"},
      {R"("<&>")", R"("\u003c\u0026\u003e")"},
      {"\"\xE2\x80\xA8\"", R"("\u2028")"},
      {R"("\u0041\"\\ \/")", R"("\u0041\"\\ \/")"},  // escapes already present stay
      {"1E+2", "1E+2"},                              // numbers keep their text
      {"null", "null"},
      {"", "null"},
      {"\"a\xFF\"", "\"a\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    std::string out;
    Writer w(out);
    w.Raw(c.raw);
    ASSERT_TRUE(w.status().ok()) << c.raw;
    EXPECT_EQ(out, c.out) << c.raw;
  }
}

// A value the reader took from a parsed document is written as Raw writes
// it, only without being parsed again.
TEST(WriterTest, ParsedRawWritesWhatRawWrites) {
  const char* raws[] = {
      R"( { "a" : [ 1 , 2 ] ,"b":"x y" } )",
      R"("<&>")",
      "\"\xE2\x80\xA8 \xE2\x80\xA9\"",
      R"("\u0041\"\\ \/ \u003c")",
      "-1.5E+2",
      "null",
      "",
      "\"a\xFF\"",
      R"([{"k":"<v>"},{"k":[true,false,null]}])",
  };
  for (const char* raw : raws) {
    std::string viaRaw;
    // Prefilled with "[1" to show that ParsedRaw appends after content already in the string.
    std::string viaParsed = "[1";
    Writer checked(viaRaw);
    checked.Raw(raw);
    ASSERT_TRUE(checked.status().ok()) << raw;
    Writer trusted(viaParsed);
    trusted.ParsedRaw(raw);
    EXPECT_EQ(viaParsed, "[1" + viaRaw) << raw;
  }

  // Members come out sorted by name, so "a\"&" precedes "b", and each name is escaped like any
  // key.
  RawObject object;
  object["b"] = RawJSON(R"( [ "<" ] )");
  object["a\"&"] = RawJSON("2");
  std::string out;
  Writer w(out);
  WriteParsed(w, object);
  EXPECT_EQ(out, R"({"a\"\u0026":2,"b":["\u003c"]})");
}

TEST(WriterTest, FailuresAreReportedAndLeaveOutputUntouched) {
  const char* bad_raw[] = {"{", "[1,]", "tru", "1 2", "{\"a\":1}}"};
  for (const char* raw : bad_raw) {
    std::string out;
    Writer w(out);
    w.Raw(raw);
    EXPECT_FALSE(w.status().ok()) << raw;
  }

  Object o;
  o["t"] = Value(std::nan(""));
  std::string out = "prefix";
  // The NaN sits inside the object, yet the whole append fails and "prefix" is left as it was.
  Status st = Append(out, o);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(out, "prefix");
  EXPECT_FALSE(Encode(Value(-std::numeric_limits<double>::infinity())).ok());
}

TEST(WriterTest, ListsWriteNullUntilPresent) {
  // A List writes null until MarkPresent or a push_back. After Reset, one push_back gives [3],
  // while an empty std::vector writes [].
  List<int32_t> list;
  EXPECT_EQ(*Encode(list), "null");
  list.MarkPresent();
  EXPECT_EQ(*Encode(list), "[]");
  list.Reset();
  list.push_back(3);
  EXPECT_EQ(*Encode(list), "[3]");
  EXPECT_EQ(*Encode(std::vector<int32_t>{}), "[]");
  EXPECT_EQ(*Encode(std::optional<std::string>{}), "null");
}

}  // namespace
}  // namespace gw::json
