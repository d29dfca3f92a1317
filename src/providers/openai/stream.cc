#include "providers/openai/stream.h"

#include <cstddef>

#include "json/reader.h"
#include "json/writer.h"
#include "llm/stream.h"
#include "providers/common.h"

namespace gw::providers::openai {

namespace {

bool isASCIISpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trimASCIISpace(std::string_view s) {
  while (!s.empty() && isASCIISpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isASCIISpace(s.back())) s.remove_suffix(1);
  return s;
}

// The number of elements of "choices"; their content is validated but not
// kept, since only whether there are any matters here.
struct choiceCount {
  size_t n = 0;
};

Status ReadInto(json::Reader& r, choiceCount& c) {
  c.n = 0;
  if (r.ConsumeNull()) return {};
  return r.ForEachElement([&c](json::Reader& element) -> Status {
    ++c.n;
    return element.Skip();
  });
}

// The members of a chunk the decoder looks at.
struct chunkProbe {
  choiceCount Choices;
  std::optional<llm::Usage> Usage;
};

Status ReadInto(json::Reader& r, chunkProbe& p) {
  return json::StaticBinding<chunkProbe>(
             [](auto& b) { b.Field("choices", &chunkProbe::Choices).Field("usage", &chunkProbe::Usage); })
      .Read(r, p);
}

// Appends a JSON payload that arrived without "data: " as a data event.
// Line breaks in valid JSON can only stand between tokens, so they become
// spaces: every line of an event must be a field line for a client to read
// it.
void appendBareJSON(std::string_view payload, std::string& out) {
  out.reserve(out.size() + llm::sseDataPrefix.size() + payload.size() + llm::sseFrameSep.size());
  out.append(llm::sseDataPrefix);
  for (const char c : payload) out.push_back(c == '\n' || c == '\r' ? ' ' : c);
  out.append(llm::sseFrameSep);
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

DecodeResult openaiStreamDecoder::Decode(std::string_view chunk) {
  buf_.Append(chunk);
  return drain();
}

DecodeResult openaiStreamDecoder::Flush() {
  DecodeResult result = drain();
  buf_.Clear();
  return result;
}

DecodeResult openaiStreamDecoder::drain() {
  return DrainFrames(buf_, [this](std::string_view frame, std::string& out) { return processFrame(frame, out); });
}

Status openaiStreamDecoder::processFrame(std::string_view frame, std::string& out) {
  const std::string_view trimmed = trimASCIISpace(frame);
  if (trimmed == llm::sseDoneFrame) {
    out.append(llm::SSEDone);
    return {};
  }
  // Keep-alive comments carry nothing for the client.
  if (llm::sseCommentOnly(trimmed)) return {};
  std::string_view payload = trimmed;
  const bool dataEvent = payload.starts_with(llm::sseDataPrefix);
  if (dataEvent) payload.remove_prefix(llm::sseDataPrefix.size());

  Result<chunkProbe> probe = json::Decode<chunkProbe>(payload);
  if (!probe.ok()) return Error::Wrap("openai: decode stream frame", probe.error());

  if (probe->Usage.has_value()) {
    usage_ = probe->Usage;
    if (opts_.StripForcedUsage) {
      // The usage-only chunk exists only because the gateway asked for it.
      if (probe->Choices.n == 0) return {};
      return stripUsageField(payload, out);
    }
  }
  // A bare JSON object is passed on as the data event it stands for, so
  // every reader after this one (the redacting decoder included) sees it as
  // data.
  if (!dataEvent) {
    appendBareJSON(payload, out);
    return {};
  }
  out.append(trimmed);
  out.append(llm::sseFrameSep);
  return {};
}

}  // namespace gw::providers::openai
