#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "providers/gemini/wire.h"
#include "providers/provider.h"

namespace gw::providers::gemini {

// Adapter for the Gemini generateContent API: canonical requests become
// generateContent bodies with the model in the path, and whole responses,
// error bodies and event streams become canonical ones.
class Adapter final : public providers::Adapter {
 public:
  std::string_view Name() const override { return "gemini"; }
  std::unique_ptr<StreamDecoder> NewStreamDecoder(const DecodeOptions& options) const override;

  // 401 and 403 become "upstream authentication failed" with the status as
  // code, without reading the body (see MaskedAuthError); a Gemini error body gives its message,
  // its status as type ("gemini_error" when empty) and its code; anything
  // else becomes "upstream error (status <n>)".
  llm::APIError NormalizeError(int status, std::string_view body) const override;

  // System and developer messages become the system instruction, assistant
  // messages "model" contents (their tool calls functionCall parts) and
  // every other role "user" contents; a run of tool messages answering
  // calls becomes one user content of functionResponse parts. max_tokens
  // and temperature travel in generationConfig, function tools as function
  // declarations and the tool choice as the function-calling mode (see
  // tools.h). The model travels in the path, so `route` is not used;
  // response format and stream options are not sent.
  Result<std::string> TransformRequest(const llm::ChatRequest& request, const RouteMeta& route) const override;

  // One choice per candidate, in order, with the candidate's own index;
  // function calls become the message's tool calls.
  // `model` names the response ("gemini" when empty).
  Result<llm::ChatResponse> TransformResponse(std::string_view model, std::string_view body) const override;

  // "/v1beta/models/<model>:generateContent", or
  // ":streamGenerateContent?alt=sse" when streaming; the model ("gemini"
  // when empty) is escaped as one path segment.
  std::string UpstreamPath(std::string_view model, bool streaming, const RouteMeta& route) const override;
};

std::shared_ptr<const providers::Adapter> NewAdapter();

// The canonical finish reason for a Gemini finishReason.
std::string mapFinishReason(std::string_view reason);

// mapFinishReason, except that a candidate that called functions and
// stopped ends with "tool_calls".
std::string finishReasonOf(std::string_view reason, bool calledTools);

// The canonical "tool_calls" array (JSON text) for the candidate's function
// calls, in order; "" when it made none.
Result<std::string> toolCallsOf(const WireCandidate& c);

}  // namespace gw::providers::gemini
