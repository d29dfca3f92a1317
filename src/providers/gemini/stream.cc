#include "providers/gemini/stream.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <random>

#include "json/text.h"
#include "json/writer.h"
#include "llm/chat.h"
#include "llm/stream.h"
#include "providers/common.h"
#include "providers/gemini/adapter.h"
#include "providers/gemini/tools.h"
#include "providers/gemini/wire.h"

namespace gw::providers::gemini {

namespace {

constexpr std::string_view kDefaultModel = "gemini";

uint64_t randomSeed() {
  try {
    std::random_device device;
    return (static_cast<uint64_t>(device()) << 32) ^ device();
  } catch (...) {
    // No entropy source: ids then only need to differ between streams.
    static const int marker = 0;
    return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           reinterpret_cast<uintptr_t>(&marker);
  }
}

// SplitMix64 over one atomic counter: every caller gets a distinct state
// without a lock, and the output mix makes consecutive ids look unrelated.
uint64_t nextRandom() {
  static std::atomic<uint64_t> state{randomSeed()};
  constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ULL;
  uint64_t z = state.fetch_add(kGolden, std::memory_order_relaxed) + kGolden;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// The members of a stream event the decoder reads; others (prompt
// feedback, an error object) are ignored.
using StreamFrame = WireGenerateContentResponse;

}  // namespace

std::string newStreamID() { return fmt::format("chatcmpl-gemini-{:016x}", nextRandom() >> 1); }

DecodeResult GeminiStreamDecoder::Decode(std::string_view chunk) {
  buf_.Append(chunk);
  return drain();
}

DecodeResult GeminiStreamDecoder::Flush() {
  return FlushWithEndMarker(buf_, events_, doneSent_,
                            [this](const llm::SSEEvent& e, std::string& out) { return processFrame(e, out); });
}

DecodeResult GeminiStreamDecoder::drain() {
  return DrainFrames(buf_, [this](const llm::SSEEvent& e, std::string& out) { return processFrame(e, out); });
}

Status GeminiStreamDecoder::appendToolCallDeltas(const WireCandidate& c, std::string& out) {
  json::Writer w(out);
  bool any = false;
  for (const WirePart& p : c.Content.Parts) {
    if (!p.Call.has_value()) continue;
    if (!any) w.BeginArray();
    any = true;
    // Calls are numbered across the stream, as a client gathering deltas
    // by index expects; each arrives whole, so its one delta is complete.
    if (Status st = writeCanonicalCall(w, *p.Call, p.ThoughtSignature, 0, nextCall_, true); !st.ok()) return st;
    ++nextCall_;
  }
  if (!any) return {};
  w.EndArray();
  calledTools_ = true;
  if (!w.status().ok()) return Error::Wrap("gemini: marshal tool calls", w.status().error());
  return {};
}

Status GeminiStreamDecoder::processFrame(const llm::SSEEvent& event, std::string& out) {
  const std::string_view payload = json::TrimSpace(event.payload());
  if (payload == llm::kSSEDoneMarker) {
    events_.Read();
    // The client sees one end-of-stream marker, however many the upstream
    // sends.
    if (!doneSent_) out.append(llm::kSSEDone);
    doneSent_ = true;
    return {};
  }
  Result<StreamFrame> upstream = json::Decode<StreamFrame>(payload);
  if (!upstream.ok()) return Error::Wrap("gemini: decode stream frame", upstream.error());
  events_.Read();

  const bool has_usage = upstream->UsageMetadata.has_value();
  if (has_usage) usage_ = usageFromMetadata(*upstream->UsageMetadata);

  std::string text;
  std::string finish;
  std::string calls;
  if (!upstream->Candidates.empty()) {
    const WireCandidate& first = upstream->Candidates.front();
    text = joinParts(first);
    if (Status st = appendToolCallDeltas(first, calls); !st.ok()) return st;
    finish = finishReasonOf(first.FinishReason, calledTools_);
  }
  if (has_usage && text.empty() && calls.empty() && finish.empty() && opts_.StripForcedUsage) return {};

  if (id_.empty()) id_ = newStreamID();

  // The chunk record's own writer would add "created", which this stream
  // has never carried; the choice goes through the shared writer.
  llm::ChunkChoice choice{
      .Index = 0,
      .Delta = {.Role = "", .Content = std::move(text), .ToolCalls = json::RawJSON(std::move(calls))},
      .FinishReason = std::nullopt};
  if (!finish.empty()) choice.FinishReason = std::move(finish);
  std::string chunk;
  json::Writer w(chunk);
  w.BeginObject();
  w.Key("id");
  w.String(id_);
  w.Key("object");
  w.String(llm::kChunkObject);
  w.Key("model");
  w.String(opts_.Model.empty() ? kDefaultModel : std::string_view(opts_.Model));
  w.Key("choices");
  w.BeginArray();
  llm::Write(w, choice);
  w.EndArray();
  if (has_usage && !opts_.StripForcedUsage) {
    w.Key("usage");
    llm::Write(w, *usage_);
  }
  w.EndObject();
  if (!w.status().ok()) return Error::Wrap("gemini: marshal canonical chunk", w.status().error());
  llm::AppendSSEData(out, chunk);
  return {};
}

}  // namespace gw::providers::gemini
