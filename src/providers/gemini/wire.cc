/*
 * Binds each Gemini record to its JSON member names through StaticBinding field lists, so reading
 * a generateContent response descends from candidates into content, parts and function calls, and
 * reading an error body goes through the envelope to its code, message and status. joinParts and
 * usageFromMetadata then turn a decoded candidate's parts and the usage report into canonical text
 * and usage.
 */
#include "providers/gemini/wire.h"

namespace gw::providers::gemini {

// Args are bound as raw JSON, so their text is kept as sent rather than parsed into values.
Status ReadInto(json::Reader& r, WireFunctionCall& v) {
  return json::StaticBinding<WireFunctionCall>([](auto& b) {
           b.Field("name", &WireFunctionCall::Name)
               .Field("args", &WireFunctionCall::Args)
               .Field("id", &WireFunctionCall::ID);
         })
      .Read(r, v);
}

Status ReadInto(json::Reader& r, WirePart& v) {
  return json::StaticBinding<WirePart>([](auto& b) {
           b.Field("text", &WirePart::Text)
               .Field("thought", &WirePart::Thought)
               .Field("functionCall", &WirePart::Call)
               .Field("thoughtSignature", &WirePart::ThoughtSignature);
         })
      .Read(r, v);
}

Status ReadInto(json::Reader& r, WireContent& v) {
  return json::StaticBinding<WireContent>(
             [](auto& b) { b.Field("role", &WireContent::Role).Field("parts", &WireContent::Parts); })
      .Read(r, v);
}

Status ReadInto(json::Reader& r, WireCandidate& v) {
  return json::StaticBinding<WireCandidate>([](auto& b) {
           b.Field("content", &WireCandidate::Content)
               .Field("finishReason", &WireCandidate::FinishReason)
               .Field("index", &WireCandidate::Index);
         })
      .Read(r, v);
}

Status ReadInto(json::Reader& r, WireUsageMetadata& v) {
  return json::StaticBinding<WireUsageMetadata>([](auto& b) {
           b.Field("promptTokenCount", &WireUsageMetadata::PromptTokenCount)
               .Field("candidatesTokenCount", &WireUsageMetadata::CandidatesTokenCount)
               .Field("totalTokenCount", &WireUsageMetadata::TotalTokenCount);
         })
      .Read(r, v);
}

Status ReadInto(json::Reader& r, WireGenerateContentResponse& v) {
  return json::StaticBinding<WireGenerateContentResponse>([](auto& b) {
           b.Field("candidates", &WireGenerateContentResponse::Candidates)
               .Field("usageMetadata", &WireGenerateContentResponse::UsageMetadata);
         })
      .Read(r, v);
}

Status ReadInto(json::Reader& r, WireError& v) {
  return json::StaticBinding<WireError>([](auto& b) {
           b.Field("code", &WireError::Code).Field("message", &WireError::Message).Field("status", &WireError::Status);
         })
      .Read(r, v);
}

Status ReadInto(json::Reader& r, WireErrorEnvelope& v) {
  return json::StaticBinding<WireErrorEnvelope>([](auto& b) { b.Field("error", &WireErrorEnvelope::Error); })
      .Read(r, v);
}

std::string joinParts(const WireCandidate& c) {
  std::string text;
  for (const WirePart& p : c.Content.Parts) {
    // Thought parts are skipped; a part carrying only a function call adds its empty text.
    if (!p.Thought) text.append(p.Text);
  }
  return text;
}

// A field-by-field copy; counts the report leaves out stay at the zero defaults.
llm::Usage usageFromMetadata(const WireUsageMetadata& u) {
  return llm::Usage{
      .PromptTokens = u.PromptTokenCount, .CompletionTokens = u.CandidatesTokenCount, .TotalTokens = u.TotalTokenCount};
}

}  // namespace gw::providers::gemini
