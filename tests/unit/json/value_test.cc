/*
 * Parses JSON text into a Value tree, writes it back with WriteValue and checks the normalised
 * output and a second round trip. It also checks that bad input is refused and that the typed
 * accessors work.
 */
#include "json/value.h"

#include <gtest/gtest.h>

namespace gw::json {
namespace {

TEST(ValueTest, ParseAndWriteRoundTrips) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      // Objects come out in ascending byte order of their names, bytes above
      // 0x7F after all ASCII ones.
      {R"({"b":1,"a":2,"B":3,"\u00e9":4,"aa":5})", "{\"B\":3,\"a\":2,\"aa\":5,\"b\":1,\"\xC3\xA9\":4}"},
      {R"({"a":1,"a":{"x":2}})", R"({"a":{"x":2}})"},  // last duplicate wins
      {R"([1, 1.0, 1e2, -0, 1E-7, 12345678901234567890123])", "[1,1,100,-0,1e-7,1.2345678901234568e+22]"},
      {R"( "x<y" )", R"("x\u003cy")"},
      {"true", "true"},
      {"null", "null"},
      {R"({"a":[{"b":[]},{}],"c":""})", R"({"a":[{"b":[]},{}],"c":""})"},
  };
  for (const auto& c : cases) {
    Result<Value> v = Parse(c.in);
    ASSERT_TRUE(v.ok()) << c.in << ": " << v.error().message();
    Result<std::string> out = WriteValue(*v);
    ASSERT_TRUE(out.ok());
    // The output is normalised: names are sorted, the last duplicate wins, 1.0 and 1e2 become 1
    // and 100, and "<" is escaped.
    EXPECT_EQ(*out, c.out) << c.in;
    // What is written parses back to the same tree.
    Result<Value> again = Parse(*out);
    ASSERT_TRUE(again.ok());
    // Parsing what was written must give an equal tree, so the normal form loses nothing.
    EXPECT_EQ(*again, *v);
  }
}

// Trailing letters after a literal, trailing commas and a number beyond double range such as 1e999
// are all refused.
TEST(ValueTest, ParseFailures) {
  const char* cases[] = {"",          "{",     "[1,]",  "{\"a\"}", "1e999", "nul",     "[1] [2]", "'a'",  "{\"a\":1,}",
                         "\"\\u12\"", "null1", "nullx", "falsex",  "true1", "[truex]", "-",       "[1x]", "\"a\"x"};
  for (const char* c : cases) {
    EXPECT_FALSE(Parse(c).ok()) << c;
  }
}

TEST(ValueTest, Accessors) {
  Value v = *Parse(R"({"s":"x","n":2,"b":true,"a":[null]})");
  const Object* o = v.if_object();
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(*o->at("s").if_string(), "x");
  EXPECT_EQ(*o->at("n").if_number(), 2);
  EXPECT_EQ(*o->at("b").if_bool(), true);
  EXPECT_TRUE(o->at("a").if_array()->at(0).is_null());
  // An accessor of the wrong kind yields nullptr instead of failing.
  EXPECT_EQ(o->at("s").if_number(), nullptr);
  EXPECT_EQ(KindName(o->at("a").kind()), "array");
}

}  // namespace
}  // namespace gw::json
