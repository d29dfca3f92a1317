#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace gw::providers {

// FrameBuffer holds the bytes of an upstream event stream that have not yet
// been consumed as complete events, and cuts events off its front. Shared by
// the provider stream decoders so they all frame and bound input alike.
//
// It remembers how far it has already searched for a separator, so feeding
// a long event a few bytes at a time stays linear instead of rescanning the
// whole pending tail on every call.
class FrameBuffer {
 public:
  // Unread bytes above this bound with no separator in sight are dropped by
  // Settle; the stream resynchronises at the next separator: the rest of
  // the oversized event, up to that separator, is skipped as well instead
  // of being handed out as an event of its own.
  static constexpr size_t kMaxPending = 1 << 20;

  void Append(std::string_view chunk) { buf_.append(chunk); }

  // Consumes and returns the next complete event (without its separator),
  // or nothing when no complete event is buffered. The view stays valid
  // until the next call to Append, Settle or Clear.
  std::optional<std::string_view> Next();

  // Releases consumed bytes, then drops everything still unread when it
  // exceeds kMaxPending.
  void Settle();

  // Forgets everything, including an oversized event being skipped.
  void Clear();

  // Bytes received but not yet consumed.
  size_t pending() const { return buf_.size() - start_; }

 private:
  std::optional<std::string_view> cut();

  std::string buf_;
  size_t start_ = 0;    // first unread byte of buf_
  size_t scanned_ = 0;  // unread bytes already searched without finding a separator
  bool discarding_ = false;  // the next event is the tail of a dropped one
};

}  // namespace gw::providers
