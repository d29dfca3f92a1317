/*
 * Wraps the OpenAI stream decoder and rewrites its output so that every choice has a delta. Decode
 * and Flush each pass their output through AddMissingDeltas, which splits it into SSE events and
 * hands each single-line data payload to repairChunk. Usage comes from the inner decoder
 * unchanged.
 */
#include "providers/azure/stream.h"

#include <utility>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"
#include "llm/stream.h"

namespace gw::providers::azure {

namespace {

// The repaired payload, or absent when it stands.
std::optional<std::string> repairChunk(std::string_view payload) {
  // Raw objects are used so that every member Azure sent, annotations included, is written back as
  // it was read. Any read or write failure leaves the event as it was.
  Result<json::RawObject> chunk = json::Decode<json::RawObject>(payload);
  if (!chunk.ok()) return std::nullopt;
  auto choices = chunk->find("choices");
  if (choices == chunk->end()) return std::nullopt;
  Result<std::vector<json::RawObject>> list = json::Decode<std::vector<json::RawObject>>(choices->second.text);
  if (!list.ok()) return std::nullopt;
  bool changed = false;
  for (json::RawObject& choice : *list) {
    if (choice.contains("delta")) continue;
    choice.emplace("delta", json::RawJSON("{}"));
    changed = true;
  }
  if (!changed) return std::nullopt;
  Result<std::string> written = json::Encode(*list);
  if (!written.ok()) return std::nullopt;
  choices->second = json::RawJSON(std::move(*written));
  Result<std::string> out = json::Encode(*chunk);
  if (!out.ok()) return std::nullopt;
  return std::move(*out);
}

}  // namespace

std::string AddMissingDeltas(std::string events) {
  std::string out;
  size_t at = 0;
  bool changed = false;
  while (at < events.size()) {
    size_t end = events.find(llm::kSSEFrameSep, at);
    // A trailing piece without a separator is taken as the last event.
    end = end == std::string::npos ? events.size() : end + llm::kSSEFrameSep.size();
    const std::string_view event(events.data() + at, end - at);
    std::optional<std::string> repaired;
    if (event.starts_with(llm::kSSEDataPrefix)) {
      std::string_view payload = event.substr(llm::kSSEDataPrefix.size());
      if (payload.ends_with(llm::kSSEFrameSep)) payload.remove_suffix(llm::kSSEFrameSep.size());
      // Data payloads that span several lines are left as they are.
      if (payload.find('\n') == std::string_view::npos) repaired = repairChunk(payload);
    }
    if (repaired.has_value()) {
      // out is built only once the first event changes. It starts with the untouched prefix, and
      // every later event is then copied into it. When no event changes, the input is returned
      // instead.
      if (!changed) out.assign(events.data(), at);
      changed = true;
      // The repaired payload is written back as a data event.
      llm::AppendSSEData(out, *repaired);
    } else if (changed) {
      out.append(event);
    }
    at = end;
  }
  return changed ? out : events;
}

DecodeResult AzureStreamDecoder::Decode(std::string_view chunk) {
  DecodeResult r = inner_.Decode(chunk);
  r.Output = AddMissingDeltas(std::move(r.Output));
  return r;
}

DecodeResult AzureStreamDecoder::Flush() {
  DecodeResult r = inner_.Flush();
  r.Output = AddMissingDeltas(std::move(r.Output));
  return r;
}

}  // namespace gw::providers::azure
