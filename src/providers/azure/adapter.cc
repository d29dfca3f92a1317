/*
 * Implements the Azure OpenAI adapter. The request body stays canonical, the path is built from
 * the route's deployment and api_version settings, and error bodies are read from Azure's
 * envelope. PassThroughFor checks both settings and decides through AcceptsStreamOptions whether
 * the forced stream usage report may be sent. TransformRequest makes the same decision to drop
 * stream_options when they may not. Streams go through AzureStreamDecoder, and whole responses are
 * read as canonical chat responses.
 */
#include "providers/azure/adapter.h"

#include <fmt/format.h>

#include "json/raw.h"
#include "json/reader.h"
#include "json/text.h"
#include "providers/azure/stream.h"
#include "providers/common.h"

namespace gw::providers::azure {

namespace {

// The route.BackendSetting keys; both must be non-empty for PassThroughFor to accept a route.
constexpr std::string_view kDeploymentSetting = "deployment";
constexpr std::string_view kAPIVersionSetting = "api_version";
// The first dated API version that takes stream_options.
constexpr std::string_view kFirstStreamOptionsVersion = "2024-09-01";

// An Azure error object. Its type is often null and its code may be a
// number, which the canonical reader does not take.
struct WireError {
  std::string Message;  // "message"
  std::string Type;     // "type"
  // The code is kept raw so that both a string code and a numeric code read; codeText turns it
  // into text.
  json::RawJSON Code;   // "code"
};

struct WireErrorEnvelope {
  std::optional<WireError> Error;  // "error"
};

Status ReadInto(json::Reader& r, WireError& v) {
  return json::StaticBinding<WireError>([](auto& b) {
           b.Field("message", &WireError::Message).Field("type", &WireError::Type).Field("code", &WireError::Code);
         })
      .Read(r, v);
}

Status ReadInto(json::Reader& r, WireErrorEnvelope& v) {
  return json::StaticBinding<WireErrorEnvelope>([](auto& b) { b.Field("error", &WireErrorEnvelope::Error); })
      .Read(r, v);
}

// A code as text: a JSON text as its value, a number as written, anything
// else (null, absent) as "".
std::string codeText(const json::RawJSON& code) {
  // For example, "content_filter" in quotes gives content_filter, 429 gives "429", and true or an
  // object gives "".
  const std::string_view raw = json::TrimSpace(code.text);
  if (raw.empty() || raw == "null") return "";
  if (raw.front() == '"') {
    Result<std::string> text = json::Decode<std::string>(raw);
    // A string that fails to decode gives "" instead of failing the error normalization.
    return text.ok() ? std::move(*text) : "";
  }
  // A number is copied as written, including its sign, fraction or exponent.
  if (raw.front() == '-' || (raw.front() >= '0' && raw.front() <= '9')) return std::string(raw);
  return "";
}

bool isDigits(std::string_view s) {
  // An empty field is not all digits, which keeps a malformed date from passing.
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool AcceptsStreamOptions(std::string_view apiVersion) {
  if (apiVersion == "v1" || apiVersion == "preview" || apiVersion == "latest") return true;
  // Dated versions: YYYY-MM-DD, optionally followed by "-preview".
  if (apiVersion.size() < 10) return false;
  const std::string_view date = apiVersion.substr(0, 10);
  // Only the shape YYYY-MM-DD is checked here: digits and dashes at fixed places.
  if (!isDigits(date.substr(0, 4)) || date[4] != '-' || !isDigits(date.substr(5, 2)) || date[7] != '-' ||
      !isDigits(date.substr(8, 2))) {
    return false;
  }
  const std::string_view rest = apiVersion.substr(10);
  if (!rest.empty() && rest != "-preview") return false;
  // Fixed-width dates compare as text in the same order as in time. For example,
  // 2024-08-01-preview gives false, while 2024-09-01-preview and 2024-10-21 give true.
  return date >= kFirstStreamOptionsVersion;
}

std::string EscapeQueryValue(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (const char ch : value) {
    // The cast to unsigned makes bytes above 0x7F index kHex correctly. For example, a space
    // becomes %20 and the byte 0xC3 becomes %C3.
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.' || c == '~';
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::unique_ptr<StreamDecoder> Adapter::NewStreamDecoder(const DecodeOptions& options) const {
  return std::make_unique<AzureStreamDecoder>(options);
}

llm::APIError Adapter::NormalizeError(int status, std::string_view body) const {
  // Authentication failures are answered before the body is read at all.
  if (std::optional<llm::APIError> masked = MaskedAuthError(status)) return *masked;
  Result<WireErrorEnvelope> envelope = json::Decode<WireErrorEnvelope>(body);
  if (envelope.ok() && envelope->Error.has_value()) {
    const WireError& e = *envelope->Error;
    return llm::APIError{
        .Message = e.Message, .Type = e.Type.empty() ? "invalid_request_error" : e.Type, .Code = codeText(e.Code)};
  }
  // Any body without an Azure error object, readable or not, ends here.
  return UnreadableUpstreamError(status);
}

Result<std::string> Adapter::TransformRequest(const llm::ChatRequest& request, const RouteMeta& route) const {
  Result<PassThrough> pass = PassThroughFor(route);
  if (!pass.ok()) return pass.error();
  Result<std::string> body = [&] {
    // The request is written as it is when the version accepts stream_options or the client sent
    // none. Otherwise a copy without them is written, and the caller's request stays untouched.
    if (pass->ForceStreamUsage || !request.StreamOptions.has_value()) return llm::WriteJSON(request);
    llm::ChatRequest without = request;
    without.StreamOptions.reset();
    return llm::WriteJSON(without);
  }();
  if (!body.ok()) return Error::Wrap("azure_openai: marshal request", body.error());
  return body;
}

Result<llm::ChatResponse> Adapter::TransformResponse(std::string_view /*model*/, std::string_view body) const {
  Result<llm::ChatResponse> response = llm::ReadChatResponse(body);
  if (!response.ok()) return Error::Wrap("azure_openai: unmarshal response", response.error());
  return response;
}

std::string Adapter::UpstreamPath(std::string_view /*model*/, bool /*streaming*/, const RouteMeta& route) const {
  const std::string_view deployment = route.BackendSetting(kDeploymentSetting);
  const std::string_view version = route.BackendSetting(kAPIVersionSetting);
  std::string path = "/openai/deployments/";
  if (deployment.empty()) {
    // An empty deployment gives a single dash segment instead of an empty segment.
    path += "-";
  } else if (deployment == "." || deployment == "..") {
    // Dot segments would climb the path once a proxy normalises it.
    for (size_t i = 0; i < deployment.size(); ++i) path += "%2E";
  } else {
    path += EscapePathSegment(deployment);
  }
  path += "/chat/completions?api-version=";
  // For example, 2024-10-21 passes unchanged, since letters, digits and dashes are kept.
  path += EscapeQueryValue(version);
  return path;
}

Result<PassThrough> Adapter::PassThroughFor(const RouteMeta& route) const {
  // The deployment is checked first, so its error is the one reported when both settings are
  // missing.
  for (const std::string_view setting : {kDeploymentSetting, kAPIVersionSetting}) {
    if (route.BackendSetting(setting).empty()) {
      return Error(fmt::format("azure_openai: the backend has no {} setting", setting));
    }
  }
  return PassThrough{.ForceStreamUsage = AcceptsStreamOptions(route.BackendSetting(kAPIVersionSetting))};
}

std::shared_ptr<const providers::Adapter> NewAdapter() { return std::make_shared<const Adapter>(); }

}  // namespace gw::providers::azure
