/*
 * Exercises GeminiStreamDecoder, which turns Gemini server-sent events into canonical
 * chat.completion.chunk events. The helpers build upstream frames ending in CRLF and expected
 * chunks ending in LF. withStableID masks the per-stream random id so outputs compare as plain
 * strings. The tests fix how each event becomes one chunk, and how a broken frame fails one call
 * while the frames behind it wait for the next. They also cover how usage is tracked and
 * optionally hidden, how stream ids are drawn, and that data: [DONE] is emitted once, and not
 * while a failure is being reported.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "llm/frame_buffer.h"
#include "providers/common.h"
#include "providers/gemini/stream.h"

namespace gw::providers::gemini {
namespace {

// Stream ids are chatcmpl-gemini- followed by 16 lower-case hex digits.
const std::regex kChunkID("chatcmpl-gemini-[0-9a-f]{16}");

// Upstream frames end in CRLF pairs while expected output uses LF, so every test also checks that
// CRLF is accepted.
std::string frame(std::string_view payload) { return "data: " + std::string(payload) + "\r\n\r\n"; }

// Text is spliced in raw, so callers pass JSON-escaped text; finish and usage are added only when
// non-empty.
std::string textFrame(std::string_view text, std::string_view finish = "", std::string_view usage = "") {
  std::string f = R"({"candidates":[{"content":{"parts":[{"text":")" + std::string(text) + R"("}],"role":"model"})";
  if (!finish.empty()) f += R"(,"finishReason":")" + std::string(finish) + "\"";
  f += R"(,"index":0}])";
  if (!usage.empty()) f += R"(,"usageMetadata":)" + std::string(usage);
  return frame(f + "}");
}

// kUsage and kCanonicalUsage are the same counts, 9, 11 and 20, in Gemini and canonical spelling.
constexpr std::string_view kUsage = R"({"promptTokenCount":9,"candidatesTokenCount":11,"totalTokenCount":20})";
constexpr std::string_view kCanonicalUsage = R"("usage":{"prompt_tokens":9,"completion_tokens":11,"total_tokens":20})";

// The decoder's output with every chunk id replaced by ID, after checking
// that all chunks of the stream share one well-formed id.
std::string withStableID(const std::string& out, std::string* id = nullptr) {
  std::set<std::string> ids;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), kChunkID); it != std::sregex_iterator(); ++it) {
    ids.insert(it->str());
  }
  // More than one distinct id in one decoder's output fails the test; none is allowed for output
  // that holds only the terminator or nothing.
  EXPECT_LE(ids.size(), 1u) << out;
  if (id != nullptr && !ids.empty()) *id = *ids.begin();
  return std::regex_replace(out, kChunkID, "ID");
}

// Builds the expected chunk in the field order the decoder must write: id ID, choice index always
// 0, and a delta object that is empty when delta is empty.
std::string chunk(std::string_view delta, std::string_view finish = "", std::string_view usage = "",
                  std::string_view model = "gemini-1.5-flash") {
  std::string c = R"(data: {"id":"ID","object":"chat.completion.chunk","model":")" + std::string(model) +
                  R"(","choices":[{"index":0,"delta":{)";
  if (!delta.empty()) c += R"("content":")" + std::string(delta) + "\"";
  c += "}";
  if (!finish.empty()) c += R"(,"finish_reason":")" + std::string(finish) + "\"";
  c += "}]";
  if (!usage.empty()) c += "," + std::string(usage);
  return c + "}\n\n";
}

TEST(GeminiStreamTest, SingleEvents) {
  struct Case {
    std::string name;
    std::string input;
    bool strip;
    std::string want;
    std::optional<llm::Usage> wantUsage;
  };
  // Only the first candidate is used, and it is written as index 0 even when its upstream index is
  // 3. Its text parts are concatenated and parts without text skipped. Usage always reaches
  // Usage(), with missing counts as 0. StripForcedUsage only removes it from the output, and drops
  // a chunk that carried nothing else. An error object, a null payload or a frame without the
  // data: prefix still gives an empty-delta chunk, and [DONE] padded with spaces is written
  // normalised.
  const Case cases[] = {
      {"text", textFrame("Hi"), false, chunk("Hi"), std::nullopt},
      {"parts joined", frame(R"({"candidates":[{"content":{"parts":[{"text":"a"},{"text":"b"},{}]}}]})"), false,
       chunk("ab"), std::nullopt},
      {"finish only", textFrame("", "MAX_TOKENS"), false, chunk("", "length"), std::nullopt},
      {"unknown finish lower-cased", textFrame("x", "OTHER_REASON"), false, chunk("x", "other_reason"), std::nullopt},
      {"first candidate only",
       frame(R"({"candidates":[{"content":{"parts":[{"text":"one"}]},"index":3},)"
             R"({"content":{"parts":[{"text":"two"}]},"finishReason":"STOP","index":0}]})"),
       false, chunk("one"), std::nullopt},
      {"usage carried without strip", textFrame("Hi", "", kUsage), false, chunk("Hi", "", kCanonicalUsage),
       llm::Usage{9, 11, 20}},
      {"usage hidden under strip", textFrame("Hi", "", kUsage), true, chunk("Hi"), llm::Usage{9, 11, 20}},
      {"finish with usage under strip", textFrame("", "STOP", kUsage), true, chunk("", "stop"), llm::Usage{9, 11, 20}},
      {"usage-only without strip", frame(R"({"usageMetadata":)" + std::string(kUsage) + "}"), false,
       chunk("", "", kCanonicalUsage), llm::Usage{9, 11, 20}},
      {"usage-only dropped under strip", frame(R"({"usageMetadata":)" + std::string(kUsage) + "}"), true, "",
       llm::Usage{9, 11, 20}},
      {"partial usage counts", frame(R"({"usageMetadata":{"promptTokenCount":3}})"), false,
       chunk("", "", R"("usage":{"prompt_tokens":3,"completion_tokens":0,"total_tokens":0})"), llm::Usage{3, 0, 0}},
      {"error object yields empty delta",
       frame(R"({"error":{"code":429,"message":"quota","status":"RESOURCE_EXHAUSTED"}})"), true, chunk(""),
       std::nullopt},
      {"no data prefix", "{\"candidates\":[]}\n\n", false, chunk(""), std::nullopt},
      {"null payload", frame("null"), false, chunk(""), std::nullopt},
      {"escaped text", textFrame("<a> & \\u2028"), false, chunk("\\u003ca\\u003e \\u0026 \\u2028"), std::nullopt},
      {"done", " data: [DONE] \n\n", false, "data: [DONE]\n\n", std::nullopt},
  };
  for (const Case& c : cases) {
    // A fresh decoder per case, so Usage() reflects only that case's input.
    GeminiStreamDecoder d({.Model = "gemini-1.5-flash", .StripForcedUsage = c.strip});
    DecodeResult got = d.Decode(c.input);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.Err->message();
    EXPECT_EQ(withStableID(got.Output), c.want) << c.name;
    EXPECT_EQ(d.Usage(), c.wantUsage) << c.name;
  }
}

TEST(GeminiStreamTest, BrokenEventsFail) {
  // Each frame is complete but its payload is not an object, is cut short, or has a field of the
  // wrong type.
  const std::string cases[] = {
      frame("[]"),
      frame("{oops"),
      frame(R"({"candidates":{}})"),
      frame(R"({"candidates":[{"content":{"parts":"x"}}]})"),
      frame(R"({"candidates":[{"finishReason":1}]})"),
      frame(R"({"usageMetadata":{"totalTokenCount":1.5}})"),
      frame(R"({"usageMetadata":[]})"),
      frame(R"({"candidates":[)"),
  };
  for (const std::string& input : cases) {
    GeminiStreamDecoder d({});
    // The frame before the broken one is emitted by the same call, and with empty options the
    // model falls back to gemini.
    DecodeResult got = d.Decode(textFrame("before") + input + textFrame("after"));
    EXPECT_EQ(withStableID(got.Output), chunk("before", "", "", "gemini")) << input;
    ASSERT_FALSE(got.ok()) << input;
    EXPECT_TRUE(got.Err->message().starts_with("gemini: decode stream frame: ")) << got.Err->message();
    // The event behind the broken one comes with the next call.
    got = d.Decode("");
    // Decoding empty input is enough to release the frame held back behind the failure.
    EXPECT_TRUE(got.ok());
    EXPECT_EQ(withStableID(got.Output), chunk("after", "", "", "gemini")) << input;
  }
}

TEST(GeminiStreamTest, OneIdPerStreamAndOneDone) {
  // All chunks of one decoder share one id, drawn once. The first Flush ends the stream and a
  // second Flush adds nothing.
  GeminiStreamDecoder d({.Model = "m", .StripForcedUsage = false});
  std::string id1, id2;
  DecodeResult first = d.Decode(textFrame("a"));
  DecodeResult second = d.Decode(textFrame("b"));
  withStableID(first.Output, &id1);
  withStableID(second.Output, &id2);
  EXPECT_TRUE(std::regex_match(id1, kChunkID)) << id1;
  EXPECT_EQ(id1, id2);

  EXPECT_EQ(d.Flush().Output, "data: [DONE]\n\n");
  EXPECT_EQ(d.Flush().Output, "");

  // Another stream draws its own id.
  GeminiStreamDecoder other({});
  std::string id3;
  withStableID(other.Decode(textFrame("c")).Output, &id3);
  EXPECT_TRUE(std::regex_match(id3, kChunkID));
  EXPECT_NE(id3, id1);
}

TEST(GeminiStreamTest, IdsAreDistinctAcrossStreams) {
  std::set<std::string> ids;
  // newStreamID is called directly, without a decoder; a thousand draws must all differ.
  for (int i = 0; i < 1000; ++i) ids.insert(newStreamID());
  EXPECT_EQ(ids.size(), 1000u);
  for (const auto& id : ids) {
    ASSERT_TRUE(std::regex_match(id, kChunkID)) << id;
    // A non-negative 63-bit value: the top hex digit is below 8.
    EXPECT_LT(id[16], '8') << id;
  }
}

TEST(GeminiStreamTest, IdsDrawnConcurrentlyDoNotRepeat) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  // Four threads each draw 2000 ids into their own vector; all 8000 must differ, so concurrent
  // draws must never hand the same id to two callers.
  std::vector<std::vector<std::string>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&drawn, t] {
      for (int i = 0; i < kPerThread; ++i) drawn[t].push_back(newStreamID());
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& ids : drawn) all.insert(ids.begin(), ids.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
}

TEST(GeminiStreamTest, UpstreamDoneIsPassedOnOnce) {
  GeminiStreamDecoder d({.Model = "m", .StripForcedUsage = true});
  // An upstream [DONE] is forwarded right after the preceding chunk; afterwards further markers
  // and Flush emit nothing, since the client's stream has already ended.
  DecodeResult got = d.Decode(textFrame("a") + "data: [DONE]\r\n\r\n");
  EXPECT_TRUE(got.ok());
  EXPECT_THAT(got.Output, ::testing::EndsWith("}\n\ndata: [DONE]\n\n"));
  // A repeated upstream marker does not end the client's stream twice.
  got = d.Decode("data: [DONE]\n\n");
  EXPECT_TRUE(got.ok());
  EXPECT_EQ(got.Output, "");
  EXPECT_EQ(d.Flush().Output, "");
}

TEST(GeminiStreamTest, FlushDropsUnterminatedTailAndEndsStream) {
  GeminiStreamDecoder d({});
  // The trailing frame has no blank line after it, so it stays pending; Flush discards it unparsed
  // and emits only the terminator.
  DecodeResult got = d.Decode(textFrame("a") + "data: {\"candidates\":[]}");
  EXPECT_EQ(withStableID(got.Output), chunk("a", "", "", "gemini"));
  got = d.Flush();
  EXPECT_TRUE(got.ok());
  EXPECT_EQ(got.Output, "data: [DONE]\n\n");
}

TEST(GeminiStreamTest, FailedFlushNeitherEndsTheStreamNorForgets) {
  GeminiStreamDecoder d({.Model = "m", .StripForcedUsage = false});
  // Decode fails on the first malformed frame and holds the rest.
  DecodeResult got = d.Decode("data: bad\n\ndata: worse\n\n" + textFrame("ok"));
  EXPECT_FALSE(got.ok());
  // At the end the events behind a failure are decoded too, but the stream
  // is not ended after a failure.
  got = d.Flush();
  // This Flush fails on the second malformed frame yet still returns the good chunk behind it and
  // withholds [DONE]; only a Flush that reports no failure ends the stream.
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(withStableID(got.Output), chunk("ok", "", "", "m"));
  got = d.Flush();
  EXPECT_TRUE(got.ok());
  EXPECT_EQ(got.Output, "data: [DONE]\n\n");
}

TEST(GeminiStreamTest, StreamWithoutEventsStillEnds) {
  // ... but not as an empty success: the client is told it failed.
  GeminiStreamDecoder d({});
  DecodeResult got = d.Flush();
  // With no event seen, Flush writes an error event built from kNoStreamEventError before the
  // terminator and returns an error matching ErrNoStreamEvent; Usage() stays unset.
  EXPECT_EQ(got.Output, "data: " + std::string(kNoStreamEventError) + "\n\ndata: [DONE]\n\n");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.Err->Is(ErrNoStreamEvent()));
  EXPECT_EQ(d.Usage(), std::nullopt);
}

TEST(GeminiStreamTest, UsageIsTheLastReport) {
  // Each usage report replaces the last whole: a frame without usage keeps the previous value {1,
  // 0, 1}, and a later full report overwrites it with {9, 11, 20}.
  GeminiStreamDecoder d({.Model = "m", .StripForcedUsage = true});
  (void)d.Decode(textFrame("a", "", R"({"promptTokenCount":1,"totalTokenCount":1})"));
  (void)d.Decode(textFrame("b"));
  EXPECT_EQ(d.Usage(), (llm::Usage{1, 0, 1}));
  (void)d.Decode(frame(R"({"usageMetadata":)" + std::string(kUsage) + "}"));
  EXPECT_EQ(d.Usage(), (llm::Usage{9, 11, 20}));
}

TEST(GeminiStreamTest, OversizedEventIsDroppedAndStreamResynchronises) {
  GeminiStreamDecoder d({.Model = "m", .StripForcedUsage = false});
  // The event grows past FrameBuffer::kMaxPending with no blank line, so it is dropped without an
  // error. Its tail arriving in the next call is skipped up to the blank line that ends it, and
  // decoding resumes with the frame after.
  DecodeResult got = d.Decode(textFrame("a") + "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"" +
                              std::string(llm::FrameBuffer::kMaxPending, 'x'));
  EXPECT_TRUE(got.ok());
  EXPECT_EQ(withStableID(got.Output), chunk("a", "", "", "m"));
  got = d.Decode("xxxx\"}]}}]}\r\n\r\n" + textFrame("b"));
  EXPECT_TRUE(got.ok()) << got.Err->message();
  EXPECT_EQ(withStableID(got.Output), chunk("b", "", "", "m"));
}

// Decodes `stream` in pieces of `piece` bytes, then flushes; the output
// with its id made stable.
std::string decodeAll(std::string_view stream, size_t piece, DecodeOptions options, std::optional<llm::Usage>* usage) {
  GeminiStreamDecoder d(std::move(options));
  std::string out;
  // A piece size of 1 splits every frame and every CRLF pair across calls.
  for (size_t pos = 0; pos < stream.size(); pos += piece) {
    DecodeResult got = d.Decode(stream.substr(pos, piece));
    EXPECT_TRUE(got.ok()) << got.Err->message();
    out += got.Output;
  }
  DecodeResult got = d.Flush();
  EXPECT_TRUE(got.ok()) << got.Err->message();
  *usage = d.Usage();
  return withStableID(out + got.Output);
}

TEST(GeminiStreamTest, CommentEventsChangeNothing) {
  const std::string events[] = {textFrame("Hel"), textFrame("lo", "STOP"),
                                frame(R"({"usageMetadata":)" + std::string(kUsage) + "}")};
  const std::string comment = ": keep-alive\r\n\r\n";
  const std::string comments = ":a\n: b\n\n";
  const std::string plain = events[0] + events[1] + events[2];
  // Comment lines starting with a colon, alone or several in one event, must change neither output
  // nor usage. The same holds for comment-only events between frames, for every piece size and
  // both strip settings.
  const std::string commented = comment + events[0] + comments + comment + events[1] + comment + events[2] + comments;
  for (bool strip : {false, true}) {
    // commented.size() feeds the whole stream in a single call.
    for (size_t piece : {size_t{1}, size_t{7}, commented.size()}) {
      std::optional<llm::Usage> wantUsage, gotUsage;
      const std::string want = decodeAll(plain, piece, {.Model = "m", .StripForcedUsage = strip}, &wantUsage);
      const std::string got = decodeAll(commented, piece, {.Model = "m", .StripForcedUsage = strip}, &gotUsage);
      EXPECT_EQ(got, want) << "piece " << piece;
      EXPECT_EQ(gotUsage, (llm::Usage{9, 11, 20}));
      EXPECT_EQ(gotUsage, wantUsage);
      EXPECT_TRUE(got.ends_with("data: [DONE]\n\n"));
    }
  }
}

TEST(GeminiStreamTest, CompleteEventsBehindAFailingEventAreNeverDropped) {
  std::string backlog;
  while (backlog.size() <= llm::FrameBuffer::kMaxPending) backlog += textFrame("x");
  const std::string usage = frame(R"({"usageMetadata":)" + std::string(kUsage) + "}");
  GeminiStreamDecoder d({.Model = "m", .StripForcedUsage = true});
  DecodeResult got = d.Decode("data: broken\n\n" + backlog + usage);
  EXPECT_FALSE(got.ok());
  std::string out = got.Output;
  got = d.Flush();
  EXPECT_TRUE(got.ok());
  out += got.Output;
  size_t chunks = 0;
  // Counts chunks by their "data: {" start; the terminator and the broken frame do not match.
  for (size_t p = out.find("data: {"); p != std::string::npos; p = out.find("data: {", p + 1)) ++chunks;
  // Under strip the usage-only frame gives no chunk, so the count equals the number of backlog
  // frames, each textFrame("x") giving one chunk.
  EXPECT_EQ(chunks, backlog.size() / textFrame("x").size());
  EXPECT_TRUE(out.ends_with("data: [DONE]\n\n"));
  EXPECT_EQ(d.Usage(), (llm::Usage{9, 11, 20}));
}

}  // namespace
}  // namespace gw::providers::gemini
