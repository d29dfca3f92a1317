#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace gw::llm {

struct SeparatorAt;

// Bytes of unfinished events any reader of an event stream keeps at most.
inline constexpr size_t kSSEBufferLimit = 1 << 20;

// FrameBuffer holds the bytes of an event stream that have not yet been
// consumed as complete events, and cuts events off its front at blank lines
// written "\n\n" or "\r\n\r\n". Incoming streams are read with SSEReader
// (llm/stream.h), which knows every line end the format allows; this
// cutter suits only streams the gateway wrote itself.
//
// The bound is on one unfinished event: complete events are never dropped
// by it, however many are waiting to be consumed.
//
// It remembers how far it has already searched for a separator, so feeding
// a long event a few bytes at a time stays linear instead of rescanning the
// whole pending tail on every call.
class FrameBuffer {
 public:
  static constexpr size_t kMaxPending = kSSEBufferLimit;

  // A buffer that drops an unfinished event once it holds more than
  // `maxPending` bytes of it.
  explicit FrameBuffer(size_t maxPending = kMaxPending) : maxPending_(maxPending) {}

  void Append(std::string_view chunk) { buf_.insert(buf_.end(), chunk.begin(), chunk.end()); }

  // Consumes and returns the next complete event (without its separator),
  // or nothing when no complete event is buffered. The view stays valid
  // until the next call to Append, Settle or Clear. The tail of an event
  // dropped by Settle is skipped, never handed out.
  std::optional<std::string_view> Next();

  // Releases consumed bytes. Then, when no complete event is left unread and
  // the unfinished event holds more than maxPending() bytes, drops it: the
  // stream resynchronises at the next separator, and the rest of the
  // oversized event up to it is skipped as well. Complete events still
  // unread are kept, whatever their size. Returns true when it dropped an
  // event.
  bool Settle();

  // Forgets everything, including an oversized event being skipped.
  void Clear();

  // Bytes received but not yet released.
  size_t pending() const { return buf_.size() - start_; }

  size_t maxPending() const { return maxPending_; }

 private:
  std::optional<std::string_view> cut();
  // The first separator in the unread bytes, without consuming anything.
  SeparatorAt findSeparator();

  // A vector rather than a string: its moves and growth are plain
  // memmove/memcpy with every toolchain, the fuzzing one included.
  std::vector<char> buf_;
  size_t maxPending_;
  size_t start_ = 0;         // first unread byte of buf_
  size_t scanned_ = 0;       // unread bytes already searched without finding a separator
  bool discarding_ = false;  // the next event is the tail of a dropped one
};

}  // namespace gw::llm
