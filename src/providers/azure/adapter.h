#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "providers/provider.h"

namespace gw::providers::azure {

// Adapter for Azure OpenAI chat completions. The body is the canonical one
// and passes with its own bytes (the pipeline rewrites only the model and,
// where the API version takes it, the forced usage report); what differs is
// the path, chosen by the backend's deployment and API version, and the
// error bodies. Azure's content-filter annotations (prompt_filter_results,
// content_filter_results) are members the gateway keeps as sent.
class Adapter final : public providers::Adapter {
 public:
  std::string_view Name() const override { return "azure_openai"; }

  // The OpenAI decoder's work, with Azure's annotation chunks given the
  // empty delta clients expect (see AzureStreamDecoder).
  std::unique_ptr<StreamDecoder> NewStreamDecoder(const DecodeOptions& options) const override;

  // 401 and 403 become "upstream authentication failed" with the status as
  // code, without reading the body (see MaskedAuthError). An Azure envelope gives its message, its code (a number as
  // text) and its type, "invalid_request_error" when Azure sent none (its content-filter refusals carry a null type);
  // anything else becomes "upstream error (status <n>)".
  llm::APIError NormalizeError(int status, std::string_view body) const override;

  // The canonical body without its stream options where the route's API
  // version does not take them; the pipeline sends the client's own bytes
  // instead (see SpeaksCanonical). Fails like PassThroughFor when the route
  // lacks a setting.
  Result<std::string> TransformRequest(const llm::ChatRequest& request, const RouteMeta& route) const override;

  Result<llm::ChatResponse> TransformResponse(std::string_view model, std::string_view body) const override;

  // "/openai/deployments/<deployment>/chat/completions?api-version=<v>",
  // the deployment escaped as one path segment and the version as a query
  // value. A route without both settings gets a path no deployment can
  // answer ("/openai/deployments/-/chat/completions"), but such a route
  // never gets that far: PassThroughFor refuses it first.
  std::string UpstreamPath(std::string_view model, bool streaming, const RouteMeta& route) const override;

  // Refuses a route whose backend lacks "deployment" or "api_version", and
  // forces the usage report on streams only for API versions that accept
  // stream_options (see AcceptsStreamOptions).
  Result<PassThrough> PassThroughFor(const RouteMeta& route) const override;

  // The body is OpenAI's: it passes with its own bytes and whole answers
  // keep Azure's annotations. Error envelopes do not pass as sent: Azure's
  // may carry a null type and a numeric code (see NormalizeError).
  bool SpeaksCanonical() const override { return true; }
};

std::shared_ptr<const providers::Adapter> NewAdapter();

// Whether an Azure API version accepts stream_options: the dated versions
// from 2024-09-01-preview on (previews included; "2024-10-21" is the first
// GA one), and the v1 surface ("v1", "preview", "latest").
bool AcceptsStreamOptions(std::string_view apiVersion);

// Percent-encodes `value` for a URL query value: letters, digits and
// - _ . ~ stay; every other byte becomes %XX (upper-case hex).
std::string EscapeQueryValue(std::string_view value);

}  // namespace gw::providers::azure
