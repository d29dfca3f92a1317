#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "errors/error.h"
#include "json/raw.h"
#include "json/reader.h"
#include "llm/chat.h"

// Gemini generateContent wire records, as far as the gateway reads them.
// Members are matched like every body the gateway reads (exact, then
// without regard to case); members not named here are ignored.

namespace gw::providers::gemini {

// A call the model asks the client to make. Args keep their exact text
// (an object, or absent), so numbers and escapes reach the client as sent.
struct WireFunctionCall {
  std::string Name;    // "name"
  json::RawJSON Args;  // "args"
  std::string ID;      // "id"; Gemini fills it only sometimes
};

struct WirePart {
  std::string Text;                              // "text"
  bool Thought = false;                          // "thought": reasoning text, never shown
  std::optional<gemini::WireFunctionCall> Call;  // "functionCall"
  std::string ThoughtSignature;                  // "thoughtSignature"
};

struct WireContent {
  std::string Role;             // "role"
  std::vector<WirePart> Parts;  // "parts"
};

struct WireCandidate {
  gemini::WireContent Content;  // "content"
  std::string FinishReason;     // "finishReason"
  int64_t Index = 0;            // "index"
};

struct WireUsageMetadata {
  int32_t PromptTokenCount = 0;      // "promptTokenCount"
  int32_t CandidatesTokenCount = 0;  // "candidatesTokenCount"
  int32_t TotalTokenCount = 0;       // "totalTokenCount"
};

struct WireGenerateContentResponse {
  std::vector<WireCandidate> Candidates;           // "candidates"
  std::optional<WireUsageMetadata> UsageMetadata;  // "usageMetadata"
};

struct WireError {
  int64_t Code = 0;     // "code"
  std::string Message;  // "message"
  std::string Status;   // "status"
};

struct WireErrorEnvelope {
  std::optional<WireError> Error;  // "error"
};

Status ReadInto(json::Reader& r, WireFunctionCall& v);
Status ReadInto(json::Reader& r, WirePart& v);
Status ReadInto(json::Reader& r, WireContent& v);
Status ReadInto(json::Reader& r, WireCandidate& v);
Status ReadInto(json::Reader& r, WireUsageMetadata& v);
Status ReadInto(json::Reader& r, WireGenerateContentResponse& v);
Status ReadInto(json::Reader& r, WireError& v);
Status ReadInto(json::Reader& r, WireErrorEnvelope& v);

// The texts of the candidate's parts, joined with no separator; thought
// parts are the model's reasoning and are left out.
std::string joinParts(const WireCandidate& c);

// The canonical usage of a Gemini usage report.
llm::Usage usageFromMetadata(const WireUsageMetadata& u);

}  // namespace gw::providers::gemini
