#pragma once

#include <grpcpp/support/status.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace gw::transport {

// CallHandler is the server's side of one bidirectional stream, as both of
// the transport's servers drive it (StreamServer on gRPC's runtime,
// H2Server on our own HTTP/2): each received message goes to OnMessage,
// strictly one after another, then exactly one of OnClosed or
// OnReceiveFailed if the stream ends other than by a status OnMessage
// returned. A handler is touched by one thread at a time and is destroyed
// once the call's status is decided (or the call is gone).
//
// Messages are plain bytes, so a handler depends on neither server's
// buffer types: a server hands over a view of the whole message (valid for
// the call only) and takes the answer's bytes from `out`.
class CallHandler {
 public:
  virtual ~CallHandler() = default;

  // Takes one received message, whole, in `in`. Returns the status that
  // ends the stream, or nothing to send `out` and read on.
  virtual std::optional<grpc::Status> OnMessage(std::string_view in, std::string& out) = 0;

  // The stream ended without a message: the client half-closed it
  // (`canceled` false), or it was reset, timed out, refused by the server
  // or its connection went away (`canceled` true). Returns the status to
  // end the stream with; a canceled stream's status reaches no one.
  virtual grpc::Status OnClosed(bool canceled) = 0;

  // A message could not be taken in (it is over the receive limit) and was
  // never buffered. `status` says why; the stream ends with the status
  // returned, which by default is that one.
  virtual grpc::Status OnReceiveFailed(const grpc::Status& status) { return status; }

  // The answer in `out` has been taken by the server; the default empties
  // it for the next message.
  virtual void OnSent(std::string& out) { out.clear(); }
};

// A new handler for a call to `method`, or nullptr for a method the server
// does not implement (it is answered UNIMPLEMENTED "unknown method").
using CallFactory = std::function<std::unique_ptr<CallHandler>(const std::string& method)>;

}  // namespace gw::transport
