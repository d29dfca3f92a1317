/*
 * Checks OpenAIStreamDecoder, which takes a server-sent-event body in arbitrary pieces, buffers
 * partial events and writes each complete event back out in a normalised data: form. It also
 * records the last token usage it saw. The tests cover single events, events split or joined
 * across Decode calls, and events queued behind one that fails. They also cover Flush at the end
 * of a stream and the FrameBuffer::kMaxPending bound on buffered text. Each decoder serves one
 * stream, and Usage is read after the Decode and Flush calls on it.
 */
#include <gtest/gtest.h>

#include <string>

#include "llm/frame_buffer.h"
#include "providers/openai/stream.h"

namespace gw::providers::openai {
namespace {

constexpr std::string_view kUsage = R"({"prompt_tokens":5,"completion_tokens":7,"total_tokens":12})";
const llm::Usage kUsageValue{5, 7, 12};

// Wraps a payload as one data event ended by a blank line, the form the decoder writes.
std::string frame(std::string_view payload) { return "data: " + std::string(payload) + "\n\n"; }

// One event through a fresh decoder: its output, error and usage.
TEST(OpenAIStreamTest, SingleEvents) {
  struct Case {
    std::string name;
    std::string input;
    bool strip;
    std::string want;
    bool wantError;
    std::optional<llm::Usage> wantUsage;
  };
  const std::string usageChunk =
      R"({"id":"c1","choices":[{"index":0,"delta":{}}],"usage":)" + std::string(kUsage) + "}";
  const std::string usageOnly = R"({"id":"c1","choices":[],"usage":)" + std::string(kUsage) + "}";
  const std::string nullUsage = R"({"id":"c1",  "choices":[{"index":0}],"usage":null})";
  // Under strip, the usage member is removed from a chunk that still has choices, and an event
  // holding only usage is dropped, yet its usage is still recorded. Without strip the event passes
  // unchanged. A null usage, including a duplicate null after a real one, is neither removed nor
  // recorded. A rewritten chunk has sorted keys, no spaces and escaped < and >, while an untouched
  // one keeps its own spacing.
  const Case cases[] = {
      {"plain chunk", frame(R"({"id":"c1","choices":[{"index":0,"delta":{"content":"hi"}}]})"), false,
       frame(R"({"id":"c1","choices":[{"index":0,"delta":{"content":"hi"}}]})"), false, std::nullopt},
      {"done", frame("[DONE]"), false, "data: [DONE]\n\n", false, std::nullopt},
      {"done with white space", " \t\r\ndata: [DONE] \r\n\n", false, "data: [DONE]\n\n", false, std::nullopt},
      {"done without space", "data:[DONE]\n\n", false, "data: [DONE]\n\n", false, std::nullopt},
      {"crlf separator normalised", "data: {\"choices\":[]}\r\n\r\n", false, frame(R"({"choices":[]})"), false,
       std::nullopt},
      {"bare JSON becomes a data event", "{\"id\":\"x\",\"choices\":[]}\n\n", false,
       frame(R"({"id":"x","choices":[]})"), false, std::nullopt},
      {"bare JSON over several lines becomes one data line", "{\"id\":\"x\",\r\n \"choices\":\n[]}\n\n", false,
       frame(R"({"id":"x", "choices":[]})"), false, std::nullopt},
      {"bare null becomes a data event", "null\n\n", false, frame("null"), false, std::nullopt},
      {"null payload", frame("null"), false, frame("null"), false, std::nullopt},
      {"null usage untouched under strip", frame(nullUsage), true, frame(nullUsage), false, std::nullopt},
      {"usage kept without strip", frame(usageChunk), false, frame(usageChunk), false, kUsageValue},
      {"usage-only kept without strip", frame(usageOnly), false, frame(usageOnly), false, kUsageValue},
      {"usage-only dropped under strip", frame(usageOnly), true, "", false, kUsageValue},
      {"usage-only without choices dropped under strip", frame(std::string("{\"usage\":") + std::string(kUsage) + "}"),
       true, "", false, kUsageValue},
      {"usage stripped, keys sorted",
       frame(R"({"usage":{"prompt_tokens":5,"completion_tokens":7,"total_tokens":12},)"
             R"("id":"c1","object":"chat.completion.chunk","choices": [ {"index":0} ],)"
             R"("created":1,"model":"m <x>"})"),
       true,
       frame(
           R"({"choices":[{"index":0}],"created":1,"id":"c1","model":"m \u003cx\u003e","object":"chat.completion.chunk"})"),
       false, kUsageValue},
      {"usage matched without regard to case",
       frame(R"({"choices":[],"Usage":{"prompt_tokens":5,"completion_tokens":7,"total_tokens":12}})"), false,
       frame(R"({"choices":[],"Usage":{"prompt_tokens":5,"completion_tokens":7,"total_tokens":12}})"), false,
       kUsageValue},
      {"last duplicate wins", frame(R"({"choices":[1],"usage":{"prompt_tokens":1},"usage":null})"), true,
       frame(R"({"choices":[1],"usage":{"prompt_tokens":1},"usage":null})"), false, std::nullopt},
      {"comment line skipped", ": keep-alive\n\n", false, "", false, std::nullopt},
      {"comment lines skipped", " :one\r\n:two\r\n\r\n", false, "", false, std::nullopt},
      {"comment before data", ": c\ndata: {}\n\n", false, frame("{}"), false, std::nullopt},
      {"event, id and retry lines", "event: message\nid: 3\nretry: 10\ndata: {}\n\n", false, frame("{}"), false,
       std::nullopt},
      {"data lines joined", "data: {\"choices\":\ndata:[]}\n\n", false, frame(R"({"choices":[]})"), false,
       std::nullopt},
      {"empty event", "\n\n", false, "", false, std::nullopt},
      {"html is no event", "<html>\n<p>bad gateway</p>\n\n", false, "", false, std::nullopt},
      {"array payload", frame("[1,2]"), false, "", true, std::nullopt},
      {"truncated json", frame(R"({"choices":[)"), false, "", true, std::nullopt},
      {"choices of wrong type", frame(R"({"choices":{}})"), false, "", true, std::nullopt},
      {"usage of wrong type", frame(R"({"usage":"x"})"), false, "", true, std::nullopt},
      {"fractional token count", frame(R"({"usage":{"prompt_tokens":1.5}})"), false, "", true, std::nullopt},
  };
  for (const Case& c : cases) {
    // A fresh decoder per case, so no buffered text or usage carries over.
    OpenAIStreamDecoder d({.Model = "m", .StripForcedUsage = c.strip});
    // A single Decode call without Flush, so the output is only what complete events yield.
    DecodeResult got = d.Decode(c.input);
    EXPECT_EQ(got.Output, c.want) << c.name;
    EXPECT_EQ(!got.ok(), c.wantError) << c.name;
    if (!got.ok()) {
      // Array payloads, truncated JSON, choices that are no array, usage that is no object and
      // fractional token counts all fail with this prefix.
      EXPECT_TRUE(got.Err->message().starts_with("openai: decode stream frame: ")) << got.Err->message();
    }
    EXPECT_EQ(d.Usage(), c.wantUsage) << c.name;
  }
}

TEST(OpenAIStreamTest, FrameSplitAcrossCallsComesOutWhole) {
  const std::string f = frame(R"({"choices":[{"index":0,"delta":{"content":"hello"}}]})");
  OpenAIStreamDecoder d({});
  // The first 20 bytes end inside the event, so nothing comes out until the rest arrives, and then
  // the event comes out whole.
  DecodeResult first = d.Decode(std::string_view(f).substr(0, 20));
  EXPECT_TRUE(first.ok());
  EXPECT_EQ(first.Output, "");
  DecodeResult second = d.Decode(std::string_view(f).substr(20));
  EXPECT_TRUE(second.ok());
  EXPECT_EQ(second.Output, f);
}

TEST(OpenAIStreamTest, ThreeFramesInOneCallComeOutInOrder) {
  const std::string a = frame(R"({"choices":[],"n":1})");
  const std::string b = frame(R"({"choices":[],"n":2})");
  OpenAIStreamDecoder d({});
  // [DONE] with a CRLF separator comes out in the LF form.
  DecodeResult got = d.Decode(a + b + "data: [DONE]\r\n\r\n");
  EXPECT_TRUE(got.ok());
  EXPECT_EQ(got.Output, a + b + "data: [DONE]\n\n");
}

TEST(OpenAIStreamTest, ErrorReturnsEarlierFramesAndKeepsLaterOnes) {
  const std::string a = frame(R"({"choices":[],"n":1})");
  const std::string b = frame(R"({"choices":[],"n":2})");
  OpenAIStreamDecoder d({});
  // The broken event stops the call: a, ahead of it, is returned with the error, and b, behind it,
  // stays queued.
  DecodeResult got = d.Decode(a + "data: {oops\n\n" + b);
  EXPECT_EQ(got.Output, a);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.Err->message().starts_with("openai: decode stream frame: "));
  // The event behind the failing one is decoded on the next call.
  got = d.Decode("");
  // An empty Decode call is enough to drain what was queued.
  EXPECT_TRUE(got.ok());
  EXPECT_EQ(got.Output, b);
}

TEST(OpenAIStreamTest, UsageIsTheLastNonNullReport) {
  OpenAIStreamDecoder d({.Model = "", .StripForcedUsage = true});
  EXPECT_EQ(d.Usage(), std::nullopt);
  (void)d.Decode(
      frame(R"({"choices":[{"index":0}],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})"));
  EXPECT_EQ(d.Usage(), (llm::Usage{1, 1, 2}));
  (void)d.Decode(frame(R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7}})"));
  (void)d.Decode(frame(R"({"choices":[{"index":0}],"usage":null})"));
  // The usage-only second event replaces the first report, and the null third one leaves that
  // report in place.
  EXPECT_EQ(d.Usage(), (llm::Usage{3, 4, 7}));
}

TEST(OpenAIStreamTest, FlushDropsAnUnterminatedTail) {
  const std::string a = frame(R"({"choices":[]})");
  OpenAIStreamDecoder d({});
  // The second event has no terminating blank line, so it stays buffered.
  DecodeResult got = d.Decode(a + R"(data: {"choices":[{"index":0}],"usage":{"prompt_tokens":9}})");
  EXPECT_EQ(got.Output, a);
  // Flush discards an event that still lacks its terminator rather than decoding it, so its usage
  // is never recorded.
  got = d.Flush();
  EXPECT_TRUE(got.ok());
  EXPECT_EQ(got.Output, "");
  EXPECT_EQ(d.Usage(), std::nullopt);  // never decoded
  // Nothing is left behind for a second flush either.
  EXPECT_EQ(d.Flush().Output, "");
}

TEST(OpenAIStreamTest, FlushDecodesBufferedFramesAndEmptiesEvenOnError) {
  const std::string a = frame(R"({"choices":[],"n":1})");
  OpenAIStreamDecoder d({});
  // The first event fails, so nothing comes out, and everything behind it waits, including the
  // second bad event.
  DecodeResult got = d.Decode("data: oops\n\n" + a + "data: bad\n\n" + a);
  EXPECT_FALSE(got.ok());
  EXPECT_EQ(got.Output, "");
  // At the end every buffered event is decoded, the failing ones skipped.
  got = d.Flush();
  // Flush reports the error yet still writes both good events and empties the buffer, as the
  // second Flush shows.
  EXPECT_FALSE(got.ok());
  EXPECT_EQ(got.Output, a + a);
  got = d.Flush();
  EXPECT_TRUE(got.ok());
  EXPECT_EQ(got.Output, "");
}

TEST(OpenAIStreamTest, OversizedEventIsDroppedAndStreamResynchronises) {
  const std::string before = frame(R"({"choices":[],"n":1})");
  const std::string after = frame(R"({"choices":[],"n":2})");
  OpenAIStreamDecoder d({});
  DecodeResult got =
      d.Decode(before + "data: {\"choices\":[],\"pad\":\"" + std::string(llm::FrameBuffer::kMaxPending, 'x'));
  EXPECT_TRUE(got.ok());
  EXPECT_EQ(got.Output, before);
  // The rest of the oversized event is skipped silently, not reported as a
  // broken event.
  got = d.Decode(std::string(1000, 'x') + "\"}\n\n" + after);
  // The bytes up to the next blank line are discarded, and the event after them is decoded
  // normally.
  EXPECT_TRUE(got.ok()) << got.Err->message();
  EXPECT_EQ(got.Output, after);
}

TEST(OpenAIStreamTest, CommentEventsChangeNothing) {
  const std::string events[] = {frame(R"({"choices":[{"index":0,"delta":{"content":"Hel"}}],"usage":null})"),
                                frame(R"({"choices":[{"index":0,"delta":{"content":"lo"}}],"usage":null})"),
                                frame(R"({"choices":[],"usage":)" + std::string(kUsage) + "}"), "data: [DONE]\n\n"};
  const std::string comment = ": keep-alive\r\n\r\n";
  const std::string comments = ":a\n: b\n\n";
  const std::string plain = events[0] + events[1] + events[2] + events[3];
  // The same events with keep-alive comment events, in CRLF and LF forms, placed before, between
  // and after them.
  const std::string commented =
      comment + events[0] + comments + events[1] + comment + comment + events[2] + comments + events[3] + comment;
  for (bool strip : {false, true}) {
    // Pieces of one byte, five bytes and the whole stream split comments and events at every kind
    // of position.
    for (size_t piece : {size_t{1}, size_t{5}, commented.size()}) {
      std::string outs[2];
      std::optional<llm::Usage> usages[2];
      for (int i = 0; i < 2; ++i) {
        const std::string_view stream = i == 0 ? plain : commented;
        OpenAIStreamDecoder d({.Model = "m", .StripForcedUsage = strip});
        for (size_t pos = 0; pos < stream.size(); pos += piece) {
          DecodeResult got = d.Decode(stream.substr(pos, piece));
          EXPECT_TRUE(got.ok()) << got.Err->message();
          outs[i] += got.Output;
        }
        DecodeResult got = d.Flush();
        EXPECT_TRUE(got.ok());
        outs[i] += got.Output;
        usages[i] = d.Usage();
      }
      // For each strip setting, output and usage must match the plain stream; under strip the
      // usage-only event is dropped from both outputs yet still recorded.
      EXPECT_EQ(outs[1], outs[0]) << "piece " << piece;
      EXPECT_EQ(usages[1], kUsageValue);
      EXPECT_TRUE(outs[1].ends_with("data: [DONE]\n\n"));
    }
  }
}

TEST(OpenAIStreamTest, CompleteEventsBehindAFailingEventAreNeverDropped) {
  // One broken event ahead of more than the buffer's bound of valid events:
  // every one of them still comes out, the usage and the end marker too.
  const std::string good = frame(R"({"choices":[{"index":0,"delta":{"content":"x"}}]})");
  std::string backlog;
  while (backlog.size() <= llm::FrameBuffer::kMaxPending) backlog += good;
  const std::string tail = frame(R"({"choices":[],"usage":)" + std::string(kUsage) + "}") + "data: [DONE]\n\n";
  OpenAIStreamDecoder d({});
  DecodeResult got = d.Decode("data: broken\n\n" + backlog + tail);
  EXPECT_FALSE(got.ok());
  // Some of the backlog may come out along with the error; an empty call drains the rest, and the
  // two outputs together must be exactly the backlog and the tail.
  std::string out = got.Output;
  got = d.Decode("");
  EXPECT_TRUE(got.ok());
  out += got.Output;
  EXPECT_EQ(out, backlog + tail);
  EXPECT_EQ(d.Usage(), kUsageValue);

  // Below the bound the queued events wait for the next call.
  got = d.Decode("data: broken\n\n" + good + good);
  EXPECT_FALSE(got.ok());
  // Nothing comes out with the error here; both good events wait for the next call.
  EXPECT_EQ(got.Output, "");
  got = d.Decode("");
  EXPECT_TRUE(got.ok());
  EXPECT_EQ(got.Output, good + good);
}

TEST(OpenAIStreamTest, BacklogOfFailingEventsStaysBounded) {
  // A stream with several broken events in every chunk: the decoder goes on
  // past them rather than queueing without limit.
  const std::string good = frame(R"({"choices":[],"n":1})");
  std::string chunk;
  // Each chunk holds 64 good events, each one behind two broken ones.
  for (int i = 0; i < 64; ++i) chunk += "data: bad\n\ndata: worse\n\n" + good;
  OpenAIStreamDecoder d({});
  size_t goods = 0;
  const int calls = 1000;  // more than twice the bound in all
  for (int i = 0; i < calls; ++i) {
    // Errors are ignored here; only good events found in the output are counted.
    DecodeResult got = d.Decode(chunk);
    for (size_t p = got.Output.find(good); p != std::string::npos; p = got.Output.find(good, p + 1)) ++goods;
  }
  // Every good event comes out within a bounded lag.
  ASSERT_GT(calls * chunk.size(), 2 * llm::FrameBuffer::kMaxPending);
  // At most kMaxPending / good.size() good events, about one bound's worth of buffered text, may
  // still be held when the loop ends.
  EXPECT_GE(goods, calls * 64u - llm::FrameBuffer::kMaxPending / good.size());
}

}  // namespace
}  // namespace gw::providers::openai
