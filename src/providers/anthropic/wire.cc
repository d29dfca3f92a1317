/*
 * Binds Messages API JSON members to the wire structs and converts streamed usage and stop reasons
 * to canonical form. Each ReadInto lists a struct's members for json::StaticBinding, and nested
 * structs are read through their own ReadInto. The stream decoder reads a StreamEvent this way,
 * merges its usage reports with mergeUsage, and converts them with canonicalUsage and
 * mapStopReason when it writes chunks.
 */
#include "providers/anthropic/wire.h"

#include <algorithm>
#include <limits>

namespace gw::providers::anthropic {

Status ReadInto(json::Reader& r, WireContentBlock& v) {
  return json::StaticBinding<WireContentBlock>([](auto& b) {
           b.Field("type", &WireContentBlock::Type)
               .Field("text", &WireContentBlock::Text)
               .Field("id", &WireContentBlock::ID)
               .Field("name", &WireContentBlock::Name)
               .Field("input", &WireContentBlock::Input);
         })
      .Read(r, v);
}

Status ReadInto(json::Reader& r, WireUsage& v) {
  return json::StaticBinding<WireUsage>([](auto& b) {
           b.Field("input_tokens", &WireUsage::InputTokens)
               .Field("output_tokens", &WireUsage::OutputTokens)
               .Field("cache_creation_input_tokens", &WireUsage::CacheCreationInputTokens)
               .Field("cache_read_input_tokens", &WireUsage::CacheReadInputTokens);
         })
      .Read(r, v);
}

Status ReadInto(json::Reader& r, WireMessage& v) {
  return json::StaticBinding<WireMessage>([](auto& b) {
           b.Field("id", &WireMessage::ID)
               .Field("model", &WireMessage::Model)
               .Field("content", &WireMessage::Content)
               .Field("stop_reason", &WireMessage::StopReason)
               .Field("usage", &WireMessage::Usage);
         })
      .Read(r, v);
}

Status ReadInto(json::Reader& r, WireError& v) {
  return json::StaticBinding<WireError>(
             [](auto& b) { b.Field("type", &WireError::Type).Field("message", &WireError::Message); })
      .Read(r, v);
}

Status ReadInto(json::Reader& r, WireErrorEnvelope& v) {
  return json::StaticBinding<WireErrorEnvelope>([](auto& b) { b.Field("error", &WireErrorEnvelope::Error); })
      .Read(r, v);
}

Status ReadInto(json::Reader& r, EventDelta& v) {
  return json::StaticBinding<EventDelta>([](auto& b) {
           b.Field("type", &EventDelta::Type)
               .Field("text", &EventDelta::Text)
               .Field("partial_json", &EventDelta::PartialJSON)
               .Field("stop_reason", &EventDelta::StopReason);
         })
      .Read(r, v);
}

Status ReadInto(json::Reader& r, StreamEvent& v) {
  return json::StaticBinding<StreamEvent>([](auto& b) {
           b.Field("type", &StreamEvent::Type)
               .Field("index", &StreamEvent::Index)
               .Field("message", &StreamEvent::Message)
               .Field("content_block", &StreamEvent::ContentBlock)
               .Field("delta", &StreamEvent::Delta)
               .Field("usage", &StreamEvent::Usage)
               .Field("error", &StreamEvent::Error);
         })
      .Read(r, v);
}

void mergeUsage(WireUsage& into, const WireUsage& update) {
  // Each test checks whether the optional is present, not its value. A reported 0 therefore still
  // replaces an earlier count, while an absent member leaves the earlier count as it is.
  if (update.InputTokens) into.InputTokens = update.InputTokens;
  if (update.OutputTokens) into.OutputTokens = update.OutputTokens;
  if (update.CacheCreationInputTokens) into.CacheCreationInputTokens = update.CacheCreationInputTokens;
  if (update.CacheReadInputTokens) into.CacheReadInputTokens = update.CacheReadInputTokens;
}

namespace {

// A count as the canonical record holds it: never negative, never past
// int32. Sums are taken before the clamp, in 64 bits with saturation.
int64_t count(const std::optional<int64_t>& n) {
  // Absent and negative counts read as 0, and each count is capped at int32 max, so the sum of
  // three counts fits easily in 64 bits.
  return std::clamp<int64_t>(n.value_or(0), 0, std::numeric_limits<int32_t>::max());
}

// Only the upper bound is needed, because callers pass sums of counts that are already
// non-negative.
int32_t clamp32(int64_t n) { return static_cast<int32_t>(std::min<int64_t>(n, std::numeric_limits<int32_t>::max())); }

}  // namespace

llm::Usage canonicalUsage(const WireUsage& u) {
  // For example, input 100, cache creation 20, cache read 300 and output 50 give prompt 420,
  // completion 50 and total 470.
  const int64_t prompt = count(u.InputTokens) + count(u.CacheCreationInputTokens) + count(u.CacheReadInputTokens);
  const int64_t completion = count(u.OutputTokens);
  // The total is summed in 64 bits before the clamp, so it saturates at int32 max instead of
  // wrapping when prompt and completion are both large.
  return llm::Usage{.PromptTokens = clamp32(prompt),
                    .CompletionTokens = clamp32(completion),
                    .TotalTokens = clamp32(prompt + completion)};
}

std::string mapStopReason(std::string_view reason) {
  // The empty result is what chunk treats as no finish reason.
  if (reason.empty()) return "";
  if (reason == "end_turn" || reason == "stop_sequence" || reason == "pause_turn") return "stop";
  if (reason == "max_tokens" || reason == "model_context_window_exceeded") return "length";
  if (reason == "tool_use") return "tool_calls";
  // For example, refusal maps to content_filter, and max_tokens maps to length.
  if (reason == "refusal") return "content_filter";
  // Reasons added after this mapping was written end the answer normally.
  return "stop";
}

}  // namespace gw::providers::anthropic
