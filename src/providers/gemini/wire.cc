#include "providers/gemini/wire.h"

namespace gw::providers::gemini {

Status ReadInto(json::Reader& r, part& v) {
  return json::StaticBinding<part>([](auto& b) { b.Field("text", &part::Text); }).Read(r, v);
}

Status ReadInto(json::Reader& r, content& v) {
  return json::StaticBinding<content>([](auto& b) { b.Field("role", &content::Role).Field("parts", &content::Parts); })
      .Read(r, v);
}

Status ReadInto(json::Reader& r, candidate& v) {
  return json::StaticBinding<candidate>([](auto& b) {
           b.Field("content", &candidate::Content)
               .Field("finishReason", &candidate::FinishReason)
               .Field("index", &candidate::Index);
         })
      .Read(r, v);
}

Status ReadInto(json::Reader& r, usageMetadata& v) {
  return json::StaticBinding<usageMetadata>([](auto& b) {
           b.Field("promptTokenCount", &usageMetadata::PromptTokenCount)
               .Field("candidatesTokenCount", &usageMetadata::CandidatesTokenCount)
               .Field("totalTokenCount", &usageMetadata::TotalTokenCount);
         })
      .Read(r, v);
}

Status ReadInto(json::Reader& r, generateContentResponse& v) {
  return json::StaticBinding<generateContentResponse>([](auto& b) {
           b.Field("candidates", &generateContentResponse::Candidates)
               .Field("usageMetadata", &generateContentResponse::UsageMetadata);
         })
      .Read(r, v);
}

Status ReadInto(json::Reader& r, geminiError& v) {
  return json::StaticBinding<geminiError>([](auto& b) {
           b.Field("code", &geminiError::Code)
               .Field("message", &geminiError::Message)
               .Field("status", &geminiError::Status);
         })
      .Read(r, v);
}

Status ReadInto(json::Reader& r, errorEnvelope& v) {
  return json::StaticBinding<errorEnvelope>([](auto& b) { b.Field("error", &errorEnvelope::Error); }).Read(r, v);
}

std::string joinParts(const candidate& c) {
  std::string text;
  for (const part& p : c.Content.Parts) text.append(p.Text);
  return text;
}

llm::Usage usageFromMetadata(const usageMetadata& u) {
  return llm::Usage{
      .PromptTokens = u.PromptTokenCount, .CompletionTokens = u.CandidatesTokenCount, .TotalTokens = u.TotalTokenCount};
}

}  // namespace gw::providers::gemini
