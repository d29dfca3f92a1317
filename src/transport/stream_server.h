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

namespace gw::transport {

// CallHandler is the server's side of one bidirectional stream, as the
// StreamServer drives it: each received message goes to OnMessage, strictly
// one after another, then OnClosed once if the read side closes first. A
// handler is touched by one thread at a time and is destroyed when the
// call's status has been sent (or the call is gone).
class CallHandler {
 public:
  virtual ~CallHandler() = default;

  // Takes one received message in `in` (its to clear or keep). Returns the
  // status that ends the stream, or nothing to send `out` and read on.
  virtual std::optional<grpc::Status> OnMessage(grpc::ByteBuffer& in, grpc::ByteBuffer& out) = 0;

  // The stream ended without a message: the client half-closed it
  // (`canceled` false), or it was reset, timed out, refused by the runtime
  // or its connection went away (`canceled` true). Returns the status to
  // end the stream with; a canceled stream's status reaches no one.
  virtual grpc::Status OnClosed(bool canceled) = 0;

  // The answer in `out` is on the wire; the default releases it.
  virtual void OnSent(grpc::ByteBuffer& out) { out.Clear(); }
};

// A new handler for a call to `method`, or nullptr for a method the server
// does not implement (it is answered UNIMPLEMENTED "unknown method").
using CallFactory = std::function<std::unique_ptr<CallHandler>(const grpc::string& method)>;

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
  class call;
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
