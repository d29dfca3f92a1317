/*
 * Tests supervise, which runs every worker against a context derived from the one it is given and
 * returns once the first worker returns. The first return cancels the derived context, so the
 * other workers stop, whether that return is a success or an error. The first error in time is the
 * result. Cancelling the parent reaches the workers, while supervise's own stop never cancels the
 * parent.
 */
#include "cmd/supervise.h"

#include <gtest/gtest.h>

#include <thread>

namespace gw::cmd {
namespace {

using namespace std::chrono_literals;

TEST(SuperviseTest, FirstReturnStopsTheOthersAndFirstErrorWins) {
  auto top = Context::Background();
  std::vector<Worker> workers = {
      [](const std::shared_ptr<Context>& ctx) -> Status {
        ctx->Wait();
        return Error("late error");  // dropped: not first in time
      },
      [](const std::shared_ptr<Context>&) -> Status {
        // The sleep lets the other two workers block in Wait, so this worker is the first to
        // return.
        std::this_thread::sleep_for(10ms);
        return Error("first error");
      },
      [](const std::shared_ptr<Context>& ctx) -> Status {
        ctx->Wait();
        return {};
      },
  };
  const Status s = supervise(top, workers);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "first error");
  EXPECT_FALSE(top->Cancelled());  // only the derived context is cancelled
}

TEST(SuperviseTest, SuccessfulReturnAlsoStopsEveryone) {
  auto top = Context::Background();
  std::atomic<int> stopped{0};
  std::vector<Worker> workers = {
      [](const std::shared_ptr<Context>&) -> Status { return {}; },
      [&](const std::shared_ptr<Context>& ctx) -> Status {
        ctx->Wait();
        ++stopped;
        return {};
      },
  };
  EXPECT_TRUE(supervise(top, workers).ok());
  // A count of one shows that the waiting worker was woken and finished before supervise returned.
  EXPECT_EQ(stopped.load(), 1);
}

TEST(SuperviseTest, ParentCancellationReachesWorkers) {
  auto top = Context::Background();
  std::thread canceller([&] {
    std::this_thread::sleep_for(10ms);
    top->Cancel();
  });
  std::vector<Worker> workers = {[](const std::shared_ptr<Context>& ctx) -> Status {
    ctx->Wait();
    return ErrCanceled();
  }};
  const Status s = supervise(top, workers);
  canceller.join();
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(ErrCanceled()));
}

}  // namespace
}  // namespace gw::cmd
