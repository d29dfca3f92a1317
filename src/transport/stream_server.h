#pragma once

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "transport/call_handler.h"

namespace gw::transport {

// StreamServer serves bidirectional streams on gRPC's asynchronous API,
// driven by threads of its own: one completion queue per thread, and each
// call's steps run on the thread of its queue, inline, with at most one read
// or write outstanding. Nothing hands a message to another thread, and no
// thread of the gRPC runtime polls on the server's behalf.
//
// Order of use: AddTo the builder, build the grpc::Server, Start; to stop,
// grpc::Server::Shutdown (open calls are served until they end), then Stop.
class StreamServer {
 public:
  // `threads` 0 means one per core.
  StreamServer(CallFactory factory, int threads);
  ~StreamServer();
  StreamServer(const StreamServer&) = delete;
  StreamServer& operator=(const StreamServer&) = delete;

  // Registers the generic service and one completion queue per thread on
  // `builder`, and turns off every message compression algorithm: a
  // compressed message ends its call with UNIMPLEMENTED before any handler
  // sees it (Envoy never compresses, and a decompressed message would
  // escape the receive limit's bound on memory).
  void AddTo(grpc::ServerBuilder& builder);

  // Starts the threads and asks for the first calls. Once, after the
  // grpc::Server has been built.
  void Start();

  // Ends the threads once the grpc::Server has been shut down (never
  // before: it waits for every call to be over). Idempotent.
  void Stop();

  int threads() const { return threads_; }

 private:
  class Call;
  void requestCall(size_t queue);
  void serve(size_t queue);

  CallFactory factory_;
  int threads_;
  grpc::AsyncGenericService service_;
  std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> queues_;
  std::vector<std::thread> workers_;
  std::atomic<int> live_{0};  // calls asked for or running
  bool stopped_ = false;
};

}  // namespace gw::transport
