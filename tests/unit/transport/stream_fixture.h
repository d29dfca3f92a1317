#pragma once

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "transport/h2_server.h"
#include "transport/listener.h"
#include "transport/stream_server.h"

// An echo service on the stream server and a step-by-step generic client,
// shared by the stream server's tests.
namespace gw::transport::testing {

constexpr const char* kEcho = "/test.Echo/Stream";

// What the server did with its calls, across threads.
struct Record {
  std::atomic<int> messages{0};
  std::atomic<int> created{0};
  std::atomic<int> destroyed{0};
  std::mutex mu;
  std::vector<std::string> closes;  // "half-close" or "canceled", one per OnClosed

  std::vector<std::string> Closes() {
    std::lock_guard lock(mu);
    return closes;
  }
};

// Echoes every message; "end" ends the stream with ABORTED.
class EchoCall final : public CallHandler {
 public:
  explicit EchoCall(Record& r) : record_(r) { ++record_.created; }
  ~EchoCall() override { ++record_.destroyed; }
  std::optional<grpc::Status> OnMessage(std::string_view in, std::string& out) override {
    ++record_.messages;
    if (in == "end") return grpc::Status(grpc::StatusCode::ABORTED, "ended by the handler");
    out.assign(in);
    return std::nullopt;
  }
  grpc::Status OnClosed(bool canceled) override {
    std::lock_guard lock(record_.mu);
    record_.closes.push_back(canceled ? "canceled" : "half-close");
    return grpc::Status::OK;
  }

 private:
  Record& record_;
};

// One of the transport's two servers with the echo service, listening on
// loopback TCP, as the tests drive it: a real HTTP/2 client reaches it
// through channel().
class ServerUnderTest {
 public:
  virtual ~ServerUnderTest() = default;
  virtual std::shared_ptr<grpc::Channel> channel() = 0;
  // Graceful stop: returns once every stream has ended, or at `deadline`
  // with the rest canceled.
  virtual void Shutdown(std::optional<std::chrono::system_clock::time_point> deadline = std::nullopt) = 0;
  // Ends the serving threads (after Shutdown).
  virtual void Stop() = 0;
};

class GrpcUnderTest final : public ServerUnderTest {
 public:
  GrpcUnderTest(CallFactory factory, int threads) : streams_(std::move(factory), threads) {
    grpc::ServerBuilder builder;
    streams_.AddTo(builder);
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    server_ = builder.BuildAndStart();
    streams_.Start();
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
  }
  ~GrpcUnderTest() override {
    Shutdown(std::chrono::system_clock::now());
    Stop();
  }
  std::shared_ptr<grpc::Channel> channel() override { return channel_; }
  void Shutdown(std::optional<std::chrono::system_clock::time_point> deadline) override {
    if (!server_) return;
    if (deadline) {
      server_->Shutdown(*deadline);
    } else {
      server_->Shutdown();
    }
  }
  void Stop() override {
    streams_.Stop();
    server_.reset();
  }

 private:
  StreamServer streams_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

class H2UnderTest final : public ServerUnderTest {
 public:
  H2UnderTest(CallFactory factory, H2Options options) : server_(std::move(factory), options) {
    EXPECT_TRUE(server_.Start().ok());
    auto listener = NewListener("127.0.0.1:0", "");
    EXPECT_TRUE(listener.ok());
    listener_ = std::move(*listener);
    accept_ = std::thread([this] {
      for (;;) {
        Result<int> fd = listener_->Accept();
        if (!fd) return;
        server_.Serve(*fd);
      }
    });
    channel_ = grpc::CreateChannel(listener_->address(), grpc::InsecureChannelCredentials());
  }
  ~H2UnderTest() override {
    Shutdown(std::chrono::system_clock::now());
    Stop();
  }
  std::shared_ptr<grpc::Channel> channel() override { return channel_; }
  const std::string& address() const { return listener_->address(); }
  H2Server& server() { return server_; }
  void Shutdown(std::optional<std::chrono::system_clock::time_point> deadline) override {
    listener_->Close();
    if (accept_.joinable()) accept_.join();
    if (deadline) {
      server_.Shutdown(std::chrono::steady_clock::now() + (*deadline - std::chrono::system_clock::now()));
    } else {
      server_.Shutdown();
    }
  }
  void Stop() override { server_.Stop(); }

 private:
  H2Server server_;
  std::unique_ptr<Listener> listener_;
  std::thread accept_;
  std::shared_ptr<grpc::Channel> channel_;
};

// The server named "grpc" or "h2".
inline std::unique_ptr<ServerUnderTest> NewServerUnderTest(const std::string& kind, CallFactory factory, int threads) {
  if (kind == "h2") {
    H2Options options;
    options.Threads = threads;
    return std::make_unique<H2UnderTest>(std::move(factory), options);
  }
  return std::make_unique<GrpcUnderTest>(std::move(factory), threads);
}

// A generic client stream on its own completion queue, driven step by step.
class Client {
 public:
  Client(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
         std::function<void(grpc::ClientContext&)> setup = nullptr)
      : stub_(channel) {
    if (setup) setup(ctx_);
    call_ = stub_.PrepareCall(&ctx_, method, &cq_);
    call_->StartCall(tag(1));
    started_ = await(1);
  }
  ~Client() {
    cq_.Shutdown();
    void* t = nullptr;
    bool ok = false;
    while (cq_.Next(&t, &ok)) {
    }
  }

  bool started() const { return started_; }

  bool Write(const std::string& text) {
    grpc::Slice slice(text);
    grpc::ByteBuffer buffer(&slice, 1);
    call_->Write(buffer, tag(2));
    return await(2);
  }

  // The next message as text, or nullopt when the stream has ended.
  std::optional<std::string> Read() {
    grpc::ByteBuffer buffer;
    call_->Read(&buffer, tag(3));
    if (!await(3)) return std::nullopt;
    std::vector<grpc::Slice> slices;
    buffer.Dump(&slices);
    std::string text;
    for (const auto& s : slices) text.append(reinterpret_cast<const char*>(s.begin()), s.size());
    return text;
  }

  void WritesDone() {
    call_->WritesDone(tag(4));
    await(4);
  }

  grpc::Status Finish() {
    grpc::Status status;
    call_->Finish(&status, tag(5));
    await(5);
    return status;
  }

  grpc::ClientContext& context() { return ctx_; }

 private:
  static void* tag(intptr_t n) { return reinterpret_cast<void*>(n); }
  bool await(intptr_t n) {
    void* t = nullptr;
    bool ok = false;
    while (cq_.Next(&t, &ok)) {
      if (t == tag(n)) return ok;
    }
    return false;
  }

  grpc::GenericStub stub_;
  grpc::ClientContext ctx_;
  grpc::CompletionQueue cq_;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call_;
  bool started_ = false;
};

}  // namespace gw::transport::testing
