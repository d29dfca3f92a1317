#include "transport/stream_server.h"

#include <grpc/grpc.h>
#include <grpcpp/server_context.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

namespace gw::transport {
namespace {

// Calls asked for ahead on each queue, so that a burst of new streams is
// matched without waiting for the queue's thread to ask again.
constexpr int kCallsAskedAhead = 4;

}  // namespace

// One call, from the moment it is asked for until its status is sent. The
// call object itself is the tag of its one outstanding operation.
class StreamServer::Call {
 public:
  Call(StreamServer& server, size_t queue) : server_(server), queue_(queue), stream_(&context_) {
    server_.live_.fetch_add(1, std::memory_order_relaxed);
  }
  ~Call() { server_.live_.fetch_sub(1, std::memory_order_release); }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  void Ask() {
    grpc::ServerCompletionQueue* cq = server_.queues_[queue_].get();
    op_ = Op::kRequest;
    server_.service_.RequestCall(&context_, &stream_, cq, cq, this);
  }

  // Runs the completed operation; the call deletes itself once it is over.
  void Proceed(bool ok) {
    switch (op_) {
      case Op::kRequest:
        if (!ok) {  // the server is shutting down
          delete this;
          return;
        }
        (new Call(server_, queue_))->Ask();
        handler_ = server_.factory_(context_.method());
        if (!handler_) {
          finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unknown method"));
          return;
        }
        read();
        return;
      case Op::kRead:
        if (!ok) {
          // Either the client half-closed, or the stream failed before a
          // message came: reset, deadline, a refused encoding, a lost
          // connection.
          const bool canceled = grpc_call_failed_before_recv_message(context_.c_call()) != 0;
          finish(handler_->OnClosed(canceled));
          return;
        }
        if (std::optional<grpc::Status> end = deliver()) {
          finish(*end);
          return;
        }
        op_ = Op::kWrite;
        stream_.Write(outBuffer_, this);
        return;
      case Op::kWrite:
        if (!ok) {
          // A write fails only when the stream is gone.
          finish(handler_->OnClosed(true));
          return;
        }
        outBuffer_.Clear();
        handler_->OnSent(out_);
        read();
        return;
      case Op::kFinish:
        delete this;
        return;
    }
  }

 private:
  enum class Op : uint8_t { kRequest, kRead, kWrite, kFinish };

  void read() {
    op_ = Op::kRead;
    stream_.Read(&in_, this);
  }

  // Hands the received message to the handler as one run of bytes (a
  // message gRPC received in pieces is joined first) and wraps its answer
  // for the runtime.
  std::optional<grpc::Status> deliver() {
    grpc::Slice joined;
    if (!in_.TrySingleSlice(&joined).ok() && !in_.DumpToSingleSlice(&joined).ok()) {
      in_.Clear();
      return handler_->OnReceiveFailed(grpc::Status(grpc::StatusCode::INTERNAL, "grpc: cannot read the message"));
    }
    in_.Clear();
    const std::string_view message(reinterpret_cast<const char*>(joined.begin()), joined.size());
    if (std::optional<grpc::Status> end = handler_->OnMessage(message, out_)) return end;
    grpc::Slice answer(out_);
    outBuffer_ = grpc::ByteBuffer(&answer, 1);
    return std::nullopt;
  }

  void finish(const grpc::Status& status) {
    op_ = Op::kFinish;
    in_.Clear();
    outBuffer_.Clear();
    out_.clear();
    stream_.Finish(status, this);
  }

  StreamServer& server_;
  const size_t queue_;
  Op op_ = Op::kRequest;
  grpc::GenericServerContext context_;
  grpc::GenericServerAsyncReaderWriter stream_;
  grpc::ByteBuffer in_;
  grpc::ByteBuffer outBuffer_;
  std::string out_;
  std::unique_ptr<CallHandler> handler_;
};

StreamServer::StreamServer(CallFactory factory, int threads)
    : factory_(std::move(factory)),
      threads_(threads > 0 ? threads : std::max(1, static_cast<int>(std::thread::hardware_concurrency()))) {}

StreamServer::~StreamServer() { Stop(); }

void StreamServer::AddTo(grpc::ServerBuilder& builder) {
  builder.RegisterAsyncGenericService(&service_);
  for (grpc_compression_algorithm a : {GRPC_COMPRESS_DEFLATE, GRPC_COMPRESS_GZIP}) {
    builder.SetCompressionAlgorithmSupportStatus(a, false);
  }
  for (int i = 0; i < threads_; ++i) queues_.push_back(builder.AddCompletionQueue(true));
}

void StreamServer::Start() {
  for (size_t q = 0; q < queues_.size(); ++q) {
    for (int i = 0; i < kCallsAskedAhead; ++i) (new Call(*this, q))->Ask();
  }
  for (size_t q = 0; q < queues_.size(); ++q) workers_.emplace_back([this, q] { serve(q); });
}

void StreamServer::Stop() {
  if (stopped_) return;
  stopped_ = true;
  // The grpc::Server is shut down, but calls it ended may still have steps
  // to run (a failed read still sends its status), and a queue takes no
  // operation once it is shut down: wait until every call is gone. Calls
  // asked for ahead come back failed once the server is shut down.
  if (!workers_.empty()) {
    while (live_.load(std::memory_order_acquire) > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (auto& cq : queues_) cq->Shutdown();
  for (auto& w : workers_) w.join();
  // Queues never served (Start was not reached) are drained here.
  if (workers_.empty()) {
    for (size_t q = 0; q < queues_.size(); ++q) serve(q);
  }
}

void StreamServer::serve(size_t queue) {
  grpc::ServerCompletionQueue& cq = *queues_[queue];
  void* tag = nullptr;
  bool ok = false;
  while (cq.Next(&tag, &ok)) static_cast<Call*>(tag)->Proceed(ok);
}

}  // namespace gw::transport
