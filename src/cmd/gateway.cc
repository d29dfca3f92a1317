#include "cmd/gateway.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "cmd/assemble.h"
#include "cmd/context.h"
#include "cmd/envoy.h"
#include "cmd/flags.h"
#include "cmd/supervise.h"
#include "extproc/server.h"
#include "log/logger.h"
#include "transport/guards.h"
#include "transport/h2_server.h"
#include "transport/listener.h"
#include "version/version.h"

namespace gw::cmd {
namespace {

constexpr std::string_view kProgram = "ostrel-inference-gateway";
constexpr std::string_view kTransportH2 = "h2";
constexpr std::string_view kTransportGRPC = "grpc";
constexpr auto kShutdownDeadline = std::chrono::nanoseconds(5'000'000'000);

// The heap gives memory back to the system this often. Streams free their
// memory in many small pieces that glibc keeps for reuse: after a burst of
// thousands of streams the process would otherwise hold hundreds of MiB it
// no longer uses.
constexpr auto kTrimInterval = std::chrono::seconds(5);

// Set before any thread starts: as few heap arenas as there are threads
// that serve streams (glibc's default is eight per core, each holding its
// own free memory), and free memory at the top of the heap returned from
// 1 MiB on.
void tuneHeap() {
  const int cores = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  mallopt(M_ARENA_MAX, cores + 1);
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
}

// SignalWatcher turns SIGINT and SIGTERM into cancellation of a context.
// The signals are blocked in every thread (threads inherit the mask, so
// this must happen before any thread starts) and collected by one thread,
// which keeps absorbing them until Stop. Between signals the same thread
// returns the heap's free memory to the system every kTrimInterval (it has
// nothing else to do, and the process needs no thread of its own for it).
class SignalWatcher {
 public:
  static void BlockInAllThreads() {
    sigset_t set = signalSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }

  explicit SignalWatcher(std::shared_ptr<Context> ctx) : ctx_(std::move(ctx)) {
    thread_ = std::thread([this] { loop(); });
  }

  // Stops watching; the signals' default handling returns.
  void Stop() {
    stop_ = true;
    thread_.join();
    sigset_t set = signalSet();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }

 private:
  static sigset_t signalSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
  }

  void loop() {
    const sigset_t set = signalSet();
    const timespec tick{0, 100'000'000};
    auto next_trim = std::chrono::steady_clock::now() + kTrimInterval;
    while (!stop_) {
      if (sigtimedwait(&set, nullptr, &tick) > 0) ctx_->Cancel();
      if (const auto now = std::chrono::steady_clock::now(); now >= next_trim) {
        malloc_trim(0);
        next_trim = now + kTrimInterval;
      }
    }
  }

  std::shared_ptr<Context> ctx_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The ext_proc server as the gRPC worker drives it, on whichever transport
// serves it.
class ExtprocServing {
 public:
  virtual ~ExtprocServing() = default;
  // Serves one accepted connection (takes the descriptor).
  virtual void Serve(int fd) = 0;
  // Stops gracefully: no new streams, open ones served until they end (no
  // time limit). Returns when every stream has ended.
  virtual void Shutdown() = 0;
};

// On gRPC's runtime: the stream server's own threads on gRPC's
// asynchronous API.
class GrpcServing final : public ExtprocServing {
 public:
  GrpcServing(std::unique_ptr<grpc::Server> server, extproc::Server& service)
      : server_(std::move(server)), service_(service) {}
  void Serve(int fd) override { grpc::AddInsecureChannelFromFd(server_.get(), fd); }
  void Shutdown() override {
    server_->Shutdown();
    // Every stream has ended: the serving threads go.
    service_.Stop();
    server_->Wait();
  }

 private:
  std::unique_ptr<grpc::Server> server_;
  extproc::Server& service_;
};

// On our own HTTP/2 server: one event loop per core, no gRPC runtime.
class H2Serving final : public ExtprocServing {
 public:
  explicit H2Serving(std::unique_ptr<transport::H2Server> server) : server_(std::move(server)) {}
  void Serve(int fd) override { server_->Serve(fd); }
  void Shutdown() override {
    server_->Shutdown();
    server_->Stop();
  }

 private:
  std::unique_ptr<transport::H2Server> server_;
};

// Builds the ext_proc server on the transport the options name, or logs
// "grpc server error" and returns nullptr.
std::unique_ptr<ExtprocServing> newServing(const Options& opts, extproc::Server& service, const log::Logger& root) {
  if (opts.transport == kTransportH2) {
    auto server = std::make_unique<transport::H2Server>(service.Calls(), transport::H2Options{});
    if (Status s = server->Start(); !s.ok()) {
      root.Error("grpc server error", {{"error", s.error()}});
      return nullptr;
    }
    return std::make_unique<H2Serving>(std::move(server));
  }
  grpc::ServerBuilder builder;
  service.AddTo(builder);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    root.Error("grpc server error", {{"error", "cannot start the gRPC server"}});
    return nullptr;
  }
  service.Start();
  return std::make_unique<GrpcServing>(std::move(server), service);
}

// The gRPC worker: serves accepted connections until the context is
// cancelled, then stops gracefully (open streams finish, no time limit) and
// shuts the admin endpoint and the telemetry down under one shared
// deadline, so the last metric export and span flush happen inside it.
// Cancellation only closes the listener, which ends the accept loop; the
// shutdown itself runs on this worker's thread, so it needs none of its own.
Status grpcWorker(const std::shared_ptr<Context>& ctx, ExtprocServing& server, transport::Listener& listener,
                  telemetry::AdminServer* admin, telemetry::Provider* tel, const log::Logger& root) {
  ctx->OnCancel([&listener] { listener.Close(); });

  std::optional<Error> serve_error;
  for (;;) {
    Result<int> fd = listener.Accept();
    if (!fd) {
      if (!fd.error().Is(transport::ErrListenerClosed())) serve_error = fd.error();
      break;
    }
    server.Serve(*fd);
  }
  if (serve_error) {
    root.Error("grpc server error", {{"error", *serve_error}});
    ctx->Cancel();  // the other workers stop too
  }
  ctx->Wait();
  root.Info("shutting down");
  listener.Close();
  server.Shutdown();
  const telemetry::Deadline deadline = std::chrono::steady_clock::now() + kShutdownDeadline;
  if (admin != nullptr) {
    if (Status s = telemetry::Shutdown(admin, deadline); !s.ok()) {
      root.Warn("admin endpoint shutdown failed", {{"error", s.error()}});
    }
  }
  if (Status s = telemetry::Shutdown(tel, deadline); !s.ok()) {
    root.Warn("telemetry shutdown failed", {{"error", s.error()}});
  }
  if (serve_error) return *serve_error;
  return {};
}

// The admin worker: a failing admin endpoint is logged and then waits for
// the shutdown; it never stops the gateway.
Status adminWorker(const std::shared_ptr<Context>& ctx, telemetry::AdminServer& admin, const log::Logger& root) {
  Status s = admin.Serve();
  if (!s.ok()) {
    root.Error("admin endpoint unavailable; metrics will not be scrapable", {{"error", s.error()}});
    ctx->Wait();
  }
  return {};
}

}  // namespace

int run(const std::vector<std::string>& args) {
  const ParseResult parsed = ParseOptions(args);
  if (parsed.outcome == ParseOutcome::kHelp) {
    std::fputs(Usage(kProgram).c_str(), stderr);
    return 0;
  }
  if (parsed.outcome == ParseOutcome::kError) {
    std::fprintf(stderr, "%s\n%s", parsed.message.c_str(), Usage(kProgram).c_str());
    return 2;
  }
  const Options& opts = parsed.options;
  if (opts.transport != kTransportH2 && opts.transport != kTransportGRPC) {
    std::fprintf(stderr, "invalid value \"%s\" for flag -transport: want h2 or grpc\n%s", opts.transport.c_str(),
                 Usage(kProgram).c_str());
    return 2;
  }

  // Before any thread exists, so every thread inherits the blocked mask
  // and the heap's settings hold for every arena.
  SignalWatcher::BlockInAllThreads();
  tuneHeap();

  log::Logger root(log::StdoutSink(), log::ParseLogLevel(opts.logLevel));
  log::SetDefault(root);
  root.Info("starting", {{"version", version::Current().String()}});

  AssemblyHooks hooks;
  hooks.serverOptions.push_back(extproc::WithStreamGuards({transport::RecoveryGuard(), transport::DisconnectGuard()}));
  Result<Components> assembled = assemble(opts, root, hooks);
  if (!assembled) return 1;
  Components& c = *assembled;

  std::unique_ptr<ExtprocServing> serving = newServing(opts, *c.server, root);
  if (!serving) return 1;

  if (opts.udsPath.empty() && !opts.insecureDevTCP) {
    root.Error("no ext_proc UDS configured",
               {{"hint",
                 "set -uds-path (ostrel connect envoy -gateway inference passes it); pass -insecure-dev-tcp to run an "
                 "unauthenticated TCP listener for local dev"}});
    serving->Shutdown();
    return 1;
  }
  auto listener = transport::NewListener(opts.addr, opts.udsPath);
  if (!listener) {
    root.Error("failed to listen", {{"socket", opts.udsPath}, {"addr", opts.addr}, {"error", listener.error()}});
    serving->Shutdown();
    return 1;
  }
  transport::Listener& lis = **listener;
  if (lis.network() != "unix") {
    root.Warn("ext_proc listening on an UNAUTHENTICATED TCP socket — dev only, never production",
              {{"address", lis.address()}});
  }

  std::unique_ptr<EnvoyRunner> runner = NewEnvoyRunner(opts.envoyConfig, opts.envoyBin, opts.envoyLogLevel,
                                                       opts.positional, root.With({{"component", "envoy"}}));
  if (runner && opts.udsPath.empty()) {
    root.Warn(
        "managing Envoy but no ext_proc socket: set -uds-path (ostrel connect envoy -gateway inference passes it)");
  }

  const std::shared_ptr<Context> top = Context::Background();
  SignalWatcher signals(top);

  std::vector<Worker> workers;
  workers.push_back([&](const std::shared_ptr<Context>& ctx) {
    return grpcWorker(ctx, *serving, lis, c.admin.get(), c.telemetry.get(), root);
  });
  if (c.admin) {
    workers.push_back([&](const std::shared_ptr<Context>& ctx) { return adminWorker(ctx, *c.admin, root); });
  }
  if (runner) {
    workers.push_back([&](const std::shared_ptr<Context>& ctx) -> Status {
      Status s = runner->Start(ctx);
      if (!s.ok()) root.Error("envoy stopped", {{"error", s.error()}});
      return s;
    });
  }

  root.Info("started", {{"network", lis.network()}, {"address", lis.address()}, {"envoy_managed", runner != nullptr}});
  const Status result = supervise(top, workers);
  signals.Stop();
  if (!result.ok() && !result.error().Is(ErrCanceled())) return 1;
  return 0;
}

}  // namespace gw::cmd
