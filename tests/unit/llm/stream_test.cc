#include "llm/stream.h"

#include <gtest/gtest.h>

namespace gw::llm {
namespace {

TEST(SSETest, EncodeSSEData) {
  EXPECT_EQ(EncodeSSEData("{}"), "data: {}\n\n");
  EXPECT_EQ(EncodeSSEData(""), "data: \n\n");
  std::string out = "x";
  AppendSSEData(out, "[DONE]");
  EXPECT_EQ(out, "x" + std::string(SSEDone));
  EXPECT_EQ(SSEDone.size(), 14u);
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
  for (const auto& c : cases) {
    const SSESplit s = SplitSSEFrame(c.data);
    EXPECT_EQ(s.ok, c.ok) << testing::PrintToString(c.data);
    EXPECT_EQ(s.frame, c.frame) << testing::PrintToString(c.data);
    EXPECT_EQ(s.rest, c.rest) << testing::PrintToString(c.data);
  }
}

TEST(SSETest, SSEFrameData) {
  const struct {
    std::string frame;
    std::string data;
  } cases[] = {
      {"event: x\ndata: {\"a\":1}\r\n", "{\"a\":1}"},
      {"data:x\ndata: y", "x\ny"},
      {"data:\ndata: y", "y"},
      {"Data: x", ""},
      {" data: x", ""},
      {"data", ""},
      {"data:", ""},
      {"data:  two spaces", " two spaces"},
      {"data: x\ndata:\ndata: y", "x\n\ny"},
      {"data: x\ndata:", "x\n"},
      {": comment\nid: 4\ndata: [DONE]", "[DONE]"},
      {"data: a\r\ndata: b\r", "a\nb"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sseFrameData(c.frame), c.data) << testing::PrintToString(c.frame);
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
  for (const auto& c : cases) {
    EXPECT_EQ(sseCommentOnly(c.frame), c.comment) << testing::PrintToString(c.frame);
  }
}

}  // namespace
}  // namespace gw::llm
