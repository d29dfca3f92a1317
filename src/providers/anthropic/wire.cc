#include "providers/anthropic/wire.h"

#include <algorithm>
#include <limits>

namespace gw::providers::anthropic {

Status ReadInto(json::Reader& r, contentBlock& v) {
  return json::StaticBinding<contentBlock>([](auto& b) {
           b.Field("type", &contentBlock::Type)
               .Field("text", &contentBlock::Text)
               .Field("id", &contentBlock::ID)
               .Field("name", &contentBlock::Name)
               .Field("input", &contentBlock::Input);
         })
      .Read(r, v);
}

Status ReadInto(json::Reader& r, usage& v) {
  return json::StaticBinding<usage>([](auto& b) {
           b.Field("input_tokens", &usage::InputTokens)
               .Field("output_tokens", &usage::OutputTokens)
               .Field("cache_creation_input_tokens", &usage::CacheCreationInputTokens)
               .Field("cache_read_input_tokens", &usage::CacheReadInputTokens);
         })
      .Read(r, v);
}

Status ReadInto(json::Reader& r, message& v) {
  return json::StaticBinding<message>([](auto& b) {
           b.Field("id", &message::ID)
               .Field("model", &message::Model)
               .Field("content", &message::Content)
               .Field("stop_reason", &message::StopReason)
               .Field("usage", &message::Usage);
         })
      .Read(r, v);
}

Status ReadInto(json::Reader& r, apiError& v) {
  return json::StaticBinding<apiError>(
             [](auto& b) { b.Field("type", &apiError::Type).Field("message", &apiError::Message); })
      .Read(r, v);
}

Status ReadInto(json::Reader& r, errorEnvelope& v) {
  return json::StaticBinding<errorEnvelope>([](auto& b) { b.Field("error", &errorEnvelope::Error); }).Read(r, v);
}

Status ReadInto(json::Reader& r, eventDelta& v) {
  return json::StaticBinding<eventDelta>([](auto& b) {
           b.Field("type", &eventDelta::Type)
               .Field("text", &eventDelta::Text)
               .Field("partial_json", &eventDelta::PartialJSON)
               .Field("stop_reason", &eventDelta::StopReason);
         })
      .Read(r, v);
}

Status ReadInto(json::Reader& r, streamEvent& v) {
  return json::StaticBinding<streamEvent>([](auto& b) {
           b.Field("type", &streamEvent::Type)
               .Field("index", &streamEvent::Index)
               .Field("message", &streamEvent::Message)
               .Field("content_block", &streamEvent::ContentBlock)
               .Field("delta", &streamEvent::Delta)
               .Field("usage", &streamEvent::Usage)
               .Field("error", &streamEvent::Error);
         })
      .Read(r, v);
}

void mergeUsage(usage& into, const usage& update) {
  if (update.InputTokens) into.InputTokens = update.InputTokens;
  if (update.OutputTokens) into.OutputTokens = update.OutputTokens;
  if (update.CacheCreationInputTokens) into.CacheCreationInputTokens = update.CacheCreationInputTokens;
  if (update.CacheReadInputTokens) into.CacheReadInputTokens = update.CacheReadInputTokens;
}

namespace {

// A count as the canonical record holds it: never negative, never past
// int32. Sums are taken before the clamp, in 64 bits with saturation.
int64_t count(const std::optional<int64_t>& n) {
  return std::clamp<int64_t>(n.value_or(0), 0, std::numeric_limits<int32_t>::max());
}

int32_t clamp32(int64_t n) { return static_cast<int32_t>(std::min<int64_t>(n, std::numeric_limits<int32_t>::max())); }

}  // namespace

llm::Usage canonicalUsage(const usage& u) {
  const int64_t prompt = count(u.InputTokens) + count(u.CacheCreationInputTokens) + count(u.CacheReadInputTokens);
  const int64_t completion = count(u.OutputTokens);
  return llm::Usage{.PromptTokens = clamp32(prompt),
                    .CompletionTokens = clamp32(completion),
                    .TotalTokens = clamp32(prompt + completion)};
}

std::string mapStopReason(std::string_view reason) {
  if (reason.empty()) return "";
  if (reason == "end_turn" || reason == "stop_sequence" || reason == "pause_turn") return "stop";
  if (reason == "max_tokens" || reason == "model_context_window_exceeded") return "length";
  if (reason == "tool_use") return "tool_calls";
  if (reason == "refusal") return "content_filter";
  // Reasons added after this mapping was written end the answer normally.
  return "stop";
}

}  // namespace gw::providers::anthropic
