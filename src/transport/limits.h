#pragma once

#include <cstdint>

namespace gw::transport {

// The largest body Envoy buffers for one exchange: the
// per_connection_buffer_limit_bytes of the listener, the provider clusters
// and the ext_proc cluster in every bootstrap. The figure comes from
// deploy/buffer-limit-bytes, which the bootstraps are rendered from too.
inline constexpr int64_t kEnvoyBufferLimitBytes = GATEWAY_BUFFER_LIMIT_BYTES;

// Room in one ext_proc message beside a buffered body: the message's own
// fields, and a request-headers message's headers and attributes (Envoy
// caps request headers far below this).
inline constexpr int64_t kMessageOverheadBytes = 1 << 20;

// The largest ext_proc message the gateway accepts. A buffered body travels
// in one message, so anything Envoy agreed to buffer must fit; gRPC's own
// default (4 MiB) would fail the stream, and the client would get a bare
// 500, for any body between that and Envoy's limit.
inline constexpr int kMaxReceiveMessageBytes = static_cast<int>(kEnvoyBufferLimitBytes + kMessageOverheadBytes);

static_assert(kEnvoyBufferLimitBytes > 0 && kEnvoyBufferLimitBytes + kMessageOverheadBytes < (int64_t{1} << 31),
              "the buffer limit must fit a gRPC message size");

}  // namespace gw::transport
