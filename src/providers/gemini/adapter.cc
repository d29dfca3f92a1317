#include "providers/gemini/adapter.h"

#include <fmt/format.h>

#include <limits>
#include <vector>

#include "json/writer.h"
#include "providers/common.h"
#include "providers/gemini/stream.h"
#include "providers/gemini/wire.h"

namespace gw::providers::gemini {

namespace {

bool keepInPathSegment(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ':':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

void writeTextContent(json::Writer& w, std::string_view role, std::string_view text) {
  w.BeginObject();
  if (!role.empty()) {
    w.Key("role");
    w.String(role);
  }
  w.Key("parts");
  w.BeginArray();
  w.BeginObject();
  w.Key("text");
  w.String(text);
  w.EndObject();
  w.EndArray();
  w.EndObject();
}

}  // namespace

std::string EscapePathSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (char ch : segment) {
    const auto c = static_cast<unsigned char>(ch);
    if (keepInPathSegment(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string mapFinishReason(std::string_view reason) {
  if (reason.empty()) return "";
  if (reason == "STOP") return "stop";
  if (reason == "MAX_TOKENS") return "length";
  if (reason == "SAFETY" || reason == "RECITATION" || reason == "BLOCKLIST" || reason == "PROHIBITED_CONTENT") {
    return "content_filter";
  }
  // Reasons without a canonical counterpart pass through, lower-cased like
  // the canonical ones.
  std::string lower(reason);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

std::unique_ptr<StreamDecoder> Adapter::NewStreamDecoder(const DecodeOptions& options) const {
  return std::make_unique<GeminiStreamDecoder>(options);
}

llm::APIError Adapter::NormalizeError(int status, std::string_view body) const {
  if (status == 401 || status == 403) {
    return llm::APIError{
        .Message = "upstream authentication failed", .Type = "upstream_auth_error", .Code = fmt::format("{}", status)};
  }
  Result<errorEnvelope> envelope = json::Decode<errorEnvelope>(body);
  if (envelope.ok() && envelope->Error.has_value()) {
    const geminiError& e = *envelope->Error;
    return llm::APIError{
        .Message = e.Message, .Type = e.Status.empty() ? "gemini_error" : e.Status, .Code = fmt::format("{}", e.Code)};
  }
  return UnreadableUpstreamError(status);
}

Result<std::string> Adapter::TransformRequest(const llm::ChatRequest& request, const RouteMeta& /*route*/) const {
  std::vector<const llm::Message*> system;
  std::string body;
  json::Writer w(body);
  w.BeginObject();
  w.Key("contents");
  bool any_content = false;
  for (const llm::Message& m : request.Messages) {
    if (m.Role == "system") {
      system.push_back(&m);
      continue;
    }
    if (!any_content) {
      w.BeginArray();
      any_content = true;
    }
    writeTextContent(w, m.Role == "assistant" ? "model" : "user", m.Content);
  }
  if (any_content) {
    w.EndArray();
  } else {
    w.Null();
  }
  if (!system.empty()) {
    w.Key("systemInstruction");
    w.BeginObject();
    w.Key("parts");
    w.BeginArray();
    for (const llm::Message* m : system) {
      w.BeginObject();
      w.Key("text");
      w.String(m->Content);
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  if (request.MaxTokens > 0 || request.Temperature.has_value()) {
    w.Key("generationConfig");
    w.BeginObject();
    if (request.MaxTokens != 0) {
      w.Key("maxOutputTokens");
      w.Int(request.MaxTokens);
    }
    if (request.Temperature.has_value()) {
      w.Key("temperature");
      w.Double(*request.Temperature);
    }
    w.EndObject();
  }
  w.EndObject();
  if (!w.status().ok()) return Error::Wrap("gemini: marshal request", w.status().error());
  return body;
}

Result<llm::ChatResponse> Adapter::TransformResponse(std::string_view model, std::string_view body) const {
  Result<generateContentResponse> upstream = json::Decode<generateContentResponse>(body);
  if (!upstream.ok()) return Error::Wrap("gemini: unmarshal response", upstream.error());

  llm::ChatResponse out;
  out.Object = "chat.completion";
  out.Model = model.empty() ? "gemini" : std::string(model);
  for (const candidate& c : upstream->Candidates) {
    if (c.Index < std::numeric_limits<int32_t>::min() || c.Index > std::numeric_limits<int32_t>::max()) {
      return Error::Wrap("gemini: unmarshal response", Error(fmt::format("candidate index {} out of range", c.Index)));
    }
    llm::Choice choice;
    choice.Index = static_cast<int32_t>(c.Index);
    choice.Message.Role = "assistant";
    choice.Message.Content = joinParts(c);
    choice.FinishReason = mapFinishReason(c.FinishReason);
    out.Choices.push_back(std::move(choice));
  }
  if (upstream->UsageMetadata.has_value()) out.Usage = usageFromMetadata(*upstream->UsageMetadata);
  return out;
}

std::string Adapter::UpstreamPath(std::string_view model, bool streaming, const RouteMeta& /*route*/) const {
  std::string path = "/v1beta/models/";
  path += EscapePathSegment(model.empty() ? std::string_view("gemini") : model);
  path += streaming ? ":streamGenerateContent?alt=sse" : ":generateContent";
  return path;
}

std::shared_ptr<const providers::Adapter> NewAdapter() { return std::make_shared<const Adapter>(); }

}  // namespace gw::providers::gemini
