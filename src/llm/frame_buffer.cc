#include "llm/frame_buffer.h"

#include <algorithm>

#include "llm/stream_internal.h"

namespace gw::llm {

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
  const SeparatorAt sep = findSeparator();
  if (sep.Pos == std::string_view::npos) return std::nullopt;
  const std::string_view frame(buf_.data() + start_, sep.Pos);
  start_ += sep.Pos + sep.Len;
  scanned_ = 0;
  return frame;
}

SeparatorAt FrameBuffer::findSeparator() {
  const std::string_view unread = std::string_view(buf_.data(), buf_.size()).substr(start_);
  // No separator starts before `from`, so the earliest one found from there
  // is the earliest one in the unread bytes.
  const size_t from = scanned_ > kSeparatorOverlap ? scanned_ - kSeparatorOverlap : 0;
  const SeparatorAt sep = FindSeparator(unread, from);
  if (sep.Pos == std::string_view::npos) scanned_ = unread.size();
  return sep;
}

bool FrameBuffer::Settle() {
  if (start_ > 0) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  // Only an unfinished event counts against the bound; events a caller has
  // not consumed yet stay for it.
  if (buf_.size() <= maxPending_ || findSeparator().Pos != std::string_view::npos) return false;
  // Keep the last bytes so that a separator straddling the cut is still
  // recognised, and skip what remains of the oversized event.
  const size_t keep = std::min(kSeparatorOverlap, buf_.size());
  buf_.erase(buf_.begin(), buf_.end() - static_cast<std::ptrdiff_t>(keep));
  buf_.shrink_to_fit();
  scanned_ = 0;
  discarding_ = true;
  return true;
}

void FrameBuffer::Clear() {
  buf_.clear();
  buf_.shrink_to_fit();
  start_ = 0;
  scanned_ = 0;
  discarding_ = false;
}

}  // namespace gw::llm
