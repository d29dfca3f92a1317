#include "transport/grpc_frames.h"

#include <algorithm>

namespace gw::transport {
namespace {

constexpr size_t kFirstReserveBytes = 64 << 10;

}  // namespace

void AppendFramedMessage(std::string& out, std::string_view message) {
  const uint64_t n = message.size();
  const char prefix[kMessagePrefixBytes] = {0, static_cast<char>((n >> 24) & 0xff), static_cast<char>((n >> 16) & 0xff),
                                            static_cast<char>((n >> 8) & 0xff), static_cast<char>(n & 0xff)};
  out.append(prefix, kMessagePrefixBytes);
  out.append(message);
}

MessageReader::Outcome MessageReader::Next(std::string_view& data, std::string_view& message) {
  if (failed_) {
    data = {};
    return Outcome::kNeedMore;
  }
  // The previous message's copy is done with once the caller asks again.
  if (have_ == 0 && !body_.empty()) std::string().swap(body_);
  while (have_ < kMessagePrefixBytes) {
    if (data.empty()) return Outcome::kNeedMore;
    prefix_[have_++] = static_cast<unsigned char>(data.front());
    data.remove_prefix(1);
    if (have_ == kMessagePrefixBytes) {
      length_ = (uint64_t{prefix_[1]} << 24) | (uint64_t{prefix_[2]} << 16) | (uint64_t{prefix_[3]} << 8) | prefix_[4];
      if (prefix_[0] != 0) {
        failed_ = true;
        data = {};
        return Outcome::kCompressed;
      }
      if (length_ > limit_) {
        failed_ = true;
        data = {};
        return Outcome::kTooLarge;
      }
    }
  }
  const size_t taken = have_ - kMessagePrefixBytes;
  const size_t missing = static_cast<size_t>(length_) - taken;
  if (taken == 0 && data.size() >= missing) {
    // Whole in this piece: no copy.
    message = data.substr(0, missing);
    data.remove_prefix(missing);
    have_ = 0;
    return Outcome::kMessage;
  }
  const size_t n = std::min(missing, data.size());
  // Grown as the bytes come, not reserved from the prefix: a peer that
  // announces a large message and sends little of it gets little memory.
  if (taken == 0) body_.reserve(std::min(static_cast<size_t>(length_), kFirstReserveBytes));
  body_.append(data.data(), n);
  data.remove_prefix(n);
  have_ += n;
  if (n < missing) return Outcome::kNeedMore;
  message = body_;
  have_ = 0;
  return Outcome::kMessage;
}

}  // namespace gw::transport
