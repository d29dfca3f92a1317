// Feeds arbitrary upstream bodies, cut into chunks of a size the input
// chooses, through the Messages stream decoder: it must not crash, every
// event it emits must be a canonical chunk or a canonical error event whose
// data is JSON, the end marker must come at most once, and after a
// successful flush it must have come.

#include <cstddef>
#include <cstdint>

#include "providers/anthropic/adapter.h"
#include "stream_check.h"

using namespace gw::providers;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzz::Plan p = fuzz::plan(data, size);
  auto decoder = anthropic::NewAdapter()->NewStreamDecoder({.Model = "m", .StripForcedUsage = p.strip});
  int done = 0;
  fuzz::run(*decoder, p, [&](const std::string& output, bool flush, bool ok) {
    fuzz::forEachEvent(output, [&](std::string_view event) {
      if (event == gw::llm::kSSEDoneFrame) {
        ++done;
        return;
      }
      fuzz::check(done == 0, "event after the end marker", output);
      const bool error = event.starts_with("data: {\"error\":{");
      fuzz::check(error || event.starts_with("data: {\"id\":"), "not a canonical chunk", output);
      fuzz::check(gw::json::Valid(event.substr(6)), "chunk is not JSON", output);
    });
    fuzz::check(done <= 1, "end marker sent twice", output);
    if (flush && ok) fuzz::check(done == 1, "stream not ended", output);
  });
  return 0;
}
