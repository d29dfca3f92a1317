#include "telemetry/export/admin.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <thread>

#include "support/capture_sink.h"

namespace gw::telemetry {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A port nothing listens on right now (bound and released).
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

std::unique_ptr<Provider> MakeProvider(std::optional<config::Observability> cfg) {
  log::Logger quiet(std::make_shared<testing::CaptureSink>(), log::kError);
  auto p = New(cfg, "svc", "1", "c", quiet);
  EXPECT_TRUE(p.ok());
  return p.ok() ? std::move(*p) : nullptr;
}

config::Observability OnPort(int port) {
  return {.Metrics = config::Metrics{.Prometheus = config::MetricsPrometheus{port}}};
}

// An admin endpoint serving on a thread of its own.
struct Running {
  std::unique_ptr<Provider> provider;
  std::shared_ptr<testing::CaptureSink> sink = std::make_shared<testing::CaptureSink>();
  std::unique_ptr<AdminServer> admin;
  std::future<Status> served;
  int port = 0;

  explicit Running(ReadyFunc ready = nullptr) {
    port = FreePort();
    provider = MakeProvider(OnPort(port));
    admin = NewAdminServer(provider.get(), std::move(ready), log::Logger(sink, log::kDebug));
    EXPECT_NE(admin, nullptr);
    served = std::async(std::launch::async, [this] { return admin->Serve(); });
    for (int i = 0; i < 500 && admin->port() == 0; ++i) std::this_thread::sleep_for(10ms);
  }
  ~Running() {
    if (admin) (void)admin->Shutdown(Clock::now() + 5s);
  }
  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(2, 0);
    c.set_read_timeout(5, 0);
    return c;
  }
};

TEST(AdminServerTest, AbsentWithoutAScrapeAddress) {
  EXPECT_EQ(NewAdminServer(nullptr, nullptr, std::nullopt), nullptr);
  auto disabled = MakeProvider(config::Observability{
      .Metrics = config::Metrics{.Enabled = false, .Prometheus = config::MetricsPrometheus{9999}}});
  EXPECT_EQ(NewAdminServer(disabled.get(), nullptr, std::nullopt), nullptr);
  auto portZero = MakeProvider(OnPort(0));
  EXPECT_EQ(NewAdminServer(portZero.get(), nullptr, std::nullopt), nullptr);
  EXPECT_TRUE(Serve(nullptr).ok());
  EXPECT_TRUE(Shutdown(static_cast<AdminServer*>(nullptr), Clock::now()).ok());
}

TEST(AdminServerTest, ReservedPaths) {
  EXPECT_TRUE(IsReservedAdminPath("/healthz"));
  EXPECT_TRUE(IsReservedAdminPath("/readyz"));
  for (const char* p : {"/metrics", "/healthz/", "/HEALTHZ", "healthz", "", "/readyz?x=1"}) {
    EXPECT_FALSE(IsReservedAdminPath(p)) << p;
  }
}

TEST(AdminServerTest, RoutesAnswerExactly) {
  Running r;
  ASSERT_NE(r.admin->port(), 0);
  const auto listening = r.sink->WithMessage("admin endpoint listening");
  ASSERT_EQ(listening.size(), 1u);
  EXPECT_NE(listening[0].find("\"addr\":\":" + std::to_string(r.port) + "\""), std::string::npos) << listening[0];
  EXPECT_NE(listening[0].find("\"metrics\":true"), std::string::npos) << listening[0];

  struct Case {
    std::string method, path;
    int status;
    std::string body;  // "" and status 200: only the content type is checked
    std::string contentType;
  };
  const std::string plain = "text/plain; charset=utf-8";
  const std::vector<Case> cases = {
      {"GET", "/healthz", 200, "ok\n", plain},
      {"POST", "/healthz", 200, "ok\n", plain},
      {"DELETE", "/healthz", 200, "ok\n", plain},
      {"HEAD", "/healthz", 200, "", plain},
      {"GET", "/readyz", 200, "ready\n", plain},
      {"PUT", "/readyz", 200, "ready\n", plain},
      {"GET", "/healthz/", 404, "", ""},
      {"GET", "/metrics/x", 404, "", ""},
      {"GET", "/", 404, "", ""},
      {"GET", "/metrics", 200, "", "text/plain; version=0.0.4; charset=utf-8"},
  };
  httplib::Client c = r.Client();
  for (const Case& cs : cases) {
    httplib::Request req;
    req.method = cs.method;
    req.path = cs.path;
    auto res = c.send(req);
    ASSERT_TRUE(res) << cs.method << " " << cs.path << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, cs.status) << cs.method << " " << cs.path;
    if (cs.status == 200 && !cs.body.empty()) {
      EXPECT_EQ(res->body, cs.body) << cs.method << " " << cs.path;
    }
    if (!cs.contentType.empty()) {
      EXPECT_EQ(res->get_header_value("Content-Type"), cs.contentType) << cs.method << " " << cs.path;
    }
  }

  auto om = c.Get("/metrics", {{"Accept", "application/openmetrics-text;version=1.0.0,text/plain;q=0.5"}});
  ASSERT_TRUE(om);
  EXPECT_EQ(om->get_header_value("Content-Type"), "application/openmetrics-text; version=1.0.0; charset=utf-8");
  EXPECT_TRUE(om->body.ends_with("# EOF\n"));
  EXPECT_NE(om->body.find("gateway_build_info{"), std::string::npos);
}

TEST(AdminServerTest, Readiness) {
  struct Case {
    ReadyFunc ready;
    int status;
    std::string body;
    size_t debugRecords;
  };
  const Case cases[] = {
      {nullptr, 200, "ready\n", 0},
      {[] { return Status(); }, 200, "ready\n", 0},
      {[] { return Status(Error("warming up")); }, 503, "not ready\n", 1},
  };
  for (const Case& c : cases) {
    Running r(c.ready);
    auto res = r.Client().Get("/readyz");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
    const auto failed = r.sink->WithMessage("readiness check failed");
    EXPECT_EQ(failed.size(), c.debugRecords);
    if (!failed.empty()) {
      EXPECT_NE(failed[0].find("\"error\":\"warming up\""), std::string::npos) << failed[0];
    }
  }
}

TEST(AdminServerTest, BusyPortFailsServe) {
  // Hold the port on every interface, as the endpoint would.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);

  auto provider = MakeProvider(OnPort(port));
  auto sink = std::make_shared<testing::CaptureSink>();
  auto admin = NewAdminServer(provider.get(), nullptr, log::Logger(sink, log::kDebug));
  ASSERT_NE(admin, nullptr);
  Status st = admin->Serve();
  close(fd);
  ASSERT_FALSE(st.ok());
  const auto lines = sink->WithMessage("admin endpoint bind failed; metrics will not be scrapable");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"level\":\"ERROR\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"addr\":\":" + std::to_string(port) + "\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"error\":"), std::string::npos) << lines[0];
  EXPECT_TRUE(sink->WithMessage("admin endpoint listening").empty());
}

TEST(AdminServerTest, ShutdownEndsServeWithoutError) {
  Running r;
  ASSERT_NE(r.admin->port(), 0);
  ASSERT_TRUE(r.admin->Shutdown(Clock::now() + 5s).ok());
  ASSERT_EQ(r.served.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(r.served.get().ok());
  EXPECT_TRUE(r.sink->WithMessage("admin endpoint stopped; scrape is unavailable").empty());
  // Nothing listens any more.
  auto res = r.Client().Get("/healthz");
  EXPECT_FALSE(res);
  // Shut down before serving: Serve returns at once, without error.
  auto provider = MakeProvider(OnPort(FreePort()));
  auto idle = NewAdminServer(provider.get(), nullptr, std::nullopt);
  ASSERT_TRUE(idle->Shutdown(Clock::now() + 1s).ok());
  EXPECT_TRUE(idle->Serve().ok());
}

// A scraper's idle kept-alive connection does not hold Shutdown to the
// deadline the whole stop sequence shares.
TEST(AdminServerTest, IdleKeepAliveDoesNotHoldShutdown) {
  Running r;
  httplib::Client c = r.Client();
  c.set_keep_alive(true);
  auto res = c.Get("/metrics");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_TRUE(r.admin->Shutdown(Clock::now() + 3s).ok());
  ASSERT_EQ(r.served.wait_for(1s), std::future_status::ready);
  EXPECT_TRUE(r.served.get().ok());
}

// A client that has not finished its headers 5 seconds after connecting is
// cut off.
TEST(AdminServerTest, SlowHeadersAreCutOff) {
  Running r;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(r.port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string partial = "GET /healthz HTTP/1.1\r\nHost: x\r\n";
  ASSERT_EQ(send(fd, partial.data(), partial.size(), 0), static_cast<ssize_t>(partial.size()));
  timeval tv{.tv_sec = 15, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string answer;
  char buf[256];
  ssize_t n = 0;
  int err = 0;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
  err = errno;
  close(fd);
  // Closed by the server (end of stream, or a reset), not by our own
  // 15-second timeout; the unfinished request got no probe answer.
  EXPECT_TRUE(n == 0 || err == ECONNRESET) << "n=" << n << " errno=" << err;
  EXPECT_EQ(answer.find("200 OK"), std::string::npos) << answer;
}

// A plain TCP client, for what an HTTP client library will not do: send a
// request a byte at a time, or keep one connection across a pause.
class RawClient {
 public:
  explicit RawClient(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  bool Send(std::string_view text) {
    return send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // Waits up to `wait` for the server to close the connection; bytes it
  // sends meanwhile go to `answer`.
  bool ClosedWithin(std::chrono::milliseconds wait) {
    const auto until = Clock::now() + wait;
    while (Clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) return false;
      char buf[512];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
      answer.append(buf, static_cast<size_t>(n));
    }
    return false;
  }
  // Reads one answer whose body is `bodyBytes` long; empty when the
  // connection ends first or nothing comes within 5 seconds.
  std::string ReadAnswer(size_t bodyBytes) {
    std::string got;
    while (true) {
      if (const size_t end = got.find("\r\n\r\n"); end != std::string::npos && got.size() >= end + 4 + bodyBytes) {
        return got;
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) return {};
      char buf[512];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return {};
      got.append(buf, static_cast<size_t>(n));
    }
  }

  std::string answer;

 private:
  int fd_;
  bool connected_ = false;
};

constexpr std::string_view kHealthRequest = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";

// A client that sends its request head a byte every 4 seconds; true when
// the server cut it off before the head was complete.
bool CutOffWhileDribbling(int port) {
  RawClient c(port);
  if (!c.connected()) return false;
  for (const char byte : kHealthRequest) {
    if (!c.Send(std::string_view(&byte, 1))) return true;  // already closed
    if (c.ClosedWithin(4000ms)) return c.answer.empty();
  }
  return false;
}

// The deadline covers the whole head, not each read: a byte every 4
// seconds never completes a request.
TEST(AdminServerTest, SlowHeadByteByByteIsCutOff) {
  Running r;
  const auto start = Clock::now();
  EXPECT_TRUE(CutOffWhileDribbling(r.port));
  // The head was due 5 seconds after connecting; the cut came at that
  // deadline (give or take the 4-second step), not after the whole head.
  EXPECT_LT(Clock::now() - start, 12s);
}

// Stalled clients hold no thread: probes keep answering while eight of
// them dribble their heads.
TEST(AdminServerTest, ProbesAnswerBesideStalledClients) {
  Running r;
  std::vector<std::future<bool>> slow;
  for (int i = 0; i < 8; ++i) slow.push_back(std::async(std::launch::async, CutOffWhileDribbling, r.port));
  std::this_thread::sleep_for(500ms);
  for (int i = 0; i < 3; ++i) {
    httplib::Client c = r.Client();
    c.set_read_timeout(1, 0);
    auto res = c.Get(i % 2 == 0 ? "/healthz" : "/readyz");
    ASSERT_TRUE(res) << "probe " << i << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    std::this_thread::sleep_for(1500ms);
  }
  for (auto& f : slow) EXPECT_TRUE(f.get());
}

// A kept-alive connection may wait between requests for longer than the
// head deadline: that wait is not part of the next request's head.
TEST(AdminServerTest, KeptAliveConnectionHasNoIdleTimeout) {
  Running r;
  RawClient c(r.port);
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.Send(kHealthRequest));
  EXPECT_NE(c.ReadAnswer(3).find("\r\n\r\nok\n"), std::string::npos);
  EXPECT_FALSE(c.ClosedWithin(6000ms));
  ASSERT_TRUE(c.Send(kHealthRequest));
  EXPECT_NE(c.ReadAnswer(3).find("\r\n\r\nok\n"), std::string::npos);
}

// Shutdown closes idle connections at once (a scraper's, between scrapes,
// or one that has sent nothing yet) instead of waiting for them, and an
// answer given while shutting down closes its connection.
TEST(AdminServerTest, ShutdownClosesIdleConnectionsAtOnce) {
  Running r;
  RawClient scraper(r.port);
  ASSERT_TRUE(scraper.Send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_NE(scraper.ReadAnswer(0).find("200 OK"), std::string::npos);
  RawClient silent(r.port);
  RawClient midRequest(r.port);
  ASSERT_TRUE(midRequest.Send("GET /healthz HTTP/1.1\r\n"));
  std::this_thread::sleep_for(200ms);

  std::future<Status> stopped = std::async(std::launch::async, [&] { return r.admin->Shutdown(Clock::now() + 4s); });
  EXPECT_TRUE(scraper.ClosedWithin(1000ms));
  EXPECT_TRUE(silent.ClosedWithin(1000ms));
  // The request under way is still answered, and its connection then ends.
  ASSERT_TRUE(midRequest.Send("Host: x\r\n\r\n"));
  EXPECT_TRUE(midRequest.ClosedWithin(2000ms));
  EXPECT_NE(midRequest.answer.find("\r\nConnection: close\r\n"), std::string::npos) << midRequest.answer;
  EXPECT_TRUE(midRequest.answer.ends_with("\r\n\r\nok\n")) << midRequest.answer;
  ASSERT_EQ(stopped.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(stopped.get().ok());
  ASSERT_EQ(r.served.wait_for(1s), std::future_status::ready);
  EXPECT_TRUE(r.served.get().ok());
}

// A request that is still open when Shutdown's deadline passes is dropped,
// and Shutdown says so; Serve still returns.
TEST(AdminServerTest, ShutdownDeadlineDropsOpenRequests) {
  Running r;
  RawClient c(r.port);
  ASSERT_TRUE(c.Send("POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab"));
  std::this_thread::sleep_for(200ms);
  Status st = r.admin->Shutdown(Clock::now() + 300ms);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "admin endpoint: shutdown: context deadline exceeded");
  ASSERT_EQ(r.served.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(r.served.get().ok());
}

// What cannot be read as a request is answered 400 (or 431 for a head
// over the limit) and the connection closes.
TEST(AdminServerTest, MalformedRequestsAreRefused) {
  Running r;
  const struct {
    std::string request;
    std::string status;
  } cases[] = {
      {"NOT HTTP\r\n\r\n", "400 Bad Request"},
      {"GET /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", "400 Bad Request"},
      {"GET /healthz HTTP/1.1\r\nX: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
       "431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    RawClient client(r.port);
    ASSERT_TRUE(client.Send(c.request));
    EXPECT_TRUE(client.ClosedWithin(3000ms));
    EXPECT_TRUE(client.answer.starts_with("HTTP/1.1 " + c.status + "\r\n")) << client.answer.substr(0, 80);
  }
  // The endpoint still serves.
  auto res = r.Client().Get("/healthz?verbose=1");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

}  // namespace
}  // namespace gw::telemetry
