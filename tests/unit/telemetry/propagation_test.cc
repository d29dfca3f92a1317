/*
 * Checks W3C trace-context handling and the trace sampler. Traceparent parsing accepts only
 * well-formed values under version rules, and formatting writes version 00 with only the sampled
 * flag. Tracestate is either kept, trimmed of blanks and empty members, or dropped whole. Header
 * extraction and injection join the two headers on a string map. The sampler lets a parent's
 * sampled flag decide, and otherwise compares the low 64 bits of the trace id against the ratio.
 * The last test makes trace and span ids on several threads at once and checks none is zero or
 * repeated.
 */
#include "telemetry/propagation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "telemetry/sdk/trace/sampler.h"
#include "telemetry/sdk/trace/trace_ids.h"

namespace gw::telemetry {
namespace {

constexpr char kTrace[] = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr char kSpan[] = "00f067aa0ba902b7";

// Builds "version-trace-span-flags" so each case can break exactly one field.
std::string Parent(std::string_view version, std::string_view trace, std::string_view span, std::string_view flags) {
  return std::string(version) + "-" + std::string(trace) + "-" + std::string(span) + "-" + std::string(flags);
}

TEST(TraceparentTest, ParsesOnlyWellFormedValues) {
  struct Case {
    std::string name;
    std::string value;
    bool valid;
    bool sampled;
  };
  const std::string zeros32(32, '0'), zeros16(16, '0');
  // Version 00 must have exactly four fields, while a later version may carry more after a dash.
  // Only lower-case hex is accepted, version ff and all-zero ids are rejected, and only the low
  // flag bit is kept, so "03" still reads as sampled.
  const std::vector<Case> cases = {
      {"sampled", Parent("00", kTrace, kSpan, "01"), true, true},
      {"not sampled", Parent("00", kTrace, kSpan, "00"), true, false},
      {"unknown flags are dropped, sampled kept", Parent("00", kTrace, kSpan, "03"), true, true},
      {"spaces and tabs around", " \t" + Parent("00", kTrace, kSpan, "01") + " ", true, true},
      {"later version with more fields", Parent("cc", kTrace, kSpan, "01") + "-what-the-future-brings", true, true},
      {"later version, exact size", Parent("01", kTrace, kSpan, "00"), true, false},
      {"empty", "", false, false},
      {"all-zero trace id", Parent("00", zeros32, kSpan, "01"), false, false},
      {"all-zero span id", Parent("00", kTrace, zeros16, "01"), false, false},
      {"version ff", Parent("ff", kTrace, kSpan, "01"), false, false},
      {"upper-case trace id", Parent("00", "4BF92F3577B34DA6A3CE929D0E0E4736", kSpan, "01"), false, false},
      {"upper-case version", Parent("0A", kTrace, kSpan, "01"), false, false},
      {"upper-case flags", Parent("00", kTrace, kSpan, "0A"), false, false},
      {"version 00 with more fields", Parent("00", kTrace, kSpan, "01") + "-01", false, false},
      {"later version, no dash after flags", Parent("01", kTrace, kSpan, "01") + "x", false, false},
      {"short trace id", Parent("00", std::string(kTrace).substr(1), kSpan, "01"), false, false},
      {"long span id", Parent("00", kTrace, std::string(kSpan) + "0", "01"), false, false},
      {"wrong separator", "00_" + std::string(kTrace) + "-" + kSpan + "-01", false, false},
      {"non-hex", Parent("00", kTrace, "00f067aa0ba902bz", "01"), false, false},
      {"truncated", Parent("00", kTrace, kSpan, "0"), false, false},
  };
  for (const Case& c : cases) {
    SpanContext sc = ParseTraceparent(c.value);
    EXPECT_EQ(sc.IsValid(), c.valid) << c.name;
    if (!c.valid) continue;
    EXPECT_EQ(sc.TraceIDHex(), kTrace) << c.name;
    EXPECT_EQ(sc.SpanIDHex(), kSpan) << c.name;
    EXPECT_EQ(sc.IsSampled(), c.sampled) << c.name;
    // A context parsed from a header is marked remote.
    EXPECT_TRUE(sc.Remote) << c.name;
  }
}

TEST(TraceparentTest, FormatRoundTripsAndWritesOnlyTheSampledFlag) {
  SpanContext sc = ParseTraceparent(Parent("00", kTrace, kSpan, "01"));
  EXPECT_EQ(FormatTraceparent(sc), Parent("00", kTrace, kSpan, "01"));
  // Flags 0xff format as "01": bits other than sampled are never written.
  sc.Flags = 0xff;
  EXPECT_EQ(FormatTraceparent(sc), Parent("00", kTrace, kSpan, "01"));
  sc.Flags = 0;
  EXPECT_EQ(FormatTraceparent(sc), Parent("00", kTrace, kSpan, "00"));
  // A later version is answered in the version this side speaks.
  EXPECT_EQ(FormatTraceparent(ParseTraceparent(Parent("02", kTrace, kSpan, "01") + "-x")),
            Parent("00", kTrace, kSpan, "01"));
}

TEST(TracestateTest, KeepsValidListsNormalisedAndDropsInvalidOnesWhole) {
  struct Case {
    std::string value;
    std::string want;
  };
  // Builds "k0=v,...,k32=v", a list of 33 members.
  std::string many;
  for (int i = 0; i < 33; ++i) many += (i ? "," : "") + std::string("k") + std::to_string(i) + "=v";
  // Cutting at the last comma drops k32=v, leaving 32 members, which is still accepted.
  std::string thirty_two = many.substr(0, many.rfind(','));
  // A member may be tenant@vendor, where the tenant may start with a digit. The list is dropped
  // whole on an upper-case key or vendor, a key starting with a digit, a duplicate key, a missing
  // or empty value, a second '=', an empty vendor, a control byte, a value of 257 characters or 33
  // members.
  const std::vector<Case> cases = {
      {"congo=t61rcWkgMzE", "congo=t61rcWkgMzE"},
      {"rojo=00f067aa0ba902b7, congo=t61rcWkgMzE", "rojo=00f067aa0ba902b7,congo=t61rcWkgMzE"},
      {" a=1 ,, \t,b=2 ", "a=1,b=2"},
      {"tenant@vendor=x,0tenant@v=y", "tenant@vendor=x,0tenant@v=y"},
      {"key-_*/9=value with spaces inside", "key-_*/9=value with spaces inside"},
      {"", ""},
      {"Upper=1", ""},
      {"1key=1", ""},
      {"a=1,a=2", ""},
      {"novalue", ""},
      {"a=", ""},
      {"a=b=c", ""},
      {"a=1,b", ""},
      {"a@=1", ""},
      {"a@Vendor=1", ""},
      {"a=\x7f", ""},
      {"a=" + std::string(257, 'v'), ""},
      {thirty_two, thirty_two},
      {many, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseTracestate(c.value), c.want) << c.value;
}

TEST(ExtractTest, ReadsTraceparentWithTracestateAndIgnoresABrokenTracestate) {
  std::map<std::string, std::string> headers = {{"traceparent", Parent("00", kTrace, kSpan, "01")},
                                                {"tracestate", "a=1"}};
  SpanContext sc = ExtractTraceContext(headers);
  ASSERT_TRUE(sc.IsValid());
  EXPECT_EQ(sc.TraceState, "a=1");

  // A broken tracestate is dropped, but the traceparent around it still gives a valid context.
  headers["tracestate"] = "A=1";
  sc = ExtractTraceContext(headers);
  ASSERT_TRUE(sc.IsValid());
  EXPECT_EQ(sc.TraceState, "");

  headers["traceparent"] = "garbage";
  EXPECT_FALSE(ExtractTraceContext(headers).IsValid());
  // Without a traceparent, a tracestate alone yields no context.
  EXPECT_FALSE(ExtractTraceContext({{"tracestate", "a=1"}}).IsValid());
}

TEST(InjectTest, WritesTracestateOnlyWhenCarried) {
  SpanContext sc = ParseTraceparent(Parent("00", kTrace, kSpan, "00"));
  std::map<std::string, std::string> headers;
  InjectTraceContext(sc, headers);
  // With an empty TraceState only traceparent is written.
  EXPECT_EQ(headers, (std::map<std::string, std::string>{{"traceparent", Parent("00", kTrace, kSpan, "00")}}));
  sc.TraceState = "a=1";
  InjectTraceContext(sc, headers);
  EXPECT_EQ(headers.at("tracestate"), "a=1");
  std::map<std::string, std::string> none;
  // An invalid context writes no headers at all.
  InjectTraceContext(SpanContext{}, none);
  EXPECT_TRUE(none.empty());
}

TraceID TraceWithLow(uint64_t low) {
  TraceID id{};
  id[0] = 0xab;  // the high half plays no part in the decision
  // Stores the 64-bit value big-endian in bytes 8 to 15: shift 0 goes to byte 15, shift 56 to byte
  // 8.
  for (int i = 0; i < 8; ++i) id[15 - i] = static_cast<uint8_t>(low >> (8 * i));
  return id;
}

TEST(SamplerTest, ParentDecidesElseTraceIdRatio) {
  SpanContext sampled_parent = ParseTraceparent(Parent("00", kTrace, kSpan, "01"));
  SpanContext unsampled_parent = ParseTraceparent(Parent("00", kTrace, kSpan, "00"));
  SpanContext local_sampled = sampled_parent;
  local_sampled.Remote = false;
  const SpanContext root;
  struct Case {
    std::string name;
    double ratio;
    SpanContext parent;
    uint64_t low;
    bool want;
  };
  // A valid parent, remote or local, decides by its sampled flag whatever the ratio. For a root,
  // ratio 0.5 gives the bound 2^62 on low>>1: 0x7ffffffffffffffe>>1 = 0x3fffffffffffffff is below
  // it, while 0x8000000000000000>>1 = 2^62 is not. Ratios above 1 sample all, and negative or NaN
  // ratios sample none.
  const std::vector<Case> cases = {
      {"ratio 0 never samples a root", 0, root, 0, false},
      {"ratio 1 always samples a root", 1, root, ~uint64_t{0}, true},
      {"sampled remote parent wins over ratio 0", 0, sampled_parent, 0, true},
      {"sampled local parent wins over ratio 0", 0, local_sampled, 0, true},
      {"unsampled parent wins over ratio 1", 1, unsampled_parent, 0, false},
      // ratio 0.5: sampled when (low >> 1) < 2^62.
      {"just below the bound", 0.5, root, 0x7ffffffffffffffeULL, true},
      {"the low bit plays no part", 0.5, root, 0x7fffffffffffffffULL, true},
      {"at the bound", 0.5, root, 0x8000000000000000ULL, false},
      {"ratio above 1", 7, root, ~uint64_t{0}, true},
      {"negative ratio", -1, root, 0, false},
      {"not a number", std::nan(""), root, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sampler(c.ratio).ShouldSample(c.parent, TraceWithLow(c.low)), c.want) << c.name;
  }
}

TEST(TraceIDsTest, AreNonZeroAndDistinctAcrossThreads) {
  constexpr int kThreads = 4, kEach = 2000;
  // Each thread writes only its own vector, so the pushes need no lock.
  std::vector<std::vector<TraceID>> traces(kThreads);
  std::vector<std::vector<SpanID>> spans(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        traces[t].push_back(NewTraceID());
        spans[t].push_back(NewSpanID());
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<TraceID> trace_set;
  std::set<SpanID> span_set;
  for (int t = 0; t < kThreads; ++t) {
    trace_set.insert(traces[t].begin(), traces[t].end());
    span_set.insert(spans[t].begin(), spans[t].end());
  }
  // 4 threads times 2000 ids gives 8000, so every trace id must be distinct.
  EXPECT_EQ(trace_set.size(), size_t{kThreads * kEach});
  // 8000 random 64-bit ids collide with probability about 2^-38.
  EXPECT_EQ(span_set.size(), size_t{kThreads * kEach});
  // No id may be all zero, since an all-zero id is invalid.
  EXPECT_EQ(trace_set.count(TraceID{}), 0u);
  EXPECT_EQ(span_set.count(SpanID{}), 0u);
}

}  // namespace
}  // namespace gw::telemetry
