#pragma once

#include <grpcpp/server_builder.h>

#include <functional>
#include <memory>
#include <vector>

#include "extproc/exchange.h"
#include "extproc/stream_handler.h"
#include "transport/guards.h"
#include "transport/stream_server.h"

namespace gw::extproc {

// ServerConfig is everything a Server is built from. Options change it
// before the server exists; the server then holds it read-only.
struct ServerConfig {
  // Shared by every stream's exchange.
  Dependencies deps;
  // Wrapped around every step of every stream, outermost first.
  std::vector<transport::StreamGuard> guards;
  // Threads serving streams; 0 means one per core.
  int threads = 0;
};

// Server implements Envoy's ext_proc service. Each stream gets a fresh
// handler driven by a strict receive → handle → send loop; the stream's
// guards decide how failures and disconnects end it. The server reads and
// parses each stream's messages itself (a generic gRPC service), so a
// message that does not parse fails its stream visibly instead of looking
// like Envoy's half-close. Streams are served on the transport's
// StreamServer: one thread per core, each message handled on the thread of
// its stream's queue. Read-only once built; serves any number of streams at
// once.
//
// Order of use: AddTo a builder, build the grpc::Server, Start; to stop,
// grpc::Server::Shutdown (open streams finish), then Stop.
class Server {
 public:
  using Option = std::function<void(ServerConfig&)>;

  explicit Server(ServerConfig config);
  virtual ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Registers the service on `builder` and lifts the builder's receive
  // limit: the stream enforces its own, so that any body Envoy buffers
  // fits one message and a larger one fails visibly.
  void AddTo(grpc::ServerBuilder& builder);

  // Starts serving, once the grpc::Server built from AddTo's builder exists.
  void Start();

  // Ends the serving threads once the grpc::Server has been shut down.
  // Idempotent; the destructor does it too.
  void Stop();

  // The threads serving streams.
  int threads() const;

  // The stream handlers, for a transport other than the one AddTo builds.
  transport::CallFactory Calls() const;

  const Dependencies& deps() const { return *deps_; }
  const std::vector<transport::StreamGuard>& guards() const { return guards_; }

 protected:
  // A new handler for one stream. Tests substitute their own.
  virtual std::unique_ptr<StreamHandler> newStreamHandler() const;

 private:
  const std::shared_ptr<const Dependencies> deps_;
  const std::vector<transport::StreamGuard> guards_;
  const int threads_;
  std::unique_ptr<transport::StreamServer> streams_;
};

// WithResolver replaces the default resolver (no header fallback).
Server::Option WithResolver(identity::Resolver resolver);

// WithPolicyStore activates each listener's PII policy through `store`.
Server::Option WithPolicyStore(policy::Store store);

// WithLimits holds every downstream caller to the limits its listener
// carries (through `store`) and settles reservations with `limiter`.
Server::Option WithLimits(limits::Store store, std::shared_ptr<limits::Limiter> limiter);

// WithTelemetry records the streams' metrics and spans on `tel`; an absent
// handle records nothing.
Server::Option WithTelemetry(telemetry::Telemetry tel);

// WithStreamGuards wraps every stream step in `guards`, outermost first.
Server::Option WithStreamGuards(std::vector<transport::StreamGuard> guards);

// WithThreads serves streams on `threads` threads (0: one per core).
Server::Option WithThreads(int threads);

// NewServer builds a server around the request processor, the usage meter
// and the extproc logger, with a resolver that refuses callers without a
// certificate identity, then applies the options in order.
std::unique_ptr<Server> NewServer(std::shared_ptr<const pipeline::RequestProcessor> proc,
                                  std::shared_ptr<metering::Meter> meter, log::Logger logger,
                                  const std::vector<Server::Option>& options = {});

}  // namespace gw::extproc
