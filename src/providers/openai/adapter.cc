/*
 * Adapts the OpenAI chat-completions API, whose wire format is the canonical one: requests are
 * written as canonical JSON, response bodies are read as canonical responses, the path is fixed,
 * and streams go to an OpenAIStreamDecoder built from the caller's options. Error bodies are read
 * as canonical envelopes, with authentication failures replaced.
 */
#include "providers/openai/adapter.h"

#include "providers/common.h"
#include "providers/openai/stream.h"

namespace gw::providers::openai {

std::unique_ptr<StreamDecoder> Adapter::NewStreamDecoder(const DecodeOptions& options) const {
  return std::make_unique<OpenAIStreamDecoder>(options);
}

llm::APIError Adapter::NormalizeError(int status, std::string_view body) const {
  // 401 and 403 are answered with a fixed message before the body is read.
  if (status == 401 || status == 403) {
    return llm::APIError{.Message = "upstream authentication failed", .Type = "upstream_auth_error", .Code = ""};
  }
  Result<llm::ErrorEnvelope> envelope = llm::ReadErrorEnvelope(body);
  // A body that reads but has no "error" member falls through to the status-based error.
  if (envelope.ok() && envelope->Error.has_value()) return *envelope->Error;
  return UnreadableUpstreamError(status);
}

// The route settings are not used.
Result<std::string> Adapter::TransformRequest(const llm::ChatRequest& request, const RouteMeta& /*route*/) const {
  Result<std::string> body = llm::WriteJSON(request);
  if (!body.ok()) return Error::Wrap("openai: marshal request", body.error());
  return body;
}

Result<llm::ChatResponse> Adapter::TransformResponse(std::string_view /*model*/, std::string_view body) const {
  Result<llm::ChatResponse> response = llm::ReadChatResponse(body);
  if (!response.ok()) return Error::Wrap("openai: unmarshal response", response.error());
  return response;
}

std::string Adapter::UpstreamPath(std::string_view /*model*/, bool /*streaming*/, const RouteMeta& /*route*/) const {
  return "/v1/chat/completions";
}

std::shared_ptr<const providers::Adapter> NewAdapter() { return std::make_shared<const Adapter>(); }

}  // namespace gw::providers::openai
