#include "providers/openai/stream.h"

#include <cstddef>

#include "json/reader.h"
#include "json/text.h"
#include "json/writer.h"
#include "llm/stream.h"
#include "providers/common.h"

namespace gw::providers::openai {

namespace {

// The number of elements of "choices"; their content is validated but not
// kept, since only whether there are any matters here.
struct ChoiceCount {
  size_t N = 0;
};

Status ReadInto(json::Reader& r, ChoiceCount& c) {
  c.N = 0;
  if (r.ConsumeNull()) return {};
  return r.ForEachElement([&c](json::Reader& element) -> Status {
    ++c.N;
    return element.Skip();
  });
}

// The members of a chunk the decoder looks at.
struct ChunkProbe {
  ChoiceCount Choices;
  std::optional<llm::Usage> Usage;
};

Status ReadInto(json::Reader& r, ChunkProbe& p) {
  return json::StaticBinding<ChunkProbe>(
             [](auto& b) { b.Field("choices", &ChunkProbe::Choices).Field("usage", &ChunkProbe::Usage); })
      .Read(r, p);
}

// Appends the data of an event as one data event. Line breaks in valid JSON
// can only stand between tokens that need no space between them, so they
// are left out: the event the client reads has one data line, the same
// bytes whichever way the upstream split its data into lines.
void appendData(std::string_view payload, std::string& out) {
  out.reserve(out.size() + llm::kSSEDataPrefix.size() + payload.size() + llm::kSSEFrameSep.size());
  out.append(llm::kSSEDataPrefix);
  for (const char c : payload) {
    if (c != '\n') out.push_back(c);
  }
  out.append(llm::kSSEFrameSep);
}

}  // namespace

Status stripUsageField(std::string_view payload, std::string& out) {
  Result<json::RawObject> members = json::Decode<json::RawObject>(payload);
  if (!members.ok()) return Error::Wrap("openai: strip usage field", members.error());
  members->erase("usage");
  std::string body;
  Status st = json::Append(body, *members);
  if (!st.ok()) return Error::Wrap("openai: strip usage field", st.error());
  llm::AppendSSEData(out, body);
  return {};
}

DecodeResult OpenAIStreamDecoder::Decode(std::string_view chunk) {
  buf_.Append(chunk);
  return drain();
}

DecodeResult OpenAIStreamDecoder::Flush() {
  DecodeResult result =
      DrainAllFrames(buf_, [this](const llm::SSEEvent& e, std::string& out) { return processFrame(e, out); });
  buf_.Clear();
  if (events_.EndIfNoneRead(result)) result.Output.append(llm::kSSEDone);
  return result;
}

DecodeResult OpenAIStreamDecoder::drain() {
  return DrainFrames(buf_, [this](const llm::SSEEvent& e, std::string& out) { return processFrame(e, out); });
}

Status OpenAIStreamDecoder::processFrame(const llm::SSEEvent& event, std::string& out) {
  const std::string_view payload = json::TrimSpace(event.payload());
  if (payload == llm::kSSEDoneMarker) {
    events_.Read();
    out.append(llm::kSSEDone);
    return {};
  }
  Result<ChunkProbe> probe = json::Decode<ChunkProbe>(payload);
  if (!probe.ok()) return Error::Wrap("openai: decode stream frame", probe.error());
  events_.Read();

  if (probe->Usage.has_value()) {
    usage_ = probe->Usage;
    if (opts_.StripForcedUsage) {
      // The usage-only chunk exists only because the gateway asked for it.
      if (probe->Choices.N == 0) return {};
      return stripUsageField(payload, out);
    }
  }
  appendData(payload, out);
  return {};
}

}  // namespace gw::providers::openai
