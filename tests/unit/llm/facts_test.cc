/*
 * Checks that CanonicalFactsFrom, reading a whole response body, and CanonicalStreamFacts, reading
 * an SSE stream, produce the same CanonicalFacts summary. That summary holds the response id, the
 * finish reason of choice 0, the error type, a tool-call count and a compact JSON array of tool
 * calls held within kToolCallBudget. Event and ToolDelta build stream chunks, and F builds
 * expected facts so that each case names only the members it checks. Stream tests pass bytes to
 * Add, whole or in pieces, then read Facts. Some feed events near kFactsBufferLimit to show that
 * an oversized event is dropped, sets ToolCallsTruncated, and leaves later events readable.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/value.h"
#include "llm/canonical_stream_facts.h"
#include "llm/stream.h"

namespace gw::llm {
namespace {

// Wraps one JSON payload as an SSE data event, so "{}" becomes "data: {}\n\n".
std::string Event(const std::string& json) { return EncodeSSEData(json); }

// Builds a chunk for choice 0 carrying a single tool-call delta at the given tool-call index. The
// args text is pasted inside a JSON string without escaping, so callers pass it already escaped,
// as in {\\\"x\\\"}.
std::string ToolDelta(int index, const std::string& id, const std::string& name, const std::string& args) {
  std::string out = R"({"id":"r","choices":[{"index":0,"delta":{"tool_calls":[{"index":)" + std::to_string(index);
  // Leaving the id out lets later pieces of the same call carry only their name and argument text,
  // as streamed continuations do.
  if (!id.empty()) out += R"(,"id":")" + id + "\"";
  out += R"(,"function":{"name":")" + name + R"(","arguments":")" + args + R"("}}]}}]})";
  return out;
}

// Facts with the given members; the others empty.
struct F {
  std::string ID{}, FinishReason{}, ErrorType{};
  int ToolCallCount = 0;
  std::string ToolCalls{};
  bool HasToolCalls = false, ToolCallsTruncated = false;
  // The implicit conversion lets cases compare with CanonicalFacts(want), and lets {} stand for
  // facts with every member empty.
  operator CanonicalFacts() const {
    CanonicalFacts f;
    f.ID = ID;
    f.FinishReason = FinishReason;
    f.ErrorType = ErrorType;
    f.ToolCallCount = ToolCallCount;
    f.ToolCalls = ToolCalls;
    f.HasToolCalls = HasToolCalls;
    f.ToolCallsTruncated = ToolCallsTruncated;
    return f;
  }
};

// Capture is switched on before any bytes arrive, and the whole stream goes to Add in one call;
// tests that need split input drive CanonicalStreamFacts directly.
CanonicalFacts StreamFacts(const std::string& stream, bool capture = true) {
  CanonicalStreamFacts f;
  f.SetCaptureContent(capture);
  f.Add(stream);
  return f.Facts();
}

TEST(CanonicalFactsFromTest, WholeBodies) {
  // A body that fails to read, because it is not JSON or because id is a number, gives empty
  // facts, not partial ones. The count includes every tool_calls element (4 in the mixed case),
  // while the summary keeps only objects. A function member that is not an object leaves name and
  // arguments null.
  const struct {
    const char* name;
    std::string body;
    bool capture;
    F want;
  } cases[] = {
      {"empty body", "", true, {}},
      {"valid JSON without any key sequence", R"({"object":"x","choices":[]})", true, {}},
      {"not JSON", R"("id" <html>)", true, {}},
      {"wrong type fails the read", R"({"id":5,"choices":[]})", true, {}},
      {"id and finish reason",
       R"({"id":"resp-1","choices":[{"index":0,"finish_reason":"stop","message":{"content":"x"}}]})",
       true,
       {.ID = "resp-1", .FinishReason = "stop"}},
      {"choice with index 0 is found after another",
       R"({"id":"r","choices":[{"index":1,"finish_reason":"length","message":{"tool_calls":[{}]}},)"
       R"({"index":0,"finish_reason":"tool_calls","message":{"tool_calls":[{"id":"a","function":{"name":"f","arguments":"{}"}}]}}]})",
       true,
       {.ID = "r",
        .FinishReason = "tool_calls",
        .ToolCallCount = 1,
        .ToolCalls = R"([{"id":"a","name":"f","arguments":"{}"}])",
        .HasToolCalls = true}},
      {"empty tool call list counts", R"({"choices":[{"message":{"tool_calls":[]}}]})", true, {.HasToolCalls = true}},
      {"null tool calls do not", R"({"choices":[{"message":{"tool_calls":null}}]})", true, {}},
      {"capture off keeps counts only",
       R"({"choices":[{"message":{"tool_calls":[{"id":"a","function":{"name":"f"}}]}}]})",
       false,
       {.ToolCallCount = 1, .HasToolCalls = true}},
      {"error type", R"({"error":{"message":"m","type":"upstream_error"}})", true, {.ErrorType = "upstream_error"}},
      {"raw members are kept as sent and compacted, missing ones are null",
       R"({"choices":[{"message":{"tool_calls":[ {"id" : 7, "function" : {"arguments" : {"a" : [1, 2]}}} ]}}]})",
       true,
       {.ToolCallCount = 1, .ToolCalls = R"([{"id":7,"name":null,"arguments":{"a":[1,2]}}])", .HasToolCalls = true}},
      {"calls that are not objects with readable members are skipped",
       R"({"choices":[{"message":{"tool_calls":["x", 1, {"id":"a","function":"notobj"}, {"id":"b"}]}}]})",
       true,
       {.ToolCallCount = 4,
        .ToolCalls = R"([{"id":"a","name":null,"arguments":null},{"id":"b","name":null,"arguments":null}])",
        .HasToolCalls = true}},
      {"an id longer than the budget is null and truncates",
       R"({"choices":[{"message":{"tool_calls":[{"id":")" + std::string(5000, 'x') +
           R"(","function":{"name":"f"}}]}}]})",
       true,
       {.ToolCallCount = 1,
        .ToolCalls = R"([{"id":null,"name":"f","arguments":null}])",
        .HasToolCalls = true,
        .ToolCallsTruncated = true}},
  };
  for (const auto& c : cases) {
    // CanonicalFacts(c.want) converts through F, so unset expected members compare as empty.
    EXPECT_EQ(CanonicalFactsFrom(c.body, c.capture), CanonicalFacts(c.want)) << c.name;
  }
}

// A 5000-byte argument string is far over the per-member bound of 4096 raw bytes shown in
// BoundedRawTest. It becomes null and sets the truncated flag, while id and name survive.
TEST(CanonicalFactsFromTest, LongArgumentsAreNullAndTruncate) {
  const std::string args(5000, 'a');
  const std::string body =
      R"({"id":"r","choices":[{"index":0,"message":{"tool_calls":[{"id":"c","function":{"name":"f","arguments":")" +
      args + R"("}}]}}]})";
  const CanonicalFacts f = CanonicalFactsFrom(body, true);
  EXPECT_EQ(f.ToolCalls, R"([{"id":"c","name":"f","arguments":null}])");
  EXPECT_TRUE(f.ToolCallsTruncated);
}

TEST(CanonicalFactsFromTest, AtMost128CallsAreSummarised) {
  std::string calls;
  // 130 calls of the form {"id":"N"} are enough to exceed the 128-element cap.
  for (int i = 0; i < 130; ++i) {
    if (i) calls += ",";
    calls += R"({"id":")" + std::to_string(i) + R"("})";
  }
  const CanonicalFacts f = CanonicalFactsFrom(R"({"choices":[{"message":{"tool_calls":[)" + calls + "]}}]}", true);
  // The count covers every call even though the summary is capped.
  EXPECT_EQ(f.ToolCallCount, 130);
  EXPECT_TRUE(f.ToolCallsTruncated);
  // The capped summary is checked to parse, so cutting it never leaves half an element.
  Result<json::Value> summary = json::Parse(f.ToolCalls);
  ASSERT_TRUE(summary.ok());
  EXPECT_LE(f.ToolCalls.size(), kToolCallBudget);
  EXPECT_LE(summary->if_array()->size(), 128u);
}

// boundedToolCalls walks the calls in order and skips any element that would overflow the budget
// instead of stopping. Here the element with id a takes about 3040 bytes, so b cannot follow it,
// but the tiny c still fits afterwards.
TEST(BoundedToolCallsTest, SkipsWhatDoesNotFitAndTakesLaterSmallerElements) {
  const std::string big = "\"" + std::string(3000, 'x') + "\"";
  std::vector<SpanToolCall> calls = {
      {"\"a\"", "\"n\"", big},
      {"\"b\"", "\"n\"", big},  // does not fit after the first
      {"\"c\"", "null", "null"},
  };
  auto [text, truncated] = boundedToolCalls(calls);
  EXPECT_TRUE(truncated);
  EXPECT_EQ(text, "[{\"id\":\"a\",\"name\":\"n\",\"arguments\":" + big +
                      "},{\"id\":\"c\",\"name\":null,\"arguments\":null}]");

  // With no calls the text is empty rather than "[]" and nothing is marked truncated.
  EXPECT_EQ(boundedToolCalls({}), (std::pair<std::string, bool>{"", false}));
  // Nothing fits: empty text, truncated.
  const std::string huge = "\"" + std::string(5000, 'x') + "\"";
  EXPECT_EQ(boundedToolCalls({{huge, "null", "null"}}), (std::pair<std::string, bool>{"", true}));
  // An element that cannot be written is skipped.
  EXPECT_EQ(boundedToolCalls({{"{bad", "null", "null"}, {"1", "2", "3"}}),
            (std::pair<std::string, bool>{R"([{"id":1,"name":2,"arguments":3}])", true}));
}

TEST(BoundedRawTest, Cases) {
  // Valid JSON is returned unchanged, while empty or unreadable input becomes "null" without
  // setting the truncated flag.
  EXPECT_EQ(boundedRaw(R"("x")"), (std::pair<std::string, bool>{R"("x")", false}));
  EXPECT_EQ(boundedRaw(""), (std::pair<std::string, bool>{"null", false}));
  EXPECT_EQ(boundedRaw("{oops"), (std::pair<std::string, bool>{"null", false}));
  // 4095 x's plus two quotes is 4097 bytes, one past the bound, so it becomes null with
  // truncation. The 4096-byte case below is kept whole.
  EXPECT_EQ(boundedRaw("\"" + std::string(4095, 'x') + "\""), (std::pair<std::string, bool>{"null", true}));
  const std::string fits = "\"" + std::string(4094, 'x') + "\"";
  EXPECT_EQ(boundedRaw(fits), (std::pair<std::string, bool>{fits, false}));
}

TEST(CanonicalStreamFactsTest, OrdinaryStream) {
  const std::string stream =
      Event(
          R"({"id":"chatcmpl-1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"role":"assistant"}}]})") +
      Event(R"({"id":"chatcmpl-1","choices":[{"index":0,"delta":{"content":"hel"}}]})") + ": keep-alive\r\n\r\n" +
      Event(R"({"id":"chatcmpl-1","choices":[{"index":1,"delta":{},"finish_reason":"length"}]})") +
      Event(R"({"id":"chatcmpl-1","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})") +
      Event(R"({"id":"chatcmpl-1","choices":[{"index":0,"delta":{},"finish_reason":""}]})") + std::string(kSSEDone);
  // The keep-alive comment frame is skipped, and the finish reason of choice 1 ("length") is
  // ignored. The empty finish_reason after "stop" does not overwrite it.
  const CanonicalFacts f = StreamFacts(stream);
  EXPECT_EQ(f, CanonicalFacts(F{.ID = "chatcmpl-1", .FinishReason = "stop"}));
}

TEST(CanonicalStreamFactsTest, ToolCallsAccumulateAcrossDeltas) {
  // Index 1 arrives before index 0, yet the summary is ordered by index. The two argument pieces
  // for call 0 join into {"x":1}.
  const std::string stream = Event(ToolDelta(1, "call_b", "g", "")) + Event(ToolDelta(0, "call_a", "f", "{\\\"x\\\"")) +
                             Event(ToolDelta(0, "", "", ":1}")) +
                             Event(R"({"id":"r","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})");
  CanonicalFacts f = StreamFacts(stream);
  EXPECT_EQ(f.ToolCallCount, 2);
  EXPECT_TRUE(f.HasToolCalls);
  EXPECT_FALSE(f.ToolCallsTruncated);
  EXPECT_EQ(f.FinishReason, "tool_calls");
  // Call b streamed an empty argument string, which is summarised as "" rather than null.
  EXPECT_EQ(f.ToolCalls,
            R"([{"id":"call_a","name":"f","arguments":"{\"x\":1}"},{"id":"call_b","name":"g","arguments":""}])");

  // Without capture the calls are counted but not summarised.
  f = StreamFacts(stream, false);
  EXPECT_EQ(f.ToolCallCount, 2);
  EXPECT_EQ(f.ToolCalls, "");
  EXPECT_FALSE(f.ToolCallsTruncated);
}

TEST(CanonicalStreamFactsTest, BudgetCutsTheCrossingPieceAndDropsTheRest) {
  const std::string args(2000, 'a');
  std::string stream;
  // Each of the first three calls carries 2000 bytes of arguments, so together they pass the
  // budget partway through the third.
  for (int i = 0; i < 3; ++i) stream += Event(ToolDelta(i, "call_" + std::to_string(i), "f", args));
  stream += Event(ToolDelta(3, "call_3", "g", ""));
  const CanonicalFacts f = StreamFacts(stream);
  EXPECT_EQ(f.ToolCallCount, 4);
  EXPECT_TRUE(f.ToolCallsTruncated);
  // 2 x 2007 bytes of the first two calls fit whole; the third keeps its id
  // and name and has its arguments cut; the fourth call's id and name are
  // cut to nothing.
  const std::string first = R"({"id":"call_0","name":"f","arguments":")" + args + R"("})";
  const std::string second = R"({"id":"call_1","name":"f","arguments":")" + args + R"("})";
  // Neither the cut third call nor the emptied fourth appears in the written text, which stays
  // within kToolCallBudget.
  EXPECT_EQ(f.ToolCalls, "[" + first + "," + second + "]");
  EXPECT_LE(f.ToolCalls.size(), kToolCallBudget);

  // With smaller arguments every element fits and the nulls show.
  const std::string small(1363, 'b');
  stream.clear();
  for (int i = 0; i < 3; ++i) stream += Event(ToolDelta(i, "c" + std::to_string(i), "f", small));
  // This late piece for call 0 arrives after the budget is already spent.
  stream += Event(ToolDelta(0, "", "", "more"));
  const CanonicalFacts g = StreamFacts(stream);
  Result<json::Value> summary = json::Parse(g.ToolCalls);
  ASSERT_TRUE(summary.ok()) << g.ToolCalls;
  const json::Array& arr = *summary->if_array();
  ASSERT_EQ(arr.size(), 3u);
  // 3 x (2 + 1 + 1363) = 4098 bytes: the third call's arguments cross the
  // budget, and the later piece for call 0 is dropped.
  EXPECT_TRUE(arr[2].if_object()->at("arguments").is_null());
  EXPECT_EQ(*arr[2].if_object()->at("id").if_string(), "c2");
  // Call 0 lost its later piece, so its arguments show as null rather than the partial 1363 bytes.
  EXPECT_TRUE(arr[0].if_object()->at("arguments").is_null());
  EXPECT_EQ(*arr[1].if_object()->at("arguments").if_string(), small);
  EXPECT_TRUE(g.ToolCallsTruncated);
}

TEST(CanonicalStreamFactsTest, IndexOutsideRangeTruncatesWithoutACall) {
  // Indexes 200 and -1 are both out of range: neither makes a call, but each marks the summary
  // truncated. The chunk's id is still read.
  const CanonicalFacts f = StreamFacts(Event(ToolDelta(200, "x", "f", "")) + Event(ToolDelta(-1, "y", "f", "")));
  EXPECT_EQ(f.ToolCallCount, 0);
  EXPECT_FALSE(f.HasToolCalls);
  EXPECT_TRUE(f.ToolCallsTruncated);
  EXPECT_EQ(f.ToolCalls, "");
  EXPECT_EQ(f.ID, "r");

  // 127 is accepted, giving 128 call slots in line with the whole-body cap.
  const CanonicalFacts g = StreamFacts(Event(ToolDelta(127, "x", "f", "")));
  EXPECT_EQ(g.ToolCallCount, 1);
  EXPECT_FALSE(g.ToolCallsTruncated);
}

TEST(CanonicalStreamFactsTest, TextsOverTheirBoundWaitForOneThatFits) {
  const std::string long_id(200, 'i');
  // The 200-byte id and the 129-byte finish reason are over their bounds, so neither is stored.
  // The id is then taken from the next event, and later ids do not replace it.
  const std::string stream =
      Event(R"({"id":")" + long_id + R"(","choices":[{"index":0,"delta":{"content":"a"},"finish_reason":")" +
            std::string(129, 'f') + R"("}]})") +
      Event(R"({"id":"short-id-1","choices":[{"index":0,"delta":{"content":"b"}}]})") +
      Event(R"({"id":"short-id-2","error":{"type":")" + std::string(129, 'e') + R"("}})") +
      Event(R"({"id":"x","error":{"type":"first_fit"}})") + Event(R"({"id":"x","error":{"type":"second"}})");
  const CanonicalFacts f = StreamFacts(stream);
  EXPECT_EQ(f.ID, "short-id-1");
  EXPECT_EQ(f.FinishReason, "");
  // The 129-byte error type is skipped, and the first one that fits stays even when a later one
  // ("second") arrives.
  EXPECT_EQ(f.ErrorType, "first_fit");
}

TEST(CanonicalStreamFactsTest, OversizedEventIsDiscardedAndTheStreamRecovers) {
  CanonicalStreamFacts f;
  f.SetCaptureContent(true);
  // 2 MiB without a separator, fed in pieces.
  const std::string piece(64 * 1024, 'x');
  f.Add("data: ");
  for (int i = 0; i < 32; ++i) {
    f.Add(piece);
    // The buffer stays within its limit on every step, not just at the end.
    EXPECT_LE(f.BufferedBytes(), kFactsBufferLimit);
  }
  f.Add("\n\n");
  f.Add(Event(R"({"id":"after","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"));
  const CanonicalFacts facts = f.Facts();
  EXPECT_EQ(facts.ID, "after");
  EXPECT_EQ(facts.FinishReason, "stop");
  // Dropping the oversized event is reported through the truncated flag.
  EXPECT_TRUE(facts.ToolCallsTruncated);
  // Once the separator ends the dropped event, only a few held-back bytes remain.
  EXPECT_LT(f.BufferedBytes(), 16u);
}

TEST(CanonicalStreamFactsTest, TheBoundCountsTheSeparator) {
  // An event whose line (without its line end) fills the buffer less one
  // byte is read; one byte more and it is dropped, however the stream is
  // cut.
  auto eventOfSize = [](size_t size) {
    const std::string head = R"(data: {"id":"big","pad":")";
    const std::string tail = "\"}";
    // The x padding makes the line exactly size bytes long before its "\n\n".
    return head + std::string(size - head.size() - tail.size(), 'x') + tail + "\n\n";
  };
  // The small step builds the event over many Add calls and the large one over one or two, so the
  // outcome cannot depend on where the stream is cut.
  for (size_t step : {size_t{1} << 16, size_t{1} << 21}) {
    for (const auto& [size, kept] : {std::pair{kFactsBufferLimit - 1, true}, std::pair{kFactsBufferLimit, false}}) {
      const std::string stream = eventOfSize(size) + Event(R"({"id":"next"})");
      CanonicalStreamFacts f;
      for (size_t i = 0; i < stream.size(); i += step) f.Add(std::string_view(stream).substr(i, step));
      EXPECT_EQ(f.Facts().ID, kept ? "big" : "next") << size << " bytes, step " << step;
      EXPECT_EQ(f.Facts().ToolCallsTruncated, !kept) << size << " bytes, step " << step;
    }
  }
}

TEST(CanonicalStreamFactsTest, SeparatorStraddlingTheOverflowCutIsFound) {
  // The buffer fills up exactly at "\r\n\r", so the separator is only
  // found through the bytes kept after the cut.
  std::string stream = "data: " + std::string(kFactsBufferLimit - 9, 'x') + "\r\n\r\n";
  stream += Event(R"({"id":"next"})");
  EXPECT_EQ(StreamFacts(stream).ID, "next");
}

TEST(CanonicalStreamFactsTest, AnySplitGivesTheSameFacts) {
  std::string stream = Event(R"({"id":"r","choices":[{"index":0,"delta":{"role":"assistant"}}]})");
  stream += "data: {\"id\":\"r\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"multi\"}}]}\r\n\r\n";
  // Index 200 adds truncation, so the comparison covers that flag too.
  stream += Event(ToolDelta(0, "call", "fn", "{}")) + Event(ToolDelta(200, "x", "", ""));
  stream +=
      Event(R"({"id":"r","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})") + std::string(kSSEDone);
  const CanonicalFacts whole = StreamFacts(stream);
  ASSERT_EQ(whole.ID, "r");
  // A step of 1 byte splits every separator, including the CRLF ones.
  for (size_t step : {1u, 2u, 3u, 7u, 64u}) {
    CanonicalStreamFacts f;
    f.SetCaptureContent(true);
    for (size_t i = 0; i < stream.size(); i += step) f.Add(std::string_view(stream).substr(i, step));
    EXPECT_EQ(f.Facts(), whole) << "step " << step;
  }
}

TEST(CanonicalStreamFactsTest, FactsChangeNothingAndCanBeAskedAnyTime) {
  CanonicalStreamFacts f;
  f.SetCaptureContent(true);
  // Facts can be read before any Add and is then empty.
  EXPECT_TRUE(f.Facts().empty());
  f.Add(Event(ToolDelta(0, "a", "f", "1")));
  const CanonicalFacts first = f.Facts();
  EXPECT_EQ(f.Facts(), first);
  // Reading Facts earlier does not stop the later piece "2" joining "1" into "12".
  f.Add(Event(ToolDelta(0, "", "", "2")));
  EXPECT_EQ(f.Facts().ToolCalls, R"([{"id":"a","name":"f","arguments":"12"}])");
}

}  // namespace
}  // namespace gw::llm
