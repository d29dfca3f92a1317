#include "providers/gemini/wire.h"

namespace gw::providers::gemini {

Status ReadInto(json::Reader& r, part& v) {
  static const auto* binding = &(*new json::Binding<part>()).Field("text", &part::Text);
  return binding->Read(r, v);
}

Status ReadInto(json::Reader& r, content& v) {
  static const auto* binding =
      &(*new json::Binding<content>()).Field("role", &content::Role).Field("parts", &content::Parts);
  return binding->Read(r, v);
}

Status ReadInto(json::Reader& r, candidate& v) {
  static const auto* binding = &(*new json::Binding<candidate>())
                                    .Field("content", &candidate::Content)
                                    .Field("finishReason", &candidate::FinishReason)
                                    .Field("index", &candidate::Index);
  return binding->Read(r, v);
}

Status ReadInto(json::Reader& r, usageMetadata& v) {
  static const auto* binding = &(*new json::Binding<usageMetadata>())
                                    .Field("promptTokenCount", &usageMetadata::PromptTokenCount)
                                    .Field("candidatesTokenCount", &usageMetadata::CandidatesTokenCount)
                                    .Field("totalTokenCount", &usageMetadata::TotalTokenCount);
  return binding->Read(r, v);
}

Status ReadInto(json::Reader& r, generateContentResponse& v) {
  static const auto* binding = &(*new json::Binding<generateContentResponse>())
                                    .Field("candidates", &generateContentResponse::Candidates)
                                    .Field("usageMetadata", &generateContentResponse::UsageMetadata);
  return binding->Read(r, v);
}

Status ReadInto(json::Reader& r, geminiError& v) {
  static const auto* binding = &(*new json::Binding<geminiError>())
                                    .Field("code", &geminiError::Code)
                                    .Field("message", &geminiError::Message)
                                    .Field("status", &geminiError::Status);
  return binding->Read(r, v);
}

Status ReadInto(json::Reader& r, errorEnvelope& v) {
  static const auto* binding = &(*new json::Binding<errorEnvelope>()).Field("error", &errorEnvelope::Error);
  return binding->Read(r, v);
}

std::string joinParts(const candidate& c) {
  std::string text;
  for (const part& p : c.Content.Parts) text.append(p.Text);
  return text;
}

llm::Usage usageFromMetadata(const usageMetadata& u) {
  return llm::Usage{.PromptTokens = u.PromptTokenCount,
                    .CompletionTokens = u.CandidatesTokenCount,
                    .TotalTokens = u.TotalTokenCount};
}

}  // namespace gw::providers::gemini
