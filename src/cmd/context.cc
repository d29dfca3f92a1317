/*
 * Cancellation contexts form a tree: each child registers a callback on its parent that cancels
 * it, and removes it on destruction. Cancel sets the flag once, wakes waiters, then runs callbacks
 * outside the lock.
 */
#include "cmd/context.h"

namespace gw::cmd {

std::shared_ptr<Context> Context::Background() { return std::shared_ptr<Context>(new Context()); }

std::shared_ptr<Context> Context::WithCancel(const std::shared_ptr<Context>& parent) {
  std::shared_ptr<Context> child(new Context());
  std::weak_ptr<Context> weak = child;
  child->parent_ = parent;
  // Holds only a weak reference, so the parent's list never keeps a child alive.
  child->parentHandle_ = parent->OnCancel([weak] {
    if (auto c = weak.lock()) c->Cancel();
  });
  return child;
}

Context::~Context() {
  if (parent_ && parentHandle_) parent_->RemoveCallback(*parentHandle_);
}

void Context::Cancel() {
  std::list<Callback> to_run;
  {
    std::lock_guard lock(mu_);
    // A repeated Cancel stops here, so callbacks run at most once.
    if (cancelled_) return;
    cancelled_ = true;
    to_run.swap(callbacks_);
  }
  cv_.notify_all();
  // Outside the lock, so callbacks may call back into this context without deadlocking.
  for (auto& cb : to_run) cb();
}

bool Context::Cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

void Context::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return cancelled_; });
}

bool Context::WaitFor(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return cancelled_; });
}

std::optional<Context::CallbackHandle> Context::OnCancel(Callback cb) {
  {
    std::lock_guard lock(mu_);
    if (!cancelled_) return callbacks_.insert(callbacks_.end(), std::move(cb));
  }
  // Already cancelled: nothing is stored, so no handle is returned.
  cb();
  return std::nullopt;
}

void Context::RemoveCallback(CallbackHandle handle) {
  std::lock_guard lock(mu_);
  // After cancellation the list was handed to Cancel; nothing to remove.
  if (!cancelled_) callbacks_.erase(handle);
}

}  // namespace gw::cmd
