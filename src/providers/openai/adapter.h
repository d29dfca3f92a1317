#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "providers/provider.h"

namespace gw::providers::openai {

// Adapter for the OpenAI chat-completions API. Its wire format is the
// canonical one, so requests and responses pass almost untouched; the real
// work is in the stream decoder, which re-frames the upstream stream,
// captures usage and hides a usage report the gateway forced on.
class Adapter final : public providers::Adapter {
 public:
  std::string_view Name() const override { return "openai"; }
  std::unique_ptr<StreamDecoder> NewStreamDecoder(const DecodeOptions& options) const override;

  // 401 and 403 become "upstream authentication failed" without reading the
  // body; otherwise the body's {"error":{...}} is returned as sent, and a
  // body without one becomes "upstream error (status <n>)".
  llm::APIError NormalizeError(int status, std::string_view body) const override;

  // The canonical JSON of the request, members the canonical format does
  // not know left out.
  Result<std::string> TransformRequest(const llm::ChatRequest& request, const RouteMeta& route) const override;

  // Reads the body as a canonical response; `model` is not used.
  Result<llm::ChatResponse> TransformResponse(std::string_view model, std::string_view body) const override;

  // Always "/v1/chat/completions".
  std::string UpstreamPath(std::string_view model, bool streaming, const RouteMeta& route) const override;

  // The canonical format is this provider's own: bodies pass with their own
  // bytes, the usage report forced on for streams, and its error envelopes
  // reach clients as sent.
  bool SpeaksCanonical() const override { return true; }
  bool KeepsErrorEnvelope() const override { return true; }
};

std::shared_ptr<const providers::Adapter> NewAdapter();

}  // namespace gw::providers::openai
