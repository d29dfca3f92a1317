// Feeds arbitrary upstream bodies, cut into chunks of a size the input
// chooses, through the Azure OpenAI stream decoder: it must not crash, what
// it emits must be complete events that are the end marker or hold one JSON
// object (or null) after "data: ", and no choice it emits lacks a delta.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "json/reader.h"
#include "json/text.h"
#include "providers/azure/adapter.h"
#include "stream_check.h"

using namespace gw::providers;

namespace {

// Whether every element of the payload's "choices" (when it is an array of
// objects) has a "delta".
bool choicesHaveDeltas(std::string_view payload) {
  gw::Result<gw::json::RawObject> chunk = gw::json::Decode<gw::json::RawObject>(payload);
  if (!chunk.ok()) return true;
  auto choices = chunk->find("choices");
  if (choices == chunk->end()) return true;
  gw::Result<std::vector<gw::json::RawObject>> list =
      gw::json::Decode<std::vector<gw::json::RawObject>>(choices->second.text);
  if (!list.ok()) return true;
  for (const gw::json::RawObject& choice : *list) {
    if (!choice.contains("delta")) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzz::Plan p = fuzz::plan(data, size);
  auto decoder = azure::NewAdapter()->NewStreamDecoder({.Model = "m", .StripForcedUsage = p.strip});
  fuzz::run(*decoder, p, [](const std::string& output, bool, bool) {
    fuzz::forEachEvent(output, [&output](std::string_view event) {
      if (event == gw::llm::kSSEDoneFrame) return;
      fuzz::check(event.starts_with(gw::llm::kSSEDataPrefix), "event without data prefix", output);
      std::string_view payload = event.substr(gw::llm::kSSEDataPrefix.size());
      fuzz::check(gw::json::Valid(payload), "event payload is not JSON", output);
      payload = gw::json::TrimSpace(payload);
      fuzz::check(payload.front() == '{' || payload == "null", "event payload is not an object", output);
      fuzz::check(choicesHaveDeltas(payload), "a choice without delta", output);
    });
  });
  return 0;
}
