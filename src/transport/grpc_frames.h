#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace gw::transport {

// The 5-byte prefix of every gRPC message on the wire: a compressed flag,
// then the length, big-endian.
inline constexpr size_t kMessagePrefixBytes = 5;

// Writes `message` to `out` as one gRPC message (uncompressed).
void AppendFramedMessage(std::string& out, std::string_view message);

// MessageReader assembles one stream's length-prefixed messages from the
// pieces HTTP/2 delivers them in. A message that arrives whole in one piece
// is handed over where it lies; only one split across pieces is copied, and
// the copy is freed once handed over, so an idle stream keeps no buffer. A
// message longer than the limit, or marked compressed, is refused from its
// prefix: none of it is buffered.
class MessageReader {
 public:
  enum class Outcome : uint8_t {
    kNeedMore,    // `data` is used up; no message is complete
    kMessage,     // `message` holds one whole message
    kCompressed,  // the prefix marks the message compressed
    kTooLarge,    // the prefix announces more than the limit (declared())
  };

  explicit MessageReader(size_t limit) : limit_(limit) {}

  // Takes bytes from the front of `data` until a message is complete or
  // `data` is used up. On kMessage, `message` views the message: it stays
  // valid until the next Next or `data`'s storage goes, whichever is first.
  // After kCompressed or kTooLarge the reader is failed and takes nothing.
  Outcome Next(std::string_view& data, std::string_view& message);

  // Part of a message (or its prefix) has been taken but not completed.
  bool partial() const { return have_ > 0; }

  // The length the refused message's prefix announced.
  uint64_t declared() const { return length_; }

 private:
  size_t limit_;
  unsigned char prefix_[kMessagePrefixBytes] = {};
  size_t have_ = 0;      // bytes of the current prefix and message taken
  uint64_t length_ = 0;  // the current message's length, once the prefix is whole
  std::string body_;     // a message split across pieces
  bool failed_ = false;
};

}  // namespace gw::transport
