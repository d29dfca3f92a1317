#pragma once

// The admin endpoint: plain HTTP/1.1 beside the ext_proc socket, serving
// the Prometheus scrape and the liveness ("/healthz") and readiness
// ("/readyz") probes. It exists only when the Prometheus pull exporter does.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "log/logger.h"
#include "telemetry/provider.h"

namespace httplib {
class Server;
}  // namespace httplib

namespace gw::telemetry {

// Returns an error when the process is not ready. Called from the admin
// endpoint's connection threads.
using ReadyFunc = std::function<Status()>;

// True for exactly "/healthz" and "/readyz".
bool IsReservedAdminPath(std::string_view path);

class AdminServer {
 public:
  ~AdminServer();

  // Listens on the address and serves until Shutdown. Fails (after an
  // ERROR record) when the address cannot be bound or serving stops on its
  // own; returns no error after Shutdown.
  Status Serve();

  // Stops accepting, lets open requests finish within `deadline`, and makes
  // Serve return without error. Safe before Serve and more than once.
  Status Shutdown(Deadline deadline);

  const std::string& addr() const { return addr_; }
  // The bound port once listening (useful when the address asks for port 0).
  int port() const { return port_.load(); }

 private:
  friend std::unique_ptr<AdminServer> NewAdminServer(const Provider*, ReadyFunc, std::optional<log::Logger>);
  AdminServer() = default;

  std::unique_ptr<httplib::Server> srv_;
  std::string addr_;
  std::optional<log::Logger> logger_;
  std::atomic<int> port_{0};
  std::atomic<bool> shutdown_{false};
  std::atomic<bool> serving_{false};
};

// The admin server for `provider`, or absent when there is no provider or
// it has no scrape address (metrics disabled or Prometheus port 0). Built,
// not listening. `ready` may be absent (always ready); `logger` may be
// absent (nothing is logged).
std::unique_ptr<AdminServer> NewAdminServer(const Provider* provider, ReadyFunc ready,
                                            std::optional<log::Logger> logger);

// Serve and Shutdown on an absent server return no error.
Status Serve(AdminServer* server);
Status Shutdown(AdminServer* server, Deadline deadline);

}  // namespace gw::telemetry
