// nullproc: the floor of our own ext_proc stack. It serves Envoy's ext_proc
// service on the same gRPC runtime, stream server and listener code as the
// gateway, and answers every message with the empty response of its kind.
// Whatever the gateway spends above this process is the cost of its work;
// what this process spends is the cost of the transport alone.
//
//   nullproc -uds-path /run/bench/nullproc.sock [-max-concurrent-streams N] [-server async|callback|h2]
//
// `-server h2` serves on our own HTTP/2 server (transport::H2Server: one
// event loop per core, no gRPC runtime at all). `-server callback` serves
// on gRPC's callback API instead (a reactor per stream, the runtime's own
// poller and hand-off), the transport the gateway used before; it stays
// for comparison.

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/server_posix.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "envoy/service/ext_proc/v3/external_processor.grpc.pb.h"
#include "transport/guards.h"
#include "transport/h2_server.h"
#include "transport/limits.h"
#include "transport/listener.h"
#include "transport/stream_server.h"

namespace gw::bench {
namespace {

namespace pb = ::envoy::service::ext_proc::v3;

// The empty response of the request's kind; a message without a kind gets
// an empty ProcessingResponse.
void FillEmptyResponse(const pb::ProcessingRequest& request, pb::ProcessingResponse& response) {
  response.Clear();
  switch (request.request_case()) {
    case pb::ProcessingRequest::kRequestHeaders:
      response.mutable_request_headers();
      break;
    case pb::ProcessingRequest::kResponseHeaders:
      response.mutable_response_headers();
      break;
    case pb::ProcessingRequest::kRequestBody:
      response.mutable_request_body();
      break;
    case pb::ProcessingRequest::kResponseBody:
      response.mutable_response_body();
      break;
    case pb::ProcessingRequest::kRequestTrailers:
      response.mutable_request_trailers();
      break;
    case pb::ProcessingRequest::kResponseTrailers:
      response.mutable_response_trailers();
      break;
    case pb::ProcessingRequest::REQUEST_NOT_SET:
      break;
  }
}

// One stream: read, answer, read. At most one operation is outstanding, as
// in the gateway's own reactor, so the comparison is like for like.
class NullReactor final : public grpc::ServerBidiReactor<pb::ProcessingRequest, pb::ProcessingResponse> {
 public:
  NullReactor() { StartRead(&request_); }

  void OnReadDone(bool ok) override {
    if (!ok) {  // Envoy half-closed or cancelled the stream.
      Finish(grpc::Status::OK);
      return;
    }
    FillEmptyResponse(request_, response_);
    StartWrite(&response_);
  }

  void OnWriteDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "send failed"));
      return;
    }
    StartRead(&request_);
  }

  void OnDone() override { delete this; }

 private:
  pb::ProcessingRequest request_;
  pb::ProcessingResponse response_;
};

class NullService final : public pb::ExternalProcessor::CallbackService {
 public:
  grpc::ServerBidiReactor<pb::ProcessingRequest, pb::ProcessingResponse>* Process(
      grpc::CallbackServerContext*) override {
    return new NullReactor();
  }
};

// One stream on the async stream server: parses each message into the
// thread's message (as the gateway parses into the thread's arena, nothing
// parsed is kept per stream) and answers it inline.
class NullCall final : public transport::CallHandler {
 public:
  std::optional<grpc::Status> OnMessage(std::string_view in, std::string& out) override {
    thread_local pb::ProcessingRequest request;
    thread_local pb::ProcessingResponse response;
    if (!request.ParseFromArray(in.data(), static_cast<int>(in.size()))) {
      return grpc::Status(grpc::StatusCode::INTERNAL, "nullproc: cannot parse the request");
    }
    FillEmptyResponse(request, response);
    if (!response.SerializeToString(&out)) {
      return grpc::Status(grpc::StatusCode::INTERNAL, "nullproc: cannot serialize the response");
    }
    return std::nullopt;
  }
  grpc::Status OnClosed(bool) override { return grpc::Status::OK; }
};

struct Options {
  std::string udsPath;
  int maxConcurrentStreams = 0;  // 0: the runtime's default
  std::string server = "async";  // -server async|callback|h2
};

// Accepts "-name value", "-name=value" and the same with two dashes.
bool ParseOptions(int argc, char** argv, Options& opts) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--")) arg.remove_prefix(1);
    if (!arg.starts_with("-")) return false;
    arg.remove_prefix(1);
    std::string_view name = arg;
    std::string_view value;
    if (const auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return false;
    }
    if (name == "uds-path") {
      opts.udsPath = std::string(value);
    } else if (name == "server") {
      if (value != "async" && value != "callback" && value != "h2") return false;
      opts.server = std::string(value);
    } else if (name == "max-concurrent-streams") {
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), opts.maxConcurrentStreams);
      if (ec != std::errc() || end != value.data() + value.size() || opts.maxConcurrentStreams < 0) return false;
    } else {
      return false;
    }
  }
  return !opts.udsPath.empty();
}

// Serves on our own HTTP/2 server until SIGINT or SIGTERM, then drains for
// at most two seconds, as the gRPC servers below do.
int RunH2(const Options& opts, const sigset_t& signals, const transport::CallFactory& calls) {
  transport::H2Options h2;
  h2.MaxConcurrentStreams = static_cast<uint32_t>(opts.maxConcurrentStreams);
  transport::H2Server server(calls, h2);
  if (Status started = server.Start(); !started.ok()) {
    std::fprintf(stderr, "nullproc: %s\n", started.error().message().c_str());
    return 1;
  }
  auto listener = transport::NewListener("", opts.udsPath);
  if (!listener) {
    std::fprintf(stderr, "nullproc: %s\n", listener.error().message().c_str());
    return 1;
  }
  transport::Listener& lis = **listener;
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&signals, &sig);
    lis.Close();
  });
  std::fprintf(stderr, "nullproc: serving on %s (h2)\n", lis.address().c_str());
  for (;;) {
    Result<int> fd = lis.Accept();
    if (!fd) {
      if (!fd.error().Is(transport::ErrListenerClosed())) {
        std::fprintf(stderr, "nullproc: %s\n", fd.error().message().c_str());
        kill(getpid(), SIGTERM);
      }
      break;
    }
    server.Serve(*fd);
  }
  server.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  server.Stop();
  stopper.join();
  return 0;
}

int Run(int argc, char** argv) {
  Options opts;
  if (!ParseOptions(argc, argv, opts)) {
    std::fputs("usage: nullproc -uds-path PATH [-max-concurrent-streams N] [-server async|callback|h2]\n", stderr);
    return 2;
  }

  // Blocked before any thread starts, so every thread inherits the mask and
  // only the waiter below sees the signals.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  const transport::CallFactory calls = [](const std::string& method) -> std::unique_ptr<transport::CallHandler> {
    if (method != transport::kProcessMethod) return nullptr;
    return std::make_unique<NullCall>();
  };
  if (opts.server == "h2") return RunH2(opts, signals, calls);

  NullService service;
  transport::StreamServer streams(calls, 0);
  grpc::ServerBuilder builder;
  if (opts.maxConcurrentStreams > 0) {
    builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, opts.maxConcurrentStreams);
  }
  // The gateway's receive limit, so both accept the same messages.
  builder.SetMaxReceiveMessageSize(transport::kMaxReceiveMessageBytes);
  if (opts.server == "callback") {
    builder.RegisterService(&service);
  } else {
    streams.AddTo(builder);
  }
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    std::fputs("nullproc: cannot start the gRPC server\n", stderr);
    return 1;
  }
  if (opts.server != "callback") streams.Start();
  auto listener = transport::NewListener("", opts.udsPath);
  if (!listener) {
    std::fprintf(stderr, "nullproc: %s\n", listener.error().message().c_str());
    server->Shutdown();
    return 1;
  }
  transport::Listener& lis = **listener;

  std::thread stopper([&] {
    int sig = 0;
    sigwait(&signals, &sig);
    lis.Close();
    server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  });

  std::fprintf(stderr, "nullproc: serving on %s\n", lis.address().c_str());
  std::optional<Error> accept_error;
  for (;;) {
    Result<int> fd = lis.Accept();
    if (!fd) {
      if (!fd.error().Is(transport::ErrListenerClosed())) accept_error = fd.error();
      break;
    }
    grpc::AddInsecureChannelFromFd(server.get(), *fd);
  }
  if (accept_error) {
    std::fprintf(stderr, "nullproc: %s\n", accept_error->message().c_str());
    kill(getpid(), SIGTERM);  // let the stopper shut the server down
  }
  server->Wait();
  stopper.join();
  streams.Stop();
  return 0;
}

}  // namespace
}  // namespace gw::bench

int main(int argc, char** argv) { return gw::bench::Run(argc, argv); }
