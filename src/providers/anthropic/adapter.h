#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "providers/provider.h"

namespace gw::providers::anthropic {

// Adapter for the Messages API: canonical requests become Messages bodies,
// and whole responses, error bodies and event streams become canonical
// ones.
class Adapter final : public providers::Adapter {
 public:
  std::string_view Name() const override { return "anthropic"; }
  std::unique_ptr<StreamDecoder> NewStreamDecoder(const DecodeOptions& options) const override;

  // 401 and 403 become "upstream authentication failed" with the status as
  // code, without reading the body (see MaskedAuthError); a Messages error body gives its message
  // and its error type; anything else becomes "upstream error (status
  // <n>)".
  llm::APIError NormalizeError(int status, std::string_view body) const override;

  // An overloaded provider (529, a status no HTTP client knows) is a
  // service that is unavailable for now: 503.
  int ClientStatus(int providerStatus) const override;

  // System and developer messages become "system" (joined with "\n");
  // assistant tool calls become tool_use blocks after the message's text;
  // each run of tool messages becomes one user turn of tool_result blocks.
  // max_tokens is the request's max_completion_tokens, else its
  // max_tokens, else the backend's "max_tokens" setting, else 4096.
  // Temperature is capped at 1. Seed, penalties and logit bias have no
  // counterpart and are dropped. A request the API cannot serve (n above 1,
  // log probabilities, a malformed stop, tool choice or tool-call arguments,
  // an unknown role) fails with ErrUnsupportedRequest and nothing is sent.
  Result<std::string> TransformRequest(const llm::ChatRequest& request, const RouteMeta& route) const override;

  // One choice: the text blocks joined, tool_use blocks as tool calls (the
  // input as the arguments text), the mapped finish reason and the usage.
  // The message's model names the response, else `model`, else
  // "anthropic".
  Result<llm::ChatResponse> TransformResponse(std::string_view model, std::string_view body) const override;

  // "/v1/messages", streaming or not.
  std::string UpstreamPath(std::string_view model, bool streaming, const RouteMeta& route) const override;
};

std::shared_ptr<const providers::Adapter> NewAdapter();

// The completion allowance the Messages API requires, when the request
// names none.
inline constexpr int32_t kDefaultMaxTokens = 4096;

}  // namespace gw::providers::anthropic
