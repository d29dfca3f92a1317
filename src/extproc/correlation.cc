/*
 * Builds the ids that tie one exchange together: a request id taken from stamped or Envoy headers,
 * or generated from getrandom, and the "partition/namespace" tenant label.
 */
#include "extproc/correlation.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

namespace gw::extproc {

std::string ensureRequestID(const Headers& headers, bool upstream) {
  if (upstream) {
    if (std::string_view id = headerValue(headers, kAIRequestIDHeader); !id.empty()) return std::string(id);
  }
  if (std::string_view id = headerValue(headers, kRequestIDHeader); !id.empty()) return std::string(id);
  return generateRequestID();
}

std::string generateRequestID() {
  uint8_t bytes[16];
  size_t filled = 0;
  // getrandom may fill fewer bytes than asked or fail with EINTR, so the loop retries until all 16
  // are set and gives up on any other error.
  while (filled < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return "unknown";
    }
    filled += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(32, '0');
  for (size_t i = 0; i < sizeof bytes; ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0x0f];
  }
  return out;
}

std::string tenantLabel(std::string_view partition, std::string_view ns) {
  // The label is empty only when both parts are; "p" and "" give "p/".
  if (partition.empty() && ns.empty()) return {};
  std::string out(partition);
  out += '/';
  out += ns;
  return out;
}

}  // namespace gw::extproc
