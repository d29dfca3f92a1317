#include "telemetry/admin.h"

#include <httplib.h>

#include <thread>

#include "errors/quote.h"

namespace gw::telemetry {
namespace {

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
// How long the server may take to read a request's headers.
constexpr time_t kReadHeaderTimeoutSeconds = 5;
// How long a kept-alive connection may sit idle between requests.
constexpr time_t kIdleKeepAliveSeconds = 1;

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

}  // namespace

bool IsReservedAdminPath(std::string_view path) { return path == "/healthz" || path == "/readyz"; }

std::unique_ptr<AdminServer> NewAdminServer(const Provider* provider, ReadyFunc ready,
                                            std::optional<log::Logger> logger) {
  if (provider == nullptr || provider->Addr().empty()) return nullptr;
  auto admin = std::unique_ptr<AdminServer>(new AdminServer());
  admin->srv_ = std::make_unique<httplib::Server>();
  httplib::Server& srv = *admin->srv_;

  // Routes match exactly; the probes answer every method alike.
  const auto route = [&srv](const std::string& path, httplib::Server::Handler handler) {
    const std::string pattern = std::regex_replace(path, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
    srv.Get(pattern, handler);
    srv.Post(pattern, handler);
    srv.Put(pattern, handler);
    srv.Patch(pattern, handler);
    srv.Delete(pattern, handler);
    srv.Options(pattern, handler);
  };

  if (const auto& handler = provider->Handler()) {
    if (IsReservedAdminPath(provider->Path())) {
      if (logger) {
        logger->Error("scrape path is reserved by the admin probes; metrics will not be scrapable",
                      {{"path", provider->Path()}});
      }
    } else {
      route(provider->Path(), [handler](const httplib::Request& req, httplib::Response& res) {
        const prometheus::Scrape scrape = handler->Serve(req.get_header_value("Accept"));
        res.status = 200;
        res.set_content(scrape.body, scrape.contentType.c_str());
      });
    }
  }
  route("/healthz", [](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content("ok\n", std::string(kPlainText).c_str());
  });
  route("/readyz", [ready, logger](const httplib::Request&, httplib::Response& res) {
    if (ready) {
      if (Status st = ready(); !st.ok()) {
        if (logger) logger->Debug("readiness check failed", {{"error", st.error()}});
        res.status = 503;
        res.set_content("not ready\n", std::string(kPlainText).c_str());
        return;
      }
    }
    res.status = 200;
    res.set_content("ready\n", std::string(kPlainText).c_str());
  });
  // Anything else: the router's not-found answer.
  srv.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.status == 404) res.set_content("404 page not found\n", std::string(kPlainText).c_str());
  });

  // Headers must arrive within 5 seconds of the connection waiting for
  // them. The library bounds each read rather than the whole header, so a
  // client that stalls for 5 seconds is cut off.
  srv.set_read_timeout(kReadHeaderTimeoutSeconds, 0);
  // An idle kept-alive connection (a scraper's, between scrapes) holds the
  // server's stop until this timeout ends it: keep it short, so Shutdown
  // leaves the shared stop deadline to the last metric export.
  srv.set_keep_alive_timeout(kIdleKeepAliveSeconds);
  admin->addr_ = provider->Addr();
  admin->logger_ = std::move(logger);
  return admin;
}

AdminServer::~AdminServer() {
  if (srv_) srv_->stop();
}

Status AdminServer::Serve() {
  if (shutdown_.load()) return {};
  std::string host;
  int port = 0;
  if (!SplitAddr(addr_, host, port)) {
    Error err("listen tcp " + addr_ + ": invalid address");
    if (logger_)
      logger_->Error("admin endpoint bind failed; metrics will not be scrapable", {{"addr", addr_}, {"error", err}});
    return err;
  }
  const std::string bindHost = host.empty() ? "0.0.0.0" : host;
  const int bound = port == 0 ? srv_->bind_to_any_port(bindHost) : (srv_->bind_to_port(bindHost, port) ? port : -1);
  if (bound < 0) {
    const int err_no = errno;
    Error err("listen tcp " + addr_ + ": bind: " + ErrnoText(err_no));
    if (logger_)
      logger_->Error("admin endpoint bind failed; metrics will not be scrapable", {{"addr", addr_}, {"error", err}});
    return err;
  }
  port_.store(bound);
  if (logger_) logger_->Info("admin endpoint listening", {{"addr", addr_}, {"metrics", true}});
  serving_.store(true);
  // A Shutdown that ran meanwhile either is seen here or sees serving_.
  if (shutdown_.load()) {
    serving_.store(false);
    return {};
  }
  const bool ok = srv_->listen_after_bind();
  serving_.store(false);
  if (!ok && !shutdown_.load()) {
    Error err("admin endpoint: serving stopped unexpectedly");
    if (logger_) logger_->Error("admin endpoint stopped; scrape is unavailable", {{"addr", addr_}, {"error", err}});
    return err;
  }
  return {};
}

Status AdminServer::Shutdown(Deadline deadline) {
  shutdown_.store(true);
  // stop() closes the listening socket once the server runs (before that it
  // does nothing, so it is repeated until the accept loop has started);
  // listen_after_bind returns when the open requests are done. Wait for that
  // within the deadline.
  bool stopped = false;
  while (serving_.load()) {
    if (!stopped && srv_->is_running()) {
      srv_->stop();
      stopped = true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return Error("admin endpoint: shutdown: context deadline exceeded");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
