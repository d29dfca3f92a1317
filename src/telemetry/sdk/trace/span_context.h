#pragma once

// The identity of a span as it travels between processes (W3C trace
// context) and the ids it is made of.

#include <array>
#include <cstdint>
#include <string>

namespace gw::telemetry {

using TraceID = std::array<uint8_t, 16>;
using SpanID = std::array<uint8_t, 8>;

// W3C span context: the identity of a span as it travels between processes.
struct SpanContext {
  telemetry::TraceID TraceID{};
  telemetry::SpanID SpanID{};
  uint8_t Flags = 0;       // bit 0: sampled
  std::string TraceState;  // the raw `tracestate` text, empty when none
  bool Remote = false;     // extracted from a request rather than started here

  // Both ids are non-zero.
  bool IsValid() const;
  bool IsSampled() const { return (Flags & 0x01) != 0; }
  // 32 and 16 lower-case hexadecimal characters.
  std::string TraceIDHex() const;
  std::string SpanIDHex() const;
};

}  // namespace gw::telemetry
