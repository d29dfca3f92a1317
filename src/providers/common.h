#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "llm/chat.h"
#include "llm/frame_buffer.h"
#include "providers/provider.h"

// Pieces every provider adapter and decoder shares, so that they agree on
// them.

namespace gw::providers {

// Cuts the complete events out of `frames` and hands each to `process`,
// which appends its canonical output. At the first error it stops and
// returns the output so far together with that error; the complete events
// behind the failing one stay buffered for the next call. Only when more
// than the buffer's bound would stay behind does it go on past the failing
// event (still returning the first error), so a stream that fails on every
// call cannot grow the buffer without limit and no complete event is lost.
template <typename Process>
DecodeResult DrainFrames(llm::FrameBuffer& frames, Process&& process) {
  DecodeResult result;
  while (std::optional<std::string_view> frame = frames.Next()) {
    Status st = process(*frame, result.Output);
    if (st.ok()) continue;
    if (!result.Err.has_value()) result.Err = st.error();
    if (frames.pending() <= frames.maxPending()) break;
  }
  frames.Settle();
  return result;
}

// The rough prompt size of a request: per message, the byte length of its
// content divided by 4 (rounded down), summed.
int64_t EstimatePromptTokens(const llm::ChatRequest& request);

// The canonical error for an upstream error body the adapter cannot read.
llm::APIError UnreadableUpstreamError(int status);

}  // namespace gw::providers
