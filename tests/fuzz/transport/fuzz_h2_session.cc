// Sends arbitrary bytes after the HTTP/2 preface to our own gRPC server, on
// a connected socket pair, as a peer would: whatever the frames say
// (headers, data, resets, settings, windows, pings, GOAWAY, garbage), the
// server must neither crash nor leak, must close the connection once the
// peer has gone, and must leave no stream open behind it.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "transport/h2_server.h"

using namespace gw::transport;

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// Echoes; "end" ends the stream with a status, "throw" throws.
class echoCall final : public CallHandler {
 public:
  std::optional<grpc::Status> OnMessage(std::string_view in, std::string& out) override {
    if (in == "end") return grpc::Status(grpc::StatusCode::ABORTED, "ended\n%");
    if (in == "throw") throw std::runtime_error("thrown");
    out.assign(in);
    return std::nullopt;
  }
  grpc::Status OnClosed(bool) override { return grpc::Status::OK; }
};

H2Server& server() {
  static H2Server* s = [] {
    H2Options options;
    options.Threads = 1;
    options.MaxReceiveMessageBytes = 4096;
    options.MaxConcurrentStreams = 16;
    auto* created = new H2Server(
        [](const std::string& method) -> std::unique_ptr<CallHandler> {
          if (method != "/test.Echo/Stream") return nullptr;
          return std::make_unique<echoCall>();
        },
        options);
    check(created->Start().ok(), "server starts");
    return created;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  H2Server& s = server();
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  s.Serve(fds[1]);
  std::string bytes = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  bytes.append(reinterpret_cast<const char*>(data), size);
  size_t sent = 0;
  char sink[16384];
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() < until) {
    pollfd p{fds[0], static_cast<short>(POLLIN | (sent < bytes.size() ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    if ((p.revents & POLLOUT) != 0 && sent < bytes.size()) {
      const ssize_t n = ::send(fds[0], bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += static_cast<size_t>(n);
      if (sent == bytes.size()) ::shutdown(fds[0], SHUT_WR);
    }
    if ((p.revents & (POLLIN | POLLHUP)) != 0) {
      const ssize_t n = ::recv(fds[0], sink, sizeof sink, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN)) closed = true;
    }
    if (sent == bytes.size() && p.revents == 0) continue;
  }
  check(closed, "the server closes a connection its peer has left");
  ::close(fds[0]);
  for (int i = 0; i < 200 && s.openStreams() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  check(s.openStreams() == 0, "no stream stays open after its connection");
  return 0;
}
