#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "errors/error.h"
#include "json/reader.h"
#include "llm/chat.h"

// Gemini generateContent wire records, as far as the gateway reads them.
// Members are matched like every body the gateway reads (exact, then
// without regard to case); members not named here are ignored.

namespace gw::providers::gemini {

struct part {
  std::string Text;  // "text"
};

struct content {
  std::string Role;         // "role"
  std::vector<part> Parts;  // "parts"
};

struct candidate {
  gemini::content Content;   // "content"
  std::string FinishReason;  // "finishReason"
  int64_t Index = 0;         // "index"
};

struct usageMetadata {
  int32_t PromptTokenCount = 0;      // "promptTokenCount"
  int32_t CandidatesTokenCount = 0;  // "candidatesTokenCount"
  int32_t TotalTokenCount = 0;       // "totalTokenCount"
};

struct generateContentResponse {
  std::vector<candidate> Candidates;           // "candidates"
  std::optional<usageMetadata> UsageMetadata;  // "usageMetadata"
};

struct geminiError {
  int64_t Code = 0;     // "code"
  std::string Message;  // "message"
  std::string Status;   // "status"
};

struct errorEnvelope {
  std::optional<geminiError> Error;  // "error"
};

Status ReadInto(json::Reader& r, part& v);
Status ReadInto(json::Reader& r, content& v);
Status ReadInto(json::Reader& r, candidate& v);
Status ReadInto(json::Reader& r, usageMetadata& v);
Status ReadInto(json::Reader& r, generateContentResponse& v);
Status ReadInto(json::Reader& r, geminiError& v);
Status ReadInto(json::Reader& r, errorEnvelope& v);

// The texts of all the candidate's parts, joined with no separator.
std::string joinParts(const candidate& c);

// The canonical usage of a Gemini usage report.
llm::Usage usageFromMetadata(const usageMetadata& u);

}  // namespace gw::providers::gemini
