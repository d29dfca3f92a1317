/*
 * Checks FrameBuffer, which gathers appended bytes and hands out complete frames through Next, cut
 * at the earliest "\n\n" or "\r\n\r\n". Settle runs after the frames are taken and applies the
 * bound (kMaxPending, or the one given to the constructor) to the unfinished tail only. It returns
 * true when it drops that tail, and the rest of a dropped frame is then skipped up to the next
 * separator. Clear resets that skipping, and pending reports the bytes held.
 */
#include "llm/frame_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gw::llm {
namespace {

// Frames are taken before Settle, so Settle judges only what is left after complete frames are
// removed; its result is ignored here.
std::vector<std::string> drainAll(FrameBuffer& buf) {
  std::vector<std::string> frames;
  while (auto f = buf.Next()) frames.emplace_back(*f);
  buf.Settle();
  return frames;
}

TEST(FrameBufferTest, CutsAtTheEarliestSeparatorOfEitherKind) {
  FrameBuffer buf;
  buf.Append("a\n\nb\r\n\r\nc\r\n\r\nd\n\n\n\ne");
  // After d, the second "\n\n" makes an empty frame, and the trailing "e" stays pending as 1 byte.
  EXPECT_EQ(drainAll(buf), (std::vector<std::string>{"a", "b", "c", "d", ""}));
  EXPECT_EQ(buf.pending(), 1u);
}

TEST(FrameBufferTest, FindsSeparatorsSplitAcrossAppends) {
  // Every way of cutting "x\r\n\r\ny\n\n" into two appends yields the same events.
  const std::string stream = "x\r\n\r\ny\n\n";
  // The cut runs from 0 to the full length, covering splits inside both kinds of separator.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    FrameBuffer buf;
    std::vector<std::string> frames;
    buf.Append(stream.substr(0, cut));
    for (auto f : drainAll(buf)) frames.push_back(f);
    buf.Append(stream.substr(cut));
    for (auto f : drainAll(buf)) frames.push_back(f);
    EXPECT_EQ(frames, (std::vector<std::string>{"x", "y"})) << "cut at " << cut;
    EXPECT_EQ(buf.pending(), 0u);
  }
}

TEST(FrameBufferTest, OversizedEventIsSkippedUpToTheNextSeparator) {
  FrameBuffer buf;
  buf.Append("data: first\n\n");
  buf.Append("data: " + std::string(FrameBuffer::kMaxPending, 'x'));
  std::vector<std::string> frames;
  while (auto f = buf.Next()) frames.emplace_back(*f);
  EXPECT_EQ(frames, std::vector<std::string>{"data: first"});
  // The unfinished event is over the bound, so Settle drops it and reports that.
  EXPECT_TRUE(buf.Settle());
  // Only a few bytes are held, enough for the start of a separator that the next Append may
  // complete.
  EXPECT_LE(buf.pending(), 3u);
  // The tail of the oversized event ends at the next separator and is not
  // handed out; what follows is.
  buf.Append("xxxx tail\r\n");
  // The separator of the skipped tail is itself split across the two appends.
  buf.Append("\r\ndata: next\n\n");
  EXPECT_EQ(drainAll(buf), std::vector<std::string>{"data: next"});
}

TEST(FrameBufferTest, SeparatorStraddlingTheCutIsKept) {
  FrameBuffer buf;
  buf.Append(std::string(FrameBuffer::kMaxPending, 'x') + "\n");
  EXPECT_TRUE(drainAll(buf).empty());
  buf.Append("\ndata: after\n\n");
  EXPECT_EQ(drainAll(buf), std::vector<std::string>{"data: after"});
}

TEST(FrameBufferTest, ExactlyTheBoundIsKept) {
  FrameBuffer buf;
  buf.Append(std::string(FrameBuffer::kMaxPending, 'x'));
  EXPECT_TRUE(drainAll(buf).empty());
  // The bound is inclusive: a tail of exactly kMaxPending bytes is kept.
  EXPECT_EQ(buf.pending(), FrameBuffer::kMaxPending);
  buf.Append("\n\n");
  EXPECT_EQ(drainAll(buf), std::vector<std::string>{std::string(FrameBuffer::kMaxPending, 'x')});
}

TEST(FrameBufferTest, CompleteEventsAreNeverDroppedByTheBound) {
  // Far more than the bound of complete events, left unread by a caller
  // that stopped early, then an unfinished one: Settle keeps them all.
  const std::string event = "data: " + std::string(1000, 'e') + "\n\n";
  FrameBuffer buf;
  size_t events = 0;
  // Appends until the complete events exceed twice the bound.
  while (events * event.size() <= 2 * FrameBuffer::kMaxPending) {
    buf.Append(event);
    ++events;
  }
  buf.Append("data: unfinished");
  ASSERT_TRUE(buf.Next().has_value());
  // Settle drops nothing while complete frames are still waiting.
  EXPECT_FALSE(buf.Settle());
  std::vector<std::string> frames = drainAll(buf);
  EXPECT_EQ(frames.size(), events - 1);
  EXPECT_EQ(buf.pending(), std::string("data: unfinished").size());

  // Once they are consumed, an unfinished event past the bound is dropped.
  buf.Append(std::string(FrameBuffer::kMaxPending, 'x'));
  EXPECT_TRUE(drainAll(buf).empty());
  EXPECT_LE(buf.pending(), 3u);
  buf.Append("tail\n\ndata: next\n\n");
  EXPECT_EQ(drainAll(buf), std::vector<std::string>{"data: next"});
}

TEST(FrameBufferTest, OwnBoundIsHonoured) {
  FrameBuffer buf(8);
  buf.Append("12345678");
  // Eight bytes equal the bound of 8 and are kept; the ninth byte tips it over.
  EXPECT_FALSE(buf.Settle());
  buf.Append("9");
  EXPECT_TRUE(buf.Settle());
  // The leading "\n\n" closes the dropped event, so only "ok" is handed out.
  buf.Append("\n\nok\n\n");
  EXPECT_EQ(drainAll(buf), std::vector<std::string>{"ok"});
}

TEST(FrameBufferTest, ClearForgetsASkippedEvent) {
  FrameBuffer buf;
  buf.Append(std::string(FrameBuffer::kMaxPending + 1, 'x'));
  drainAll(buf);
  // Without Clear, "a\n\n" would be taken as the tail of the skipped event and not handed out.
  buf.Clear();
  buf.Append("a\n\n");
  EXPECT_EQ(drainAll(buf), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace gw::llm
