#include "extproc/server.h"

#include <google/protobuf/arena.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/proto_buffer_reader.h>
#include <grpcpp/support/proto_buffer_writer.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "transport/limits.h"

#if defined(__SANITIZE_ADDRESS__)
#define GW_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GW_ADDRESS_SANITIZER 1
#endif
#endif

namespace gw::extproc {
namespace {

// Each thread parses requests into its own arena, emptied after every
// message: the dozens of small parts of a request (headers, attributes,
// metadata) cost a bump allocation each and go all at once, and a stream
// between messages keeps no parsed request. A message is handled on the
// thread that parsed it and nothing of it outlives the step (the handler
// copies what it keeps).
class messageArena {
 public:
  messageArena() : arena_(options()) {}
  messageArena(const messageArena&) = delete;
  messageArena& operator=(const messageArena&) = delete;

  google::protobuf::Arena& get() { return arena_; }
  bool inUse = false;

  static messageArena& forThread() {
    thread_local messageArena arena;
    return arena;
  }

 private:
  static constexpr size_t kInitialBlockBytes = 16 << 10;

  google::protobuf::ArenaOptions options() {
    google::protobuf::ArenaOptions o;
    o.start_block_size = kInitialBlockBytes;
    o.max_block_size = 256 << 10;
#if !defined(GW_ADDRESS_SANITIZER)
    // The first block is kept across resets. Sanitizer builds do without
    // it, so a part used after its message is reported.
    o.initial_block = initialBlock_;
    o.initial_block_size = sizeof(initialBlock_);
#endif
    return o;
  }

#if !defined(GW_ADDRESS_SANITIZER)
  alignas(std::max_align_t) char initialBlock_[kInitialBlockBytes];
#endif
  google::protobuf::Arena arena_;
};

// The request of one step: on the thread's arena, emptied when the step is
// done with it. Should a step ever run inside another on the same thread,
// the inner one parses onto the heap instead of emptying the outer one's
// arena.
class stepMessage {
 public:
  stepMessage() {
    messageArena& shared = messageArena::forThread();
    if (shared.inUse) {
      owned_ = std::make_unique<pb::ProcessingRequest>();
      request = owned_.get();
      return;
    }
    shared.inUse = true;
    arena_ = &shared;
    request = google::protobuf::Arena::CreateMessage<pb::ProcessingRequest>(&shared.get());
  }
  ~stepMessage() {
    if (arena_ == nullptr) return;
    arena_->get().Reset();
    arena_->inUse = false;
  }
  stepMessage(const stepMessage&) = delete;
  stepMessage& operator=(const stepMessage&) = delete;

  pb::ProcessingRequest* request = nullptr;

 private:
  messageArena* arena_ = nullptr;
  std::unique_ptr<pb::ProcessingRequest> owned_;
};

// streamCall runs one ext_proc stream for the transport. Every step runs
// inside the server's guards; a step that ends the stream completes the
// handler's Finish inside them, before the guards see its result, and so
// before the stream's status is sent.
class streamCall final : public transport::CallHandler {
 public:
  streamCall(const Server& server, std::unique_ptr<StreamHandler> handler)
      : server_(server), handler_(std::move(handler)) {}

  // A call dropped without an end (it cannot be, but Finish is owed on
  // every path) still completes its handler.
  ~streamCall() override { finishHandler(canceled()); }

  std::optional<grpc::Status> OnMessage(std::string_view in, std::string& out) override {
    return step([&] { return afterRead(in, out); });
  }

  grpc::Status OnReceiveFailed(const grpc::Status& refused) override {
    return step([&]() -> std::optional<End> {
             return recvFailed(Error::WithCode(refused.error_code(), refused.error_message()));
           })
        .value_or(refused);
  }

  grpc::Status OnClosed(bool wasCanceled) override {
    // Envoy resetting the stream (the client went away), a deadline and a
    // lost connection are cancellations like any other, not failures of
    // ours; the status of a canceled stream reaches no one.
    std::optional<grpc::Status> status = step([wasCanceled]() -> std::optional<End> {
      return End{wasCanceled ? canceled() : ErrEndOfStream(), grpc::Status::OK};
    });
    return status.value_or(grpc::Status::OK);
  }

 private:
  // How a step ended the stream: the cause handed to Finish, and the status.
  struct End {
    Error cause;
    grpc::Status status;
  };

  template <typename F>
  std::optional<grpc::Status> step(const F& body) {
    return transport::RunGuarded(server_.guards(), transport::kProcessMethod, [&]() -> std::optional<grpc::Status> {
      std::optional<End> end;
      try {
        end = body();
      } catch (...) {
        finishHandler(Error("recovered: " + transport::DescribeCurrentException()));
        throw;
      }
      if (!end) return std::nullopt;
      finishHandler(end->cause);
      return end->status;
    });
  }

  std::optional<End> afterRead(std::string_view in, std::string& out) {
    if (const size_t size = in.size(); size > kMaxMessageBytes) {
      return recvFailed(Error::WithCode(grpc::StatusCode::RESOURCE_EXHAUSTED,
                                        "grpc: received message larger than max (" + std::to_string(size) + " vs. " +
                                            std::to_string(kMaxMessageBytes) + ")"));
    }
    const stepMessage message;
    if (!message.request->ParseFromArray(in.data(), static_cast<int>(in.size()))) {
      return recvFailed(Error::WithCode(grpc::StatusCode::INTERNAL, "grpc: failed to unmarshal the received message: " +
                                                                        message.request->InitializationErrorString()));
    }
    Result<pb::ProcessingResponse> response = handler_->Handle(*message.request);
    if (!response) {
      countError("dispatch");
      handler_->Log().Error("dispatch failed", {{"error", response.error()}});
      return End{response.error(), grpc::Status(grpc::StatusCode::INTERNAL, "dispatch: " + response.error().message())};
    }
    out.clear();
    if (!response->SerializeToString(&out)) {
      return sendFailed(Error::WithCode(grpc::StatusCode::INTERNAL, "Failed to serialize message"));
    }
    return std::nullopt;
  }

  static constexpr size_t kMaxMessageBytes = static_cast<size_t>(transport::kMaxReceiveMessageBytes);

  // A message that cannot be taken in fails its stream visibly, whatever
  // the reason.
  End recvFailed(const Error& err) {
    countError("recv");
    handler_->Log().Error("stream recv failed", {{"error", err}});
    return End{err, grpc::Status(static_cast<grpc::StatusCode>(*err.Code()), err.message())};
  }

  End sendFailed(const Error& err) {
    countError("send");
    handler_->Log().Error("stream send failed", {{"error", err}});
    return End{err, grpc::Status(grpc::StatusCode::INTERNAL, "send: " + err.message())};
  }

  static const Error& canceled() { return ErrCanceled(); }

  void countError(std::string_view kind) {
    server_.deps().tel.Metrics.ExtProcStreamError(handler_->StreamContext(), handler_->PhaseLabel(), kind);
  }

  void finishHandler(const Error& cause) noexcept {
    if (finished_) return;
    finished_ = true;
    handler_->Finish(cause);
  }

  const Server& server_;
  std::unique_ptr<StreamHandler> handler_;
  bool finished_ = false;
};

}  // namespace

Server::Server(ServerConfig config)
    : deps_(std::make_shared<const Dependencies>(std::move(config.deps))),
      guards_(std::move(config.guards)),
      threads_(config.threads) {}

Server::~Server() { Stop(); }

transport::CallFactory Server::Calls() const {
  return [this](const std::string& method) -> std::unique_ptr<transport::CallHandler> {
    if (method != transport::kProcessMethod) return nullptr;
    return std::make_unique<streamCall>(*this, newStreamHandler());
  };
}

void Server::AddTo(grpc::ServerBuilder& builder) {
  streams_ = std::make_unique<transport::StreamServer>(Calls(), threads_);
  streams_->AddTo(builder);
  // The receive limit is enforced by the stream itself (afterRead), which
  // logs and counts the failure like any other. gRPC's own limit would end
  // the call before the stream sees it, with nothing but a cancelled read,
  // and it bounds no memory either: it checks a message only once the
  // message has been received whole.
  builder.SetMaxReceiveMessageSize(-1);
}

void Server::Start() {
  if (streams_) streams_->Start();
}

void Server::Stop() {
  if (streams_) streams_->Stop();
}

int Server::threads() const { return streams_ ? streams_->threads() : threads_; }

std::unique_ptr<StreamHandler> Server::newStreamHandler() const { return std::make_unique<Exchange>(deps_); }

Server::Option WithResolver(identity::Resolver resolver) {
  return [resolver = std::move(resolver)](ServerConfig& c) { c.deps.resolver = resolver; };
}

Server::Option WithPolicyStore(policy::Store store) {
  return [store = std::move(store)](ServerConfig& c) { c.deps.policy = store; };
}

Server::Option WithLimits(limits::Store store, std::shared_ptr<limits::Limiter> limiter) {
  return [store = std::move(store), limiter = std::move(limiter)](ServerConfig& c) {
    c.deps.limitsStore = store;
    c.deps.limiter = limiter;
  };
}

Server::Option WithTelemetry(telemetry::Telemetry tel) {
  return [tel = std::move(tel)](ServerConfig& c) { c.deps.tel = tel; };
}

Server::Option WithStreamGuards(std::vector<transport::StreamGuard> guards) {
  return [guards = std::move(guards)](ServerConfig& c) { c.guards = guards; };
}

Server::Option WithThreads(int threads) {
  return [threads](ServerConfig& c) { c.threads = threads; };
}

std::unique_ptr<Server> NewServer(std::shared_ptr<const pipeline::RequestProcessor> proc,
                                  std::shared_ptr<metering::Meter> meter, log::Logger logger,
                                  const std::vector<Server::Option>& options) {
  ServerConfig config{Dependencies(std::move(proc), std::move(meter), std::move(logger)), {}, 0};
  for (const auto& option : options) option(config);
  return std::make_unique<Server>(std::move(config));
}

}  // namespace gw::extproc
