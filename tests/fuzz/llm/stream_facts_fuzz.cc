// Feeds a byte stream to CanonicalStreamFacts in one piece and in pieces cut
// at pseudo-random places: the facts must not depend on the cuts, and the
// memory held must stay within the stated bounds. The same bytes also go
// through CanonicalFactsFrom and the SSE splitting helpers.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "llm/canonical_stream_facts.h"
#include "llm/stream.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

void CheckBounds(const gw::llm::CanonicalFacts& f) {
  Check(f.ToolCalls.size() <= gw::llm::kToolCallBudget);
  Check(f.ToolCallCount <= gw::llm::kMaxToolCallIndex + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool capture = data[0] & 1;
  uint32_t seed = data[1] * 2654435761u + 1;
  const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::string_view stream = input;
  // Inputs are small; putting about a buffer's worth of bytes without a
  // separator between two copies of one exercises the overflow and
  // resynchronisation paths with arbitrary events on both sides of the cut
  // (the filler length varies around the bound, so the cut falls anywhere).
  std::vector<char> repeated;
  if ((data[0] & 0xF0) == 0xF0 && !stream.empty()) {
    repeated.reserve(2 * stream.size() + gw::llm::kFactsBufferLimit + 64);
    repeated.insert(repeated.end(), stream.begin(), stream.end());
    repeated.resize(repeated.size() + gw::llm::kFactsBufferLimit - 32 + data[1] % 64, 'x');
    repeated.insert(repeated.end(), stream.begin(), stream.end());
    stream = std::string_view(repeated.data(), repeated.size());
  }

  gw::llm::CanonicalStreamFacts whole;
  whole.SetCaptureContent(capture);
  whole.Add(stream);
  Check(whole.BufferedBytes() <= gw::llm::kFactsBufferLimit);
  const gw::llm::CanonicalFacts want = whole.Facts();
  CheckBounds(want);
  Check(want.ID.size() <= gw::llm::kFactsTextLimit);
  Check(want.FinishReason.size() <= gw::llm::kFactsTextLimit);
  Check(want.ErrorType.size() <= gw::llm::kFactsTextLimit);

  gw::llm::CanonicalStreamFacts pieces;
  pieces.SetCaptureContent(capture);
  size_t at = 0;
  while (at < stream.size()) {
    seed = seed * 1103515245u + 12345u;
    const size_t n = 1 + (seed >> 16) % (repeated.empty() ? 97 : 65536);
    pieces.Add(stream.substr(at, n));
    Check(pieces.BufferedBytes() <= gw::llm::kFactsBufferLimit);
    at += n;
  }
  Check(pieces.Facts() == want);

  CheckBounds(gw::llm::CanonicalFactsFrom(input, capture));

  std::string_view rest = input;
  for (;;) {
    const gw::llm::SSESplit s = gw::llm::SplitSSEFrame(rest);
    if (!s.Ok) {
      Check(s.Rest.size() == rest.size());
      break;
    }
    Check(s.Frame.size() + s.Rest.size() + 2 <= rest.size());
    (void)gw::llm::sseFrameData(s.Frame);
    rest = s.Rest;
  }
  return 0;
}
