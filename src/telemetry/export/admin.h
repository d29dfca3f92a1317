#pragma once

// The admin endpoint: plain HTTP/1.1 beside the ext_proc socket, serving
// the Prometheus scrape and the liveness ("/healthz") and readiness
// ("/readyz") probes. It exists only when the Prometheus pull exporter does.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "log/logger.h"
#include "telemetry/export/provider.h"

namespace gw::telemetry {

// Returns an error when the process is not ready. Called from the admin
// endpoint's connection threads.
using ReadyFunc = std::function<Status()>;

// True for exactly "/healthz" and "/readyz".
bool IsReservedAdminPath(std::string_view path);

// The admin endpoint's server: one thread (the one that calls Serve) runs
// every connection on an event loop, so slow or stalled clients hold no
// thread and cannot keep the probes from answering. A request head must
// arrive within 5 seconds; a kept-alive connection waits for its next
// request without a time limit.
class AdminServer {
 public:
  ~AdminServer();

  // Listens on the address and serves until Shutdown. Fails (after an
  // ERROR record) when the address cannot be bound; returns no error after
  // Shutdown.
  Status Serve();

  // Stops accepting, closes idle connections at once, lets open requests
  // finish within `deadline` (dropping those still open then, with an
  // error), and makes Serve return without error. Safe before Serve, from
  // any thread, and more than once.
  Status Shutdown(Deadline deadline);

  const std::string& addr() const { return addr_; }
  // The bound port once listening (useful when the address asks for port 0).
  int port() const { return port_.load(); }

 private:
  friend std::unique_ptr<AdminServer> NewAdminServer(const Provider*, ReadyFunc, std::optional<log::Logger>);
  struct Answer;
  struct Routes;
  struct Loop;
  class Connection;
  enum class State { kIdle, kServing, kDone };

  AdminServer() = default;
  // Opens the listener at addr_ and records its port.
  Status bind();
  // Accepts connections until the listener closes.
  void accept();
  // Marks serving over and wakes Shutdown.
  void finish();

  std::unique_ptr<Routes> routes_;
  std::unique_ptr<Loop> loop_;
  std::string addr_;
  std::optional<log::Logger> logger_;
  std::atomic<int> port_{0};
  std::mutex mu_;
  std::condition_variable done_;
  State state_ = State::kIdle;  // guarded by mu_
  bool shutdown_ = false;       // guarded by mu_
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
