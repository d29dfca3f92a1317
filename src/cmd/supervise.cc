#include "cmd/supervise.h"

#include <mutex>
#include <optional>
#include <thread>

namespace gw::cmd {

Status supervise(const std::shared_ptr<Context>& ctx, const std::vector<Worker>& workers) {
  const std::shared_ptr<Context> child = Context::WithCancel(ctx);
  std::mutex mu;
  std::optional<Error> first;
  std::vector<std::thread> threads;
  threads.reserve(workers.size());
  for (const Worker& worker : workers) {
    threads.emplace_back([&, worker] {
      Status result = worker(child);
      // Record before cancelling: the others return once cancelled, and an
      // error they return then must not overtake this one.
      if (!result.ok()) {
        std::lock_guard lock(mu);
        if (!first) first = result.error();
      }
      child->Cancel();
    });
  }
  for (auto& t : threads) t.join();
  child->Cancel();
  if (first) return *first;
  return {};
}

}  // namespace gw::cmd
