/*
 * Checks the SSE helpers: EncodeSSEData and AppendSSEData write data events, SplitSSEFrame cuts at
 * the earliest separator, sseFrameData gathers data lines, and sseCommentOnly detects comment-only
 * frames. SSEReader reads events step by step through Append, Next and Settle. It accepts LF, CRLF
 * and bare CR line ends, skips a leading byte-order mark, reports event types, and drops an event
 * whose gathered data passes its bound.
 */
#include "llm/stream.h"

#include <gtest/gtest.h>

namespace gw::llm {
namespace {

TEST(SSETest, EncodeSSEData) {
  EXPECT_EQ(EncodeSSEData("{}"), "data: {}\n\n");
  EXPECT_EQ(EncodeSSEData(""), "data: \n\n");
  std::string out = "x";
  AppendSSEData(out, "[DONE]");
  EXPECT_EQ(out, "x" + std::string(kSSEDone));
  // "data: [DONE]\n\n" is 6 + 6 + 2 = 14 bytes.
  EXPECT_EQ(kSSEDone.size(), 14u);
}

TEST(SSETest, SplitSSEFrame) {
  const struct {
    std::string data;
    bool ok;
    std::string frame;
    std::string rest;
  } cases[] = {
      {"a\n\nb\r\n\r\n", true, "a", "b\r\n\r\n"},
      {"a\r\n\r\nb\n\n", true, "a", "b\n\n"},
      {"abc", false, "", "abc"},
      {"", false, "", ""},
      {"\n\nx", true, "", "x"},
      {"\r\n\r\n", true, "", ""},
      {"a\r\n\r", false, "", "a\r\n\r"},
      {"a\r\n\n", true, "a\r", ""},      // "\n\n" inside wins: it starts first
      {"a\n\r\n\r\n", true, "a\n", ""},  // "\r\n\r\n" starts before the "\n\n"-free tail
      {"data: x\ndata: y\n\nrest", true, "data: x\ndata: y", "rest"},
      {"a\r\nb\n\n", true, "a\r\nb", ""},
  };
  // When no separator is found, Ok is false, Frame is empty and Rest holds the whole input.
  // Otherwise the separator that starts first wins, whichever kind it is.
  for (const auto& c : cases) {
    const SSESplit s = SplitSSEFrame(c.data);
    EXPECT_EQ(s.Ok, c.ok) << testing::PrintToString(c.data);
    EXPECT_EQ(s.Frame, c.frame) << testing::PrintToString(c.data);
    EXPECT_EQ(s.Rest, c.rest) << testing::PrintToString(c.data);
  }
}

TEST(SSETest, SSEFrameData) {
  const struct {
    std::string frame;
    std::string data;
  } cases[] = {
      {"event: x\ndata: {\"a\":1}\r\n", "{\"a\":1}"},
      {"data:x\ndata: y", "x\ny"},
      {"data:\ndata: y", "\ny"},
      {"Data: x", ""},
      {" data: x", "x"},
      {"data", ""},
      {"data:", ""},
      {"data:  two spaces", " two spaces"},
      {"data: x\ndata:\ndata: y", "x\n\ny"},
      {"data: x\ndata:", "x\n"},
      {": comment\nid: 4\ndata: [DONE]", "[DONE]"},
      {"data: a\r\ndata: b\r", "a\nb"},
      {"", ""},
  };
  // Only the lowercase data field counts, and leading spaces before a field are ignored. A single
  // space after the colon is removed, and a trailing \r is stripped before lines are joined with
  // "\n".
  for (const auto& c : cases) {
    EXPECT_EQ(sseFrameData(c.frame), c.data) << testing::PrintToString(c.frame);
  }
}

// What a reader hands out for a stream: (event type, data) per event.
std::vector<std::pair<std::string, std::string>> readAll(std::string_view stream, size_t piece) {
  SSEReader reader;
  std::vector<std::pair<std::string, std::string>> out;
  // The last piece may be shorter than piece.
  for (size_t at = 0; at < stream.size(); at += piece) {
    reader.Append(stream.substr(at, piece));
    while (std::optional<SSEEvent> e = reader.Next()) out.emplace_back(e->Type, std::string(e->payload()));
    // Settle runs after every piece, as a caller would, so the bound is applied throughout.
    reader.Settle();
  }
  return out;
}

TEST(SSEReaderTest, ReadsEventsAsTheFormatDefinesThem) {
  using events = std::vector<std::pair<std::string, std::string>>;
  const struct {
    std::string name;
    std::string stream;
    events want;
  } cases[] = {
      {"lf", "data: a\n\ndata: b\n\n", {{"", "a"}, {"", "b"}}},
      {"crlf", "data: a\r\n\r\ndata: b\r\n\r\n", {{"", "a"}, {"", "b"}}},
      {"bare cr", "data: a\r\rdata: b\r\r", {{"", "a"}, {"", "b"}}},
      {"mixed line ends", "data: a\n\r\ndata: b\r\n\rdata: c\r\r\n", {{"", "a"}, {"", "b"}, {"", "c"}}},
      {"no space after colon", "data:a\n\n", {{"", "a"}}},
      {"only one space removed", "data:  a\n\n", {{"", " a"}}},
      {"event type",
       "event: delta\ndata: a\n\nevent:x\ndata: b\n\ndata: c\n\n",
       {{"delta", "a"}, {"x", "b"}, {"", "c"}}},
      {"id, retry and unknown fields ignored", "id: 1\nretry: 10\nfoo: bar\ndata: a\n\n", {{"", "a"}}},
      {"comments ignored", ": hi\n\n:\ndata: a\n: mid\ndata: b\n\n", {{"", "a\nb"}}},
      {"data lines joined", "data: a\ndata:\ndata: b\n\n", {{"", "a\n\nb"}}},
      {"field without colon", "data\ndata: a\n\n", {{"", "\na"}}},
      {"events without data are not handed out", "event: ping\n\ndata:\n\n\n\ndata: a\n\n", {{"", "a"}}},
      {"byte-order mark skipped",
       "\xEF\xBB\xBF"
       "data: a\n\n",
       {{"", "a"}}},
      {"a mark later is data",
       "data: \xEF\xBB\xBF"
       "a\n\n",
       {{"",
         "\xEF\xBB\xBF"
         "a"}}},
      {"unfinished event not handed out", "data: a\n\ndata: b\n", {{"", "a"}}},
      {"bare json object", "{\"a\":\n 1}\n\n", {{"", "{\"a\":\n 1}"}}},
      {"stray text is no event", "<html>\n</html>\n\n", {}},
      {"indented field", "  data: a\n\t\n\n", {{"", "a"}}},
  };
  for (const auto& c : cases) {
    // Each stream is read whole and in 1-, 2- and 3-byte pieces, so separators and the byte-order
    // mark are split across appends.
    for (size_t piece : {c.stream.size(), size_t{1}, size_t{2}, size_t{3}}) {
      EXPECT_EQ(readAll(c.stream, piece), c.want) << c.name << ", pieces of " << piece;
    }
  }
}

TEST(SSEReaderTest, OversizedEventIsDroppedAndReadingResumes) {
  for (const std::string end : {"\n\n", "\r\r", "\r\n\r\n"}) {
    SSEReader reader(64);
    // Many data lines: the gathered data, not one line, passes the bound.
    std::string big;
    // Each line carries only 10 data bytes, but 20 joined lines total 219 bytes, far past the
    // bound of 64. "data: tail" ends this same event, so "tail" is dropped with it.
    for (int i = 0; i < 20; ++i) big += "data: 0123456789" + end.substr(0, end.size() / 2);
    const std::string stream = "data: first" + end + big + "data: tail" + end + "data: next" + end;
    std::vector<std::string> got;
    bool dropped = false;
    for (char c : stream) {
      reader.Append(std::string_view(&c, 1));
      while (std::optional<SSEEvent> e = reader.Next()) got.emplace_back(e->Data);
      dropped = reader.Settle() || dropped;
      // Pending may exceed the bound by at most one byte between appends.
      ASSERT_LE(reader.pending(), reader.maxPending() + 1);
    }
    EXPECT_TRUE(dropped);
    EXPECT_EQ(got, (std::vector<std::string>{"first", "next"})) << testing::PrintToString(end);
  }
}

TEST(SSETest, SSECommentOnly) {
  const struct {
    std::string frame;
    bool comment;
  } cases[] = {
      {":", true},
      {": keep-alive", true},
      {":a\n: b\r\n:c", true},
      {": trailing line feed\n", true},
      {"", false},
      {"data: x", false},
      {": c\ndata: x", false},
      {"data: x\n: c", false},
      {": c\n\n: d", false},  // an empty line is no comment
      {" : leading space", false},
      {"event: ping", false},
  };
  // A frame counts as a comment only when every line starts with ':' and none is empty; an empty
  // frame does not count.
  for (const auto& c : cases) {
    EXPECT_EQ(sseCommentOnly(c.frame), c.comment) << testing::PrintToString(c.frame);
  }
}

}  // namespace
}  // namespace gw::llm
