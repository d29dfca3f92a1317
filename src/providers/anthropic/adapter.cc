/*
 * Translates between the gateway's canonical chat types and the Messages API. TransformRequest
 * writes the body in one pass through a json::Writer, calling the write helpers in a fixed member
 * order. Any helper that returns an error ends the call, and the partly written body is discarded.
 * TransformResponse decodes a whole reply into one canonical choice, and toolCallsJSON turns
 * tool_use blocks into canonical tool calls. NormalizeError and ClientStatus map upstream
 * failures, and stream events go to AnthropicStreamDecoder.
 */
#include "providers/anthropic/adapter.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <limits>
#include <utility>
#include <vector>

#include "json/text.h"
#include "json/value.h"
#include "json/writer.h"
#include "providers/anthropic/stream.h"
#include "providers/anthropic/wire.h"
#include "providers/common.h"

namespace gw::providers::anthropic {

namespace {

constexpr std::string_view kDefaultModel = "anthropic";
constexpr int kOverloadedStatus = 529;
constexpr int kUnavailableStatus = 503;

// Refuses what the Messages API has no way to give; everything else the
// canonical options hold either translates or is dropped.
Status checkSupported(const llm::RequestOptions& o) {
  // n of 1 or absent passes; only asking for several choices is refused.
  if (o.N.has_value() && *o.N > 1) return UnsupportedRequest("n above 1 is not supported by this provider");
  if (o.Logprobs || o.TopLogprobs.has_value()) {
    return UnsupportedRequest("logprobs are not supported by this provider");
  }
  return {};
}

// The completion allowance: the request's own, else the backend's setting
// (a positive whole number, as a number or a decimal text), else the
// default.
int64_t maxTokens(const llm::ChatRequest& request, const RouteMeta& route) {
  // max_completion_tokens wins over max_tokens; a zero or negative value counts as not set.
  if (request.Options.MaxCompletionTokens > 0) return request.Options.MaxCompletionTokens;
  if (request.MaxTokens > 0) return request.MaxTokens;
  const std::string_view setting = json::TrimSpace(route.BackendSetting("max_tokens"));
  int64_t n = 0;
  // The trimmed setting must parse completely. " 2048 " gives 2048, while "2048k", "0", "-5" or a
  // value above the int32 maximum fall back to kDefaultMaxTokens.
  const auto [end, ec] = std::from_chars(setting.data(), setting.data() + setting.size(), n);
  if (ec == std::errc() && end == setting.data() + setting.size() && n > 0 &&
      n <= std::numeric_limits<int32_t>::max()) {
    return n;
  }
  return kDefaultMaxTokens;
}

Status writeStop(json::Writer& w, const json::RawJSON& stop) {
  if (stop.empty()) return {};
  Result<json::Value> value = json::Parse(stop.text);
  if (!value.ok()) return UnsupportedRequest("stop must be a string or an array of strings");
  // A JSON null stop is the same as no stop.
  if (value->is_null()) return {};
  if (const std::string* one = value->if_string()) {
    w.Key("stop_sequences");
    w.BeginArray();
    w.String(*one);
    w.EndArray();
    return {};
  }
  const json::Array* many = value->if_array();
  if (many == nullptr) return UnsupportedRequest("stop must be a string or an array of strings");
  // Every element is checked before anything is written, so a bad array leaves no stop_sequences
  // key behind.
  for (const json::Value& v : *many) {
    if (v.if_string() == nullptr) return UnsupportedRequest("stop must be a string or an array of strings");
  }
  // An empty array writes nothing rather than an empty stop_sequences list.
  if (many->empty()) return {};
  w.Key("stop_sequences");
  w.BeginArray();
  for (const json::Value& v : *many) w.String(*v.if_string());
  w.EndArray();
  return {};
}

Status writeTools(json::Writer& w, const std::vector<llm::Tool>& tools) {
  if (tools.empty()) return {};
  w.Key("tools");
  w.BeginArray();
  for (const llm::Tool& t : tools) {
    // A tool with no type counts as a function tool.
    if (!t.Type.empty() && t.Type != "function") {
      return UnsupportedRequest(fmt::format("tools of type {} are not supported by this provider", t.Type));
    }
    w.BeginObject();
    w.Key("name");
    w.String(t.Function.Name);
    if (!t.Function.Description.empty()) {
      w.Key("description");
      w.String(t.Function.Description);
    }
    w.Key("input_schema");
    if (t.Function.Parameters.empty()) {
      // The API requires a schema; a function without parameters takes an
      // empty object.
      w.Raw(R"({"type":"object","properties":{}})");
    } else {
      w.Generic(t.Function.Parameters);
    }
    w.EndObject();
  }
  w.EndArray();
  return {};
}

// The tool choice as the Messages API names it. "none" cannot take the
// parallel-use switch; every other choice can.
Status writeToolChoice(json::Writer& w, const llm::ChatRequest& request) {
  // Serial only when ParallelToolCalls compares equal to false, and the switch then goes inside
  // the tool_choice object.
  const bool serial = request.Options.ParallelToolCalls == false;
  std::string type;
  std::string name;
  if (!request.ToolChoice.empty() && json::TrimSpace(request.ToolChoice.text) != "null") {
    Result<json::Value> choice = json::Parse(request.ToolChoice.text);
    if (!choice.ok()) return UnsupportedRequest("tool_choice is not valid JSON");
    if (const std::string* mode = choice->if_string()) {
      // "required" becomes "any". Any other string leaves type empty and is refused below.
      if (*mode == "auto") {
        type = "auto";
      } else if (*mode == "required") {
        type = "any";
      } else if (*mode == "none") {
        type = "none";
      }
    } else if (const json::Object* object = choice->if_object()) {
      const auto fn = object->find("function");
      const json::Object* function = fn == object->end() ? nullptr : fn->second.if_object();
      // When function is null, the default iterator is never compared, because the check below
      // tests function first.
      const auto n = function == nullptr ? json::Object::const_iterator() : function->find("name");
      if (function != nullptr && n != function->end() && n->second.if_string() != nullptr) {
        type = "tool";
        name = *n->second.if_string();
      }
    }
    if (type.empty()) return UnsupportedRequest("tool_choice is not one this provider supports");
  } else if (serial && !request.Tools.empty()) {
    type = "auto";
  }
  if (type.empty()) return {};
  w.Key("tool_choice");
  w.BeginObject();
  w.Key("type");
  w.String(type);
  if (type == "tool") {
    w.Key("name");
    w.String(name);
  }
  // A choice of "none" never carries the parallel switch.
  if (serial && type != "none") {
    w.Key("disable_parallel_tool_use");
    w.Bool(true);
  }
  w.EndObject();
  return {};
}

// A tool call's arguments as the tool_use input, which must be an object;
// empty arguments are an empty object.
Status writeToolInput(json::Writer& w, const llm::ToolCall& call) {
  const std::string_view args = json::TrimSpace(call.Function.Arguments);
  // Whitespace-only arguments, like empty ones, become {}.
  if (args.empty()) {
    w.Raw("{}");
    return {};
  }
  Result<json::Value> input = json::Parse(args);
  // "[1]" or "3" parse but are refused, because the tool_use input must be an object.
  if (!input.ok() || input->if_object() == nullptr) {
    return UnsupportedRequest(fmt::format("the arguments of tool call {} are not a JSON object", call.ID));
  }
  // The trimmed original text is written, not the parsed value, so key order and number spelling
  // pass through unchanged.
  w.Raw(args);
  return {};
}

Status writeAssistant(json::Writer& w, const llm::Message& m) {
  w.BeginObject();
  w.Key("role");
  w.String("assistant");
  w.Key("content");
  // Without tool calls the content stays a plain string. With them it becomes a block array, and
  // an empty text block is left out.
  if (m.ToolCalls.empty()) {
    w.String(m.Content);
    w.EndObject();
    return {};
  }
  w.BeginArray();
  if (!m.Content.empty()) {
    w.BeginObject();
    w.Key("type");
    w.String("text");
    w.Key("text");
    w.String(m.Content);
    w.EndObject();
  }
  for (const llm::ToolCall& call : m.ToolCalls) {
    w.BeginObject();
    w.Key("type");
    w.String("tool_use");
    w.Key("id");
    w.String(call.ID);
    w.Key("name");
    w.String(call.Function.Name);
    w.Key("input");
    if (Status st = writeToolInput(w, call); !st.ok()) return st;
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return {};
}

void writeToolResult(json::Writer& w, const llm::Message& m) {
  w.BeginObject();
  w.Key("type");
  w.String("tool_result");
  w.Key("tool_use_id");
  w.String(m.ToolCallID);
  w.Key("content");
  w.String(m.Content);
  w.EndObject();
}

// The conversation turns. A run of tool messages becomes one user turn of
// tool_result blocks: the API wants every result of an assistant turn's
// calls first in the next user turn.
Status writeMessages(json::Writer& w, const llm::ChatRequest& request) {
  w.Key("messages");
  w.BeginArray();
  const auto& messages = request.Messages;
  for (auto it = messages.begin(); it != messages.end(); ++it) {
    const llm::Message& m = *it;
    // System and developer messages are skipped here because writeSystem has already gathered
    // them.
    if (m.Role == "system" || m.Role == "developer") continue;
    if (m.Role == "user") {
      w.BeginObject();
      w.Key("role");
      w.String("user");
      w.Key("content");
      w.String(m.Content);
      w.EndObject();
    } else if (m.Role == "assistant") {
      if (Status st = writeAssistant(w, m); !st.ok()) return st;
    } else if (m.Role == "tool") {
      w.BeginObject();
      w.Key("role");
      w.String("user");
      w.Key("content");
      w.BeginArray();
      writeToolResult(w, m);
      // Peeks ahead so the outer ++it resumes after the run. Messages tool, tool, user give one
      // user turn with two tool_result blocks, then the user turn.
      while (std::next(it) != messages.end() && std::next(it)->Role == "tool") {
        ++it;
        writeToolResult(w, *it);
      }
      w.EndArray();
      w.EndObject();
    } else {
      return UnsupportedRequest(fmt::format("messages of role {} are not supported by this provider", m.Role));
    }
  }
  w.EndArray();
  return {};
}

void writeSystem(json::Writer& w, const llm::ChatRequest& request) {
  std::string system;
  bool any = false;
  for (const llm::Message& m : request.Messages) {
    if (m.Role != "system" && m.Role != "developer") continue;
    // Messages are joined with "\n": system "A" and developer "B" give "A\nB". One empty system
    // message still writes "system":"".
    if (any) system.push_back('\n');
    system += m.Content;
    any = true;
  }
  if (!any) return;
  w.Key("system");
  w.String(system);
}

std::string toolCallsJSON(const std::vector<WireContentBlock>& blocks, Status& st) {
  std::string out;
  json::Writer w(out);
  w.BeginArray();
  bool any = false;
  for (const WireContentBlock& b : blocks) {
    if (b.Type != "tool_use") continue;
    any = true;
    std::string args;
    // A missing or null input is sent on as {}. Any other input is compacted, and a compaction
    // error sets st and returns at once.
    if (b.Input.empty() || json::TrimSpace(b.Input.text) == "null") {
      args = "{}";
    } else if (Status compact = json::AppendCompact(args, b.Input.text); !compact.ok()) {
      st = compact;
      return "";
    }
    WriteToolCall(w, std::nullopt, b.ID, b.Name, args);
  }
  w.EndArray();
  if (!w.status().ok()) st = w.status();
  // Returns "" when there are no tool_use blocks, so the message's ToolCalls is left empty rather
  // than an empty array.
  return any ? out : "";
}

}  // namespace

std::unique_ptr<StreamDecoder> Adapter::NewStreamDecoder(const DecodeOptions& options) const {
  return std::make_unique<AnthropicStreamDecoder>(options);
}

llm::APIError Adapter::NormalizeError(int status, std::string_view body) const {
  // Authentication failures are mapped from the status alone, before the body is read.
  if (std::optional<llm::APIError> masked = MaskedAuthError(status)) return *masked;
  Result<WireErrorEnvelope> envelope = json::Decode<WireErrorEnvelope>(body);
  if (envelope.ok() && envelope->Error.has_value()) {
    const WireError& e = *envelope->Error;
    // An empty error type is reported as "anthropic_error", and Code is always empty.
    return llm::APIError{.Message = e.Message, .Type = e.Type.empty() ? "anthropic_error" : e.Type, .Code = ""};
  }
  return UnreadableUpstreamError(status);
}

int Adapter::ClientStatus(int providerStatus) const {
  // Only 529 is remapped; every other status passes through unchanged.
  return providerStatus == kOverloadedStatus ? kUnavailableStatus : providerStatus;
}

Result<std::string> Adapter::TransformRequest(const llm::ChatRequest& request, const RouteMeta& route) const {
  if (Status st = checkSupported(request.Options); !st.ok()) return st.error();

  std::string body;
  json::Writer w(body);
  w.BeginObject();
  w.Key("model");
  w.String(request.Model);
  w.Key("max_tokens");
  // max_tokens is always sent, because the API requires it.
  w.Int(maxTokens(request, route));
  writeSystem(w, request);
  if (Status st = writeMessages(w, request); !st.ok()) return st.error();
  if (request.Temperature.has_value()) {
    // The Messages API takes 0 to 1 where the canonical range is 0 to 2.
    w.Key("temperature");
    // Caps only the top of the range: 1.5 is sent as 1.0, and 0.7 stays 0.7.
    w.Double(std::min(*request.Temperature, 1.0));
  }
  if (request.Options.TopP.has_value()) {
    w.Key("top_p");
    w.Double(*request.Options.TopP);
  }
  if (Status st = writeStop(w, request.Options.Stop); !st.ok()) return st.error();
  if (Status st = writeTools(w, request.Tools); !st.ok()) return st.error();
  if (Status st = writeToolChoice(w, request); !st.ok()) return st.error();
  // stream is written only when true. Leaving it out means a non-streaming request.
  if (request.Stream) {
    w.Key("stream");
    w.Bool(true);
  }
  w.EndObject();
  if (!w.status().ok()) return Error::Wrap("anthropic: marshal request", w.status().error());
  return body;
}

Result<llm::ChatResponse> Adapter::TransformResponse(std::string_view model, std::string_view body) const {
  Result<WireMessage> upstream = json::Decode<WireMessage>(body);
  if (!upstream.ok()) return Error::Wrap("anthropic: unmarshal response", upstream.error());

  llm::ChatResponse out;
  out.ID = upstream->ID;
  out.Object = "chat.completion";
  // Created is the gateway's clock when the reply is translated, not a time from upstream.
  out.Created = static_cast<int64_t>(std::time(nullptr));
  out.Model = !upstream->Model.empty() ? upstream->Model
              : model.empty()          ? std::string(kDefaultModel)
                                       : std::string(model);
  llm::Choice choice;
  choice.Message.Role = "assistant";
  for (const WireContentBlock& b : upstream->Content) {
    // Text blocks are concatenated with no separator between them.
    if (b.Type == "text") choice.Message.Content += b.Text;
  }
  Status st;
  choice.Message.ToolCalls = json::RawJSON(toolCallsJSON(upstream->Content, st));
  if (!st.ok()) return Error::Wrap("anthropic: unmarshal response: tool input", st.error());
  choice.FinishReason = mapStopReason(upstream->StopReason);
  out.Choices.push_back(std::move(choice));
  // Usage is filled only when the reply carries it.
  if (upstream->Usage.has_value()) out.Usage = canonicalUsage(*upstream->Usage);
  return out;
}

std::string Adapter::UpstreamPath(std::string_view /*model*/, bool /*streaming*/, const RouteMeta& /*route*/) const {
  // The same path for every model, stream mode and route.
  return "/v1/messages";
}

std::shared_ptr<const providers::Adapter> NewAdapter() { return std::make_shared<const Adapter>(); }

}  // namespace gw::providers::anthropic
