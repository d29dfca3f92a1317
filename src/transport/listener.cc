/*
 * Opens the listening socket, either a Unix socket file or TCP, and accepts connections on it.
 * NewListener picks newUnixListener when a socket path is given and ListenTCP otherwise; ListenTCP
 * keeps the first resolved candidate that binds and listens. Accept blocks in poll on the socket
 * and on a self-pipe together. Close, from any thread, sets the closed flag and writes one byte to
 * the pipe before shutting and closing the socket, so a waiting Accept wakes and returns
 * ErrListenerClosed.
 */
#include "transport/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "errors/quote.h"

namespace gw::transport {
namespace {

Error OsError(int err) { return Error(ErrnoText(err)); }

// Puts the quoted subject after the action, so each error names the path or address it concerns.
Error Wrapf(std::string_view what, std::string_view subject, const Error& cause) {
  std::string msg(what);
  msg += " ";
  msg += Quote(subject);
  return Error::Wrap(msg, cause);
}

// Splits "host:port" ("[v6]:port" too). Returns false when there is no port.
bool SplitHostPort(std::string_view addr, std::string& host, std::string& port) {
  // The last colon is taken so an IPv6 literal keeps its inner colons: "[::1]:8080" gives host
  // "::1" and port "8080", and ":8080" gives an empty host.
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(addr.substr(0, colon));
  port = std::string(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return true;
}

// "host:port", or "[host]:port" for IPv6. Built by appending rather than
// with operator+ chains: g++ 12 at -O3 reports a false -Wrestrict overlap
// inside std::string for the "[" + ... form.
std::string FormatSockAddr(const sockaddr_storage& ss) {
  // Sized for the IPv6 text form, which also fits any IPv4 address; every family other than
  // AF_INET6 is read as IPv4.
  char host[INET6_ADDRSTRLEN] = {0};
  int port = 0;
  std::string out;
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
    out.push_back('[');
    out.append(host);
    out.push_back(']');
  } else {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
    out.append(host);
  }
  out.push_back(':');
  out.append(std::to_string(port));
  return out;
}

Result<std::unique_ptr<Listener>> ListenTCP(std::string_view address);

}  // namespace

// A single static instance, built on first use, so every closed result is the same Error.
const Error& ErrListenerClosed() {
  static const Error err("listener closed");
  return err;
}

Listener::Listener(int fd, std::string network, std::string address)
    : fd_(fd), network_(std::move(network)), address_(std::move(address)) {
  // If the pipe cannot be made, both ends stay -1 and Accept polls only the listening socket.
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

Listener::~Listener() {
  // Close runs first so its wake byte is written before the pipe ends are closed.
  Close();
  if (wake_[0] >= 0) ::close(wake_[0]);
  if (wake_[1] >= 0) ::close(wake_[1]);
}

Result<int> Listener::Accept() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const int n = ::poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Wrap("accept: poll", OsError(errno));
    }
    // Checked before accept4, so a connection that arrives together with Close is not taken.
    if (closed_.load() || (wake_[0] >= 0 && fds[1].revents != 0)) return ErrListenerClosed();
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      return closed_.load() ? ErrListenerClosed() : Error("accept: listening socket failed");
    }
    const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn >= 0) {
      // Nagle's delay applies only to TCP; a failed setsockopt is ignored and the connection is
      // still returned.
      if (network_ == "tcp") {
        int one = 1;
        setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      }
      return conn;
    }
    const int err = errno;
    switch (err) {
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM:
        // Out of descriptors or memory: back off instead of spinning.
        ::poll(nullptr, 0, 50);
        continue;
      case EINTR:
      // The pending connection vanished between poll and accept, or the call was interrupted: wait
      // again.
      case EAGAIN:
      case ECONNABORTED:
      case EPROTO:
        continue;
      default:
        // Once closed, an OS error from the closed descriptor is reported as ErrListenerClosed.
        if (closed_.load()) return ErrListenerClosed();
        return Error::Wrap("accept", OsError(err));
    }
  }
}

void Listener::Close() {
  // Close may race with Accept on another thread; the wake pipe makes Accept
  // return before the descriptor goes away.
  if (closed_.exchange(true)) return;
  if (wake_[1] >= 0) {
    const char b = 1;
    // The pipe is non-blocking, so a full pipe cannot stall Close; Accept never drains it, and one
    // byte keeps it readable.
    [[maybe_unused]] auto n = ::write(wake_[1], &b, 1);
  }
  ::shutdown(fd_, SHUT_RDWR);
  if (network_ == "unix") ::unlink(address_.c_str());
  ::close(fd_);
}

Result<std::unique_ptr<Listener>> NewListener(std::string_view tcp_address, std::string_view socket_path) {
  if (!socket_path.empty()) return newUnixListener(socket_path);
  return ListenTCP(tcp_address);
}

Result<std::unique_ptr<Listener>> newUnixListener(std::string_view path_view) {
  const std::string path(path_view);
  struct stat st {};
  // lstat does not follow links, so a symlink at the path counts as not a socket and is left
  // alone.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return Error("refusing to remove " + Quote(path) + ": not a socket");
    }
    if (::unlink(path.c_str()) != 0) return Wrapf("remove stale socket", path, OsError(errno));
  } else if (errno != ENOENT) {
    return Wrapf("stat socket", path, OsError(errno));
  }

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path needs room for the terminating NUL, hence the >= test.
  if (path.size() >= sizeof(addr.sun_path)) {
    return Wrapf("listen unix", path, Error("bind: invalid argument (path too long)"));
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Wrapf("listen unix", path, OsError(errno));

  // The socket file is created by bind with the mode the mask allows: 0600.
  const mode_t previous = ::umask(0177);
  int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  int bind_errno = errno;
  ::umask(previous);
  if (rc == 0) {
    rc = ::listen(fd, SOMAXCONN);
    bind_errno = errno;
    // If listen fails, the socket file bind just created is removed.
    if (rc != 0) ::unlink(path.c_str());
  }
  if (rc != 0) {
    ::close(fd);
    return Wrapf("listen unix", path, OsError(bind_errno));
  }
  std::unique_ptr<Listener> listener(new Listener(fd, "unix", path));
  // Runs after the Listener exists, so on failure Close removes the file and closes the socket.
  if (::chmod(path.c_str(), 0700) != 0) {
    const int err = errno;
    listener->Close();
    return Wrapf("chmod socket", path, OsError(err));
  }
  return listener;
}

namespace {

Result<std::unique_ptr<Listener>> ListenTCP(std::string_view address) {
  const std::string addr_text(address);
  std::string host, port;
  if (!SplitHostPort(addr_text, host, port)) {
    return Wrapf("listen tcp", addr_text, Error("address " + addr_text + ": missing port in address"));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // A null host with AI_PASSIVE binds the wildcard address; AI_NUMERICSERV makes a named service
  // such as "http" fail resolution.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const int gai = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0) return Wrapf("listen tcp", addr_text, Error(std::string(gai_strerror(gai))));
  // Reported only when no candidate was tried; otherwise it holds the last failure.
  int last_errno = EADDRNOTAVAIL;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_errno = errno;
      continue;
    }
    int one = 1;
    // Allows rebinding a port whose earlier connections are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) {
      sockaddr_storage bound{};
      // The bound address is read back, so ":0" reports the port the kernel chose.
      socklen_t len = sizeof bound;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
      ::freeaddrinfo(res);
      return std::unique_ptr<Listener>(new Listener(fd, "tcp", FormatSockAddr(bound)));
    }
    last_errno = errno;
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return Wrapf("listen tcp", addr_text, OsError(last_errno));
}

}  // namespace
}  // namespace gw::transport
