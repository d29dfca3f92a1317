#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "errors/error.h"
#include "transport/call_handler.h"
#include "transport/limits.h"

namespace gw::transport {

// How an H2Server serves.
struct H2Options {
  // Event loops, one thread each; 0 means one per core.
  int Threads = 0;
  // SETTINGS_MAX_CONCURRENT_STREAMS announced to every peer; 0 announces
  // none (no limit, as gRPC's runtime by default).
  uint32_t MaxConcurrentStreams = 0;
  // The largest message taken in. A longer one is refused from its 5-byte
  // prefix, before any of it is buffered.
  size_t MaxReceiveMessageBytes = static_cast<size_t>(kMaxReceiveMessageBytes);
  // A connection that has not sent the HTTP/2 preface and its first
  // SETTINGS within this time is closed.
  std::chrono::milliseconds HandshakeTimeout{10'000};
};

// H2Server serves gRPC bidirectional streams on HTTP/2 of its own (nghttp2
// for the framing, flow control, HPACK, PING and GOAWAY), on connections
// accepted elsewhere and handed to it with Serve. Each event loop owns its
// connections: it reads, assembles each stream's length-prefixed messages,
// runs the stream's CallHandler inline and writes the answer on the same
// thread, so nothing is handed between threads and no thread polls on
// anyone else's behalf. No gRPC runtime is started.
//
// What reaches a handler: the stream's messages in order, then one end.
// What the server answers itself: an unknown method or a request that is
// not gRPC, a compressed message or a grpc-encoding other than identity
// (UNIMPLEMENTED), a message over the receive limit (RESOURCE_EXHAUSTED,
// through OnReceiveFailed), a passed grpc-timeout (DEADLINE_EXCEEDED, the
// handler sees a cancel).
//
// Order of use: Start; Serve every accepted connection; Shutdown (no new
// streams, open ones served until they end or the deadline passes); Stop.
class H2Server {
 public:
  H2Server(CallFactory factory, H2Options options);
  ~H2Server();
  H2Server(const H2Server&) = delete;
  H2Server& operator=(const H2Server&) = delete;

  // Starts the event loops. Once.
  Status Start();

  // Takes an accepted, connected socket (non-blocking) and serves it on one
  // of the loops; the server closes it. After Shutdown the socket is closed
  // at once. Safe to call from any thread.
  void Serve(int fd);

  // Stops taking streams: every connection gets GOAWAY, the streams it
  // carries are served until they end, and connections close once idle.
  // Returns when every connection is closed. Without a deadline it waits
  // as long as streams stay open; with one, streams still open when it
  // passes are canceled (the handler sees OnClosed(true)) and their
  // connections closed. Safe to call from any thread, once.
  void Shutdown(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  // Ends the loops (a Shutdown without deadline first, if none ran).
  // Idempotent.
  void Stop();

  int threads() const { return static_cast<int>(loops_.size()); }

  // Streams whose handler has not yet seen its end, over every loop.
  int64_t openStreams() const { return open_.load(std::memory_order_acquire); }

  class Loop;

 private:
  CallFactory factory_;
  H2Options options_;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<size_t> next_{0};
  std::atomic<int64_t> open_{0};
  std::mutex mu_;
  bool started_ = false;
  bool shutdown_ = false;
  bool stopped_ = false;

  friend class Loop;
};

// What a grpc-timeout header asks for, or nothing when the value is not
// one ("1..8 digits" then one of H M S m u n).
std::optional<std::chrono::nanoseconds> ParseGrpcTimeout(std::string_view value);

// A grpc-message value: bytes outside printable ASCII, and '%', as %XX.
std::string PercentEncode(std::string_view text);

}  // namespace gw::transport
