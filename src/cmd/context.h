#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

namespace gw::cmd {

// Context carries cancellation from the process's signal watcher and
// supervisor to every worker. Cancellation flows one way, from a context to
// the contexts derived from it. Safe for concurrent use.
class Context {
 public:
  using Callback = std::function<void()>;
  using CallbackHandle = std::list<Callback>::iterator;

  // A new root context that is cancelled only by Cancel.
  static std::shared_ptr<Context> Background();

  // A new context that is cancelled when `parent` is, or by its own Cancel.
  static std::shared_ptr<Context> WithCancel(const std::shared_ptr<Context>& parent);

  ~Context();

  void Cancel();
  bool Cancelled() const;

  // Blocks until the context is cancelled.
  void Wait() const;

  // Blocks until the context is cancelled or `timeout` passes; returns true
  // when it was cancelled.
  bool WaitFor(std::chrono::nanoseconds timeout) const;

  // Runs `cb` once on cancellation (at once if already cancelled). The
  // returned handle removes a callback that has not run yet.
  std::optional<CallbackHandle> OnCancel(Callback cb);
  void RemoveCallback(CallbackHandle handle);

 private:
  Context() = default;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool cancelled_ = false;
  std::list<Callback> callbacks_;
  std::shared_ptr<Context> parent_;
  std::optional<CallbackHandle> parentHandle_;
};

}  // namespace gw::cmd
