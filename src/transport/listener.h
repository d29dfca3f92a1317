#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace gw::transport {

// Listener is a bound, listening stream socket. Closing it (or destroying
// it) stops accepting and, for a Unix socket, removes the socket file.
class Listener {
 public:
  // Takes ownership of a bound, listening socket.
  Listener(int fd, std::string network, std::string address);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // "unix" or "tcp".
  const std::string& network() const { return network_; }
  // The socket path, or host:port as actually bound.
  const std::string& address() const { return address_; }
  int fd() const { return fd_; }

  // Waits for the next connection and returns its descriptor (close-on-exec,
  // non-blocking). Fails with ErrListenerClosed() once the listener is
  // closed, and with the cause when accepting has failed for good. Passing
  // conditions (an aborted connection, running out of descriptors for a
  // moment) are retried, not returned. Safe to call from one thread while
  // another calls Close.
  Result<int> Accept();

  bool closed() const { return closed_.load(); }

  // Stops accepting, closes the socket and removes a Unix socket file.
  // Idempotent and safe to call from any thread.
  void Close();

 private:
  int fd_;
  int wake_[2] = {-1, -1};  // written to on Close to wake Accept
  std::string network_;
  std::string address_;
  std::atomic<bool> closed_{false};
};

// What Accept returns once the listener has been closed.
const Error& ErrListenerClosed();

// NewListener opens the ext_proc listener: a Unix socket at `socket_path`
// when it is not empty (the TCP address is then not looked at), otherwise
// TCP on `tcp_address` (host:port).
Result<std::unique_ptr<Listener>> NewListener(std::string_view tcp_address, std::string_view socket_path);

// newUnixListener binds a Unix socket at `path`, replacing a stale socket
// left by an earlier run but refusing to touch anything else found there.
// The socket file is created with mode 0600 and then set to 0700.
Result<std::unique_ptr<Listener>> newUnixListener(std::string_view path);

}  // namespace gw::transport
