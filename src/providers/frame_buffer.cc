#include "providers/frame_buffer.h"

#include "llm/stream.h"

namespace gw::providers {

namespace {
// The longest separator is "\r\n\r\n"; one straddling the end of what was
// already searched starts at most this many bytes before it.
constexpr size_t kSeparatorOverlap = 3;
}  // namespace

std::optional<std::string_view> FrameBuffer::Next() {
  std::optional<std::string_view> frame = cut();
  if (frame.has_value() && discarding_) {
    discarding_ = false;
    frame = cut();
  }
  return frame;
}

std::optional<std::string_view> FrameBuffer::cut() {
  const std::string_view unread = std::string_view(buf_).substr(start_);
  const size_t from = scanned_ > kSeparatorOverlap ? scanned_ - kSeparatorOverlap : 0;
  const std::string_view window = unread.substr(from);
  const llm::SSESplit split = llm::SplitSSEFrame(window);
  if (!split.ok) {
    scanned_ = unread.size();
    return std::nullopt;
  }
  // No separator starts before `from`, so the earliest one in the window is
  // the earliest one in the unread bytes.
  const size_t frame_len = from + split.frame.size();
  const size_t sep_len = window.size() - split.frame.size() - split.rest.size();
  start_ += frame_len + sep_len;
  scanned_ = 0;
  return unread.substr(0, frame_len);
}

void FrameBuffer::Settle() {
  if (start_ > 0) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  if (buf_.size() > kMaxPending) {
    // Keep the last bytes so that a separator straddling the cut is still
    // recognised, and skip what remains of the oversized event.
    buf_.erase(0, buf_.size() - kSeparatorOverlap);
    buf_.shrink_to_fit();
    scanned_ = 0;
    discarding_ = true;
  }
}

void FrameBuffer::Clear() {
  buf_.clear();
  buf_.shrink_to_fit();
  start_ = 0;
  scanned_ = 0;
  discarding_ = false;
}

}  // namespace gw::providers
