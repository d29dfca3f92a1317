#include "extproc/server.h"

#include <atomic>

namespace gw::extproc {
namespace {

// StreamReactor runs one stream. At most one read or write is outstanding,
// so the handler is touched by one thread at a time. Every step runs inside
// the server's guards; a step that ends the stream has already completed
// the handler's Finish by the time the guards see its result.
class StreamReactor final : public grpc::ServerBidiReactor<pb::ProcessingRequest, pb::ProcessingResponse> {
 public:
  StreamReactor(const Server& server, grpc::CallbackServerContext* context, std::unique_ptr<StreamHandler> handler)
      : server_(server), context_(context), handler_(std::move(handler)) {
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    Step([this, ok] { return afterRead(ok); });
  }

  void OnWriteDone(bool ok) override {
    Step([this, ok] { return afterWrite(ok); });
  }

  void OnDone() override {
    finishOnce();
    delete this;
  }

 private:
  void Step(const transport::StreamStep& step) {
    std::optional<grpc::Status> end = transport::RunGuarded(server_.guards(), transport::kProcessMethod, [&] {
      std::optional<grpc::Status> result;
      try {
        result = step();
      } catch (...) {
        finishOnce();
        throw;
      }
      if (result) finishOnce();
      return result;
    });
    if (end) Finish(*end);
  }

  std::optional<grpc::Status> afterRead(bool ok) {
    if (!ok) {
      // The callback API reports a closed read side without a reason: the
      // call was cancelled, or Envoy half-closed the stream.
      const Error err = context_->IsCancelled()
                            ? Error::WithCode(grpc::StatusCode::CANCELLED, "context canceled")
                            : ErrEndOfStream();
      handler_->SetTerminationError(err);
      if (err.Is(ErrEndOfStream()) || isStreamCanceled(err)) return grpc::Status::OK;
      countError("recv");
      handler_->Log().Error("stream recv failed", {{"error", err}});
      return grpc::Status(grpc::StatusCode::UNKNOWN, err.message());
    }
    Result<pb::ProcessingResponse> response = handler_->Handle(request_);
    if (!response) {
      handler_->SetTerminationError(response.error());
      countError("dispatch");
      handler_->Log().Error("dispatch failed", {{"error", response.error()}});
      return grpc::Status(grpc::StatusCode::INTERNAL, "dispatch: " + response.error().message());
    }
    response_ = std::move(*response);
    StartWrite(&response_);
    return std::nullopt;
  }

  std::optional<grpc::Status> afterWrite(bool ok) {
    if (!ok) {
      const Error err = context_->IsCancelled()
                            ? Error::WithCode(grpc::StatusCode::CANCELLED, "context canceled")
                            : Error::WithCode(grpc::StatusCode::UNAVAILABLE, "transport is closing");
      handler_->SetTerminationError(err);
      countError("send");
      handler_->Log().Error("stream send failed", {{"error", err}});
      return grpc::Status(grpc::StatusCode::INTERNAL, "send: " + err.message());
    }
    StartRead(&request_);
    return std::nullopt;
  }

  void countError(std::string_view kind) {
    if (StreamMetrics* m = server_.metrics()) m->StreamError(handler_->PhaseLabel(), kind);
  }

  void finishOnce() {
    if (finished_.exchange(true)) return;
    handler_->Finish();
  }

  const Server& server_;
  grpc::CallbackServerContext* context_;
  std::unique_ptr<StreamHandler> handler_;
  pb::ProcessingRequest request_;
  pb::ProcessingResponse response_;
  std::atomic<bool> finished_{false};
};

}  // namespace

Server::Server(std::shared_ptr<metering::Meter> meter, log::Logger logger)
    : meter_(std::move(meter)), logger_(std::move(logger)) {}

grpc::ServerBidiReactor<pb::ProcessingRequest, pb::ProcessingResponse>* Server::Process(
    grpc::CallbackServerContext* context) {
  return new StreamReactor(*this, context, newStreamHandler());
}

std::unique_ptr<StreamHandler> Server::newStreamHandler() const {
  return std::make_unique<dispatcher>(meter_, logger_);
}

Server::Option WithMetrics(std::shared_ptr<StreamMetrics> metrics) {
  return [metrics = std::move(metrics)](Server& s) { s.setMetrics(metrics); };
}

Server::Option WithStreamGuards(std::vector<transport::StreamGuard> guards) {
  return [guards = std::move(guards)](Server& s) { s.setGuards(guards); };
}

std::unique_ptr<Server> NewServer(std::shared_ptr<metering::Meter> meter, log::Logger logger,
                                  std::vector<Server::Option> options) {
  auto server = std::make_unique<Server>(std::move(meter), std::move(logger));
  for (const auto& option : options) option(*server);
  return server;
}

}  // namespace gw::extproc
