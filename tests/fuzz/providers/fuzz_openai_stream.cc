// Feeds arbitrary upstream bodies, cut into chunks of a size the input
// chooses, through the OpenAI stream decoder: it must not crash, and what it
// emits must be complete events that are the end marker or hold one JSON
// object (or null) after "data: ".

#include <cstddef>
#include <cstdint>

#include "json/text.h"
#include "providers/openai/adapter.h"
#include "stream_check.h"

using namespace gw::providers;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzz::Plan p = fuzz::plan(data, size);
  auto decoder = openai::NewAdapter()->NewStreamDecoder({.Model = "m", .StripForcedUsage = p.strip});
  fuzz::run(*decoder, p, [](const std::string& output, bool, bool) {
    fuzz::forEachEvent(output, [&output](std::string_view event) {
      if (event == gw::llm::kSSEDoneFrame) return;
      // Every event goes out as a data event, also one that came in as bare
      // JSON, so no reader after the decoder takes it for something else.
      fuzz::check(event.starts_with(gw::llm::kSSEDataPrefix), "event without data prefix", output);
      std::string_view payload = event.substr(gw::llm::kSSEDataPrefix.size());
      fuzz::check(gw::json::Valid(payload), "event payload is not JSON", output);
      payload = gw::json::TrimSpace(payload);
      fuzz::check(payload.front() == '{' || payload == "null", "event payload is not an object", output);
    });
  });
  return 0;
}
