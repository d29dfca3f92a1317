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
#include <vector>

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
  std::optional<grpc::Status> OnMessage(grpc::ByteBuffer& in, grpc::ByteBuffer& out) override {
    ++record_.messages;
    std::vector<grpc::Slice> slices;
    EXPECT_TRUE(in.Dump(&slices).ok());
    std::string text;
    for (const auto& s : slices) text.append(reinterpret_cast<const char*>(s.begin()), s.size());
    if (text == "end") return grpc::Status(grpc::StatusCode::ABORTED, "ended by the handler");
    grpc::Slice slice(text);
    out = grpc::ByteBuffer(&slice, 1);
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
