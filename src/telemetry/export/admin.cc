#include "telemetry/export/admin.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <unordered_set>

#include "errors/quote.h"

namespace gw::telemetry {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using TCP = asio::ip::tcp;

namespace {

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
// The whole request head (request line and headers) must arrive within
// this time: of the connection's start for its first request, and of the
// first byte of each later one.
constexpr std::chrono::seconds kReadHeaderTimeout{5};
// Bounds on what one request may make the endpoint hold. The probes and
// the scrape read no body; one is drained only to keep the connection.
constexpr uint32_t kHeaderLimit = 64 * 1024;
constexpr uint64_t kBodyLimit = 1024 * 1024;

// ":9105" or "host:9105" into a host to bind ("" means every interface)
// and a port.
bool SplitAddr(std::string_view addr, std::string& host, int& port) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(addr.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  try {
    port = std::stoi(std::string(addr.substr(colon + 1)));
  } catch (...) {
    return false;
  }
  return port >= 0 && port <= 65535;
}

// Beast's own string view from ours, and back.
beast::string_view toBeast(std::string_view s) { return beast::string_view(s.data(), s.size()); }
std::string_view fromBeast(beast::string_view s) { return std::string_view(s.data(), s.size()); }

// The path of a request target: origin form without its query, or the
// path of an absolute form.
std::string_view TargetPath(std::string_view target) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    const size_t authority = target.find("//") + 2;
    const size_t slash = target.find('/', authority);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  return target.substr(0, target.find_first_of("?#"));
}

}  // namespace

// What a request is answered with.
struct AdminServer::Answer {
  unsigned Status = 200;
  std::string ContentType;
  std::string Body;
};

// The routes, fixed at construction and read by the serving thread only.
struct AdminServer::Routes {
  std::shared_ptr<const prometheus::Registry> Scrape;  // absent: no scrape route
  std::string ScrapePath;
  ReadyFunc Ready;
  std::optional<log::Logger> Logger;

  Answer Route(std::string_view path, std::string_view accept) const {
    if (Scrape && path == ScrapePath) {
      prometheus::Scrape s = Scrape->Serve(accept);
      return {200, std::move(s.ContentType), std::move(s.Body)};
    }
    if (path == "/healthz") return {200, std::string(kPlainText), "ok\n"};
    if (path == "/readyz") {
      if (Ready) {
        if (Status st = Ready(); !st.ok()) {
          if (Logger) Logger->Debug("readiness check failed", {{"error", st.error()}});
          return {503, std::string(kPlainText), "not ready\n"};
        }
      }
      return {200, std::string(kPlainText), "ready\n"};
    }
    return {404, std::string(kPlainText), "404 page not found\n"};
  }
};

// The event loop and everything it owns. One thread (Serve's) runs it;
// other threads reach it only through post().
struct AdminServer::Loop {
  // Declared first: the loop's destruction ends connections still pending,
  // and each takes itself out of this set.
  std::unordered_set<Connection*> Connections;
  asio::io_context IO{1};
  TCP::acceptor Acceptor{IO};
  asio::steady_timer AcceptRetry{IO};
  // Set on the loop's thread once shutdown has begun: no new requests are
  // read, and idle connections are closed.
  bool Closing = false;
};

// One client connection. It lives as long as an operation on it is
// pending; all of it runs on the loop's thread.
class AdminServer::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(TCP::socket socket, Loop& loop, const Routes& routes)
      : socket_(std::move(socket)), timer_(loop.IO), loop_(loop), routes_(routes) {
    loop_.Connections.insert(this);
  }
  ~Connection() { loop_.Connections.erase(this); }

  // The first request's head is due kReadHeaderTimeout after the connection.
  void Start() { readHead(); }

  // Closes the connection when no byte of its next request has arrived; a
  // request under way is answered, then the connection closes.
  void CloseIfIdle() {
    if (idle_ || (readingHead_ && !parser_->got_some() && buffer_.size() == 0)) close();
  }

 private:
  void close() {
    beast::error_code ignored;
    timer_.cancel();
    socket_.shutdown(TCP::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  void readHead() {
    idle_ = false;
    readingHead_ = true;
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    // One deadline for the whole head, however it is split into reads.
    timer_.expires_after(kReadHeaderTimeout);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->close();
    });
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) { self->onHead(ec); });
  }

  void onHead(beast::error_code ec) {
    readingHead_ = false;
    timer_.cancel();
    if (ec) return fail(ec);
    if (parser_->is_done()) return answer();
    // The body has no deadline of its own, as no read after the head does.
    http::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec2, size_t) {
      if (ec2) return self->fail(ec2);
      self->answer();
    });
  }

  // A request that cannot be read: a malformed one is told so, then the
  // connection closes; a broken or timed-out one just closes.
  void fail(beast::error_code ec) {
    if (ec == http::error::end_of_stream || ec == asio::error::operation_aborted || !socket_.is_open()) {
      return close();
    }
    const bool tooLarge = ec == http::error::header_limit || ec == http::error::body_limit;
    auto res = std::make_shared<http::response<http::string_body>>(
        tooLarge ? http::status::request_header_fields_too_large : http::status::bad_request, 11);
    if (ec == http::error::body_limit) res->result(http::status::payload_too_large);
    res->set(http::field::content_type, toBeast(kPlainText));
    res->set(http::field::connection, "close");
    res->body() = std::string(fromBeast(res->reason())) + "\n";
    res->prepare_payload();
    http::async_write(socket_, *res, [self = shared_from_this(), res](beast::error_code, size_t) { self->close(); });
  }

  void answer() {
    const http::request<http::string_body>& req = parser_->get();
    const Answer a = routes_.Route(TargetPath(fromBeast(req.target())), fromBeast(req[http::field::accept]));
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(a.Status), req.version());
    res->set(http::field::content_type, a.ContentType);
    const bool head = req.method() == http::verb::head;
    if (!head) res->body() = a.Body;
    res->content_length(a.Body.size());
    const bool keepAlive = req.keep_alive() && !loop_.Closing;
    res->keep_alive(keepAlive);
    http::async_write(socket_, *res, [self = shared_from_this(), res, keepAlive](beast::error_code ec, size_t) {
      if (ec || !keepAlive || self->loop_.Closing) return self->close();
      self->waitForNext();
    });
  }

  // Between requests a kept-alive connection has no timeout; the next
  // request's head deadline starts with its first byte.
  void waitForNext() {
    if (buffer_.size() > 0) return readHead();  // already under way
    idle_ = true;
    socket_.async_wait(TCP::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      if (ec || self->loop_.Closing) return self->close();
      self->readHead();
    });
  }

  TCP::socket socket_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Loop& loop_;
  const Routes& routes_;
  bool idle_ = false;         // waiting for the first byte of a next request
  bool readingHead_ = false;  // reading a request head, under its deadline
};

bool IsReservedAdminPath(std::string_view path) { return path == "/healthz" || path == "/readyz"; }

std::unique_ptr<AdminServer> NewAdminServer(const Provider* provider, ReadyFunc ready,
                                            std::optional<log::Logger> logger) {
  if (provider == nullptr || provider->Addr().empty()) return nullptr;
  auto admin = std::unique_ptr<AdminServer>(new AdminServer());
  admin->routes_ = std::make_unique<AdminServer::Routes>();
  AdminServer::Routes& routes = *admin->routes_;
  if (const auto& handler = provider->Handler()) {
    if (IsReservedAdminPath(provider->Path())) {
      if (logger) {
        logger->Error("scrape path is reserved by the admin probes; metrics will not be scrapable",
                      {{"path", provider->Path()}});
      }
    } else {
      routes.Scrape = handler;
      routes.ScrapePath = provider->Path();
    }
  }
  routes.Ready = std::move(ready);
  routes.Logger = logger;
  admin->loop_ = std::make_unique<AdminServer::Loop>();
  admin->addr_ = provider->Addr();
  admin->logger_ = std::move(logger);
  return admin;
}

AdminServer::~AdminServer() {
  if (loop_) loop_->IO.stop();
}

Status AdminServer::bind() {
  std::string host;
  int port = 0;
  if (!SplitAddr(addr_, host, port)) return Error("listen tcp " + addr_ + ": invalid address");
  beast::error_code ec;
  const asio::ip::address ip = asio::ip::make_address(host.empty() ? "0.0.0.0" : host, ec);
  if (ec) return Error("listen tcp " + addr_ + ": " + ec.message());
  const TCP::endpoint endpoint(ip, static_cast<unsigned short>(port));
  TCP::acceptor& acceptor = loop_->Acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    acceptor.close(ignored);
    return Error("listen tcp " + addr_ + ": bind: " + ec.message());
  }
  port_.store(acceptor.local_endpoint().port());
  return {};
}

void AdminServer::accept() {
  loop_->Acceptor.async_accept([this](beast::error_code ec, TCP::socket socket) {
    if (loop_->Closing) return;
    if (!ec) {
      std::make_shared<Connection>(std::move(socket), *loop_, *routes_)->Start();
      return accept();
    }
    // A failed accept (out of descriptors, say) leaves the listener open;
    // try again a little later rather than spin.
    loop_->AcceptRetry.expires_after(std::chrono::milliseconds(100));
    loop_->AcceptRetry.async_wait([this](beast::error_code) {
      if (!loop_->Closing) accept();
    });
  });
}

Status AdminServer::Serve() {
  {
    std::lock_guard lock(mu_);
    if (shutdown_ || state_ != State::kIdle) return {};
    state_ = State::kServing;
  }
  Status st = bind();
  if (!st.ok()) {
    if (logger_) {
      logger_->Error("admin endpoint bind failed; metrics will not be scrapable",
                     {{"addr", addr_}, {"error", st.error()}});
    }
    finish();
    return st;
  }
  if (logger_) logger_->Info("admin endpoint listening", {{"addr", addr_}, {"metrics", true}});
  accept();
  // Runs until the listener and every connection are closed (Shutdown), or
  // the loop is stopped when Shutdown's deadline passes.
  loop_->IO.run();
  finish();
  return {};
}

void AdminServer::finish() {
  std::lock_guard lock(mu_);
  state_ = State::kDone;
  done_.notify_all();
}

Status AdminServer::Shutdown(Deadline deadline) {
  std::unique_lock lock(mu_);
  const bool first = !shutdown_;
  shutdown_ = true;
  if (state_ == State::kIdle) return {};
  if (first) {
    asio::post(loop_->IO, [loop = loop_.get()] {
      loop->Closing = true;
      beast::error_code ignored;
      loop->Acceptor.close(ignored);
      loop->AcceptRetry.cancel();
      // Copied first: closing a connection may end it, which edits the set.
      const std::vector<Connection*> open(loop->Connections.begin(), loop->Connections.end());
      for (Connection* c : open) c->CloseIfIdle();
    });
  }
  if (!done_.wait_until(lock, deadline, [this] { return state_ == State::kDone; })) {
    // Requests still open when the time is up are dropped.
    loop_->IO.stop();
    return Error("admin endpoint: shutdown: context deadline exceeded");
  }
  return {};
}

Status Serve(AdminServer* server) {
  if (server == nullptr) return {};
  return server->Serve();
}

Status Shutdown(AdminServer* server, Deadline deadline) {
  if (server == nullptr) return {};
  return server->Shutdown(deadline);
}

}  // namespace gw::telemetry
