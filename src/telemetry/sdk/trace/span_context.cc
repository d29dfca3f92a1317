/*
 * Implements SpanContext's validity test and the hex rendering of its trace and span ids.
 */
#include "telemetry/sdk/trace/span_context.h"

#include <cstddef>

namespace gw::telemetry {
namespace {

constexpr char kHex[] = "0123456789abcdef";

template <size_t N>
bool allZero(const std::array<uint8_t, N>& id) {
  for (uint8_t b : id)
    if (b != 0) return false;
  return true;
}

template <size_t N>
std::string hex(const std::array<uint8_t, N>& id) {
  std::string out(2 * N, '0');
  for (size_t i = 0; i < N; ++i) {
    // High nibble first, so byte 0x0a becomes "0a" and an 8-byte id becomes 16 characters.
    out[2 * i] = kHex[id[i] >> 4];
    out[2 * i + 1] = kHex[id[i] & 0x0f];
  }
  return out;
}

}  // namespace

bool SpanContext::IsValid() const { return !allZero(TraceID) && !allZero(SpanID); }
std::string SpanContext::TraceIDHex() const { return hex(TraceID); }
std::string SpanContext::SpanIDHex() const { return hex(SpanID); }

}  // namespace gw::telemetry
