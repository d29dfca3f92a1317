#pragma once

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server_builder.h>

#include <functional>
#include <memory>
#include <vector>

#include "extproc/exchange.h"
#include "extproc/stream_handler.h"
#include "transport/guards.h"

namespace gw::extproc {

// ServerConfig is everything a Server is built from. Options change it
// before the server exists; the server then holds it read-only.
struct ServerConfig {
  // Shared by every stream's exchange.
  Dependencies deps;
  // Wrapped around every step of every stream, outermost first.
  std::vector<transport::StreamGuard> guards;
};

// Server implements Envoy's ext_proc service. Each stream gets a fresh
// handler driven by a strict receive → handle → send loop; the stream's
// guards decide how failures and disconnects end it. The server reads and
// parses each stream's messages itself (a generic gRPC service), so a
// message that does not parse fails its stream visibly instead of looking
// like Envoy's half-close. Read-only once built; serves any number of
// streams at once.
class Server : public grpc::CallbackGenericService {
 public:
  using Option = std::function<void(ServerConfig&)>;

  explicit Server(ServerConfig config);

  // Registers the service on `builder` and raises the builder's receive
  // limit so that any body Envoy buffers fits one message.
  void AddTo(grpc::ServerBuilder& builder);

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override;

  const Dependencies& deps() const { return *deps_; }
  const std::vector<transport::StreamGuard>& guards() const { return guards_; }

 protected:
  // A new handler for one stream. Tests substitute their own.
  virtual std::unique_ptr<StreamHandler> newStreamHandler() const;

 private:
  const std::shared_ptr<const Dependencies> deps_;
  const std::vector<transport::StreamGuard> guards_;
};

// WithResolver replaces the default resolver (no header fallback).
Server::Option WithResolver(identity::Resolver resolver);

// WithPolicyStore activates each listener's PII policy through `store`.
Server::Option WithPolicyStore(policy::Store store);

// WithTelemetry records the streams' metrics and spans on `tel`; an absent
// handle records nothing.
Server::Option WithTelemetry(telemetry::Telemetry tel);

// WithStreamGuards wraps every stream step in `guards`, outermost first.
Server::Option WithStreamGuards(std::vector<transport::StreamGuard> guards);

// NewServer builds a server around the request processor, the usage meter
// and the extproc logger, with a resolver that refuses callers without a
// certificate identity, then applies the options in order.
std::unique_ptr<Server> NewServer(std::shared_ptr<const pipeline::RequestProcessor> proc,
                                  std::shared_ptr<metering::Meter> meter, log::Logger logger,
                                  const std::vector<Server::Option>& options = {});

}  // namespace gw::extproc
