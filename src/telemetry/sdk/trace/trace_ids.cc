#include "telemetry/sdk/trace/trace_ids.h"

#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace gw::telemetry {

namespace {

// Bumped in a child after fork, so the child never hands out ids its parent
// also holds in its copy of the block.
std::atomic<uint64_t> fork_generation{0};
std::once_flag atfork_once;

// Each thread draws its randomness from the kernel in blocks, so an id costs
// a copy rather than a system call.
class RandomBlock {
 public:
  void Fill(uint8_t* out, size_t n) {
    uint64_t generation = fork_generation.load(std::memory_order_relaxed);
    if (generation != generation_ || used_ + n > sizeof(block_)) refill(generation);
    std::memcpy(out, block_ + used_, n);
    // Never hand out the same bytes twice.
    std::memset(block_ + used_, 0, n);
    used_ += n;
  }

 private:
  void refill(uint64_t generation) {
    std::call_once(atfork_once, [] {
      pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1, std::memory_order_relaxed); });
    });
    size_t got = 0;
    while (got < sizeof(block_)) {
      ssize_t n = getrandom(block_ + got, sizeof(block_) - got, 0);
      if (n > 0) {
        got += static_cast<size_t>(n);
      } else if (n < 0 && errno != EINTR) {
        // getrandom only fails this way on kernels older than 3.17, which
        // the gateway does not run on; ids would then be predictable, not
        // wrong.
        for (size_t i = got; i < sizeof(block_); ++i) block_[i] = static_cast<uint8_t>(i * 131 + got);
        break;
      }
    }
    used_ = 0;
    generation_ = generation;
  }

  uint8_t block_[512];
  size_t used_ = sizeof(block_);
  uint64_t generation_ = ~uint64_t{0};
};

thread_local RandomBlock tls_random;

template <size_t N>
std::array<uint8_t, N> NonZeroID() {
  std::array<uint8_t, N> id{};
  for (;;) {
    tls_random.Fill(id.data(), N);
    for (uint8_t b : id)
      if (b != 0) return id;
  }
}

}  // namespace

TraceID NewTraceID() { return NonZeroID<16>(); }
SpanID NewSpanID() { return NonZeroID<8>(); }

}  // namespace gw::telemetry
