/*
 * Translates canonical chat requests into Gemini generateContent bodies, and Gemini responses and
 * errors back into canonical form. A request is written in one pass through a json::Writer:
 * writeContents emits the contents and collects the system messages, which are then written as the
 * system instruction, followed by generation settings and tools. Writer failures build up in its
 * status, which is checked once when the body is finished. Tool results need the function's name,
 * so an id-to-name map is built from every assistant tool call before any content is written. A
 * response yields one choice per candidate, with tool calls from toolCallsOf and the finish reason
 * from finishReasonOf.
 */
#include "providers/gemini/adapter.h"

#include <fmt/format.h>

#include <limits>
#include <map>
#include <vector>

#include "errors/quote.h"
#include "json/reader.h"
#include "json/text.h"
#include "json/writer.h"
#include "providers/common.h"
#include "providers/gemini/stream.h"
#include "providers/gemini/tools.h"
#include "providers/gemini/wire.h"

namespace gw::providers::gemini {

namespace {

void writeTextContent(json::Writer& w, std::string_view role, std::string_view text) {
  w.BeginObject();
  // The role is written only when non-empty; the one call here always passes "model" or "user".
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

bool isSystemRole(std::string_view role) { return role == "system" || role == "developer"; }

// Appends a model content for an assistant message: its text, then one
// functionCall part per tool call, with the thought signature its id
// carries.
Status writeModelContent(json::Writer& w, const llm::Message& m) {
  w.BeginObject();
  w.Key("role");
  w.String("model");
  w.Key("parts");
  w.BeginArray();
  // The text part is written when there is content, or when there are no calls, so the parts array
  // is never empty. An assistant message with calls but no text gets only functionCall parts.
  if (!m.Content.empty() || m.ToolCalls.empty()) {
    w.BeginObject();
    w.Key("text");
    w.String(m.Content);
    w.EndObject();
  }
  for (const llm::ToolCall& call : m.ToolCalls) {
    // The canonical id carries Gemini's call id and thought signature, and either may be empty;
    // empty ones are left out of the part.
    const CallRef ref = parseToolCallID(call.ID);
    const std::string_view args = json::TrimSpace(call.Function.Arguments);
    // Arguments must be empty or a valid JSON object because they are inserted raw. For example
    // "[1]" or "42" is rejected as an unsupported request before anything goes upstream, while
    // empty arguments become {}.
    if (!args.empty() && (args.front() != '{' || !json::Valid(args))) {
      return UnsupportedRequest("the arguments of tool call " + Quote(call.ID) + " are not a JSON object");
    }
    w.BeginObject();
    w.Key("functionCall");
    w.BeginObject();
    w.Key("name");
    w.String(call.Function.Name);
    w.Key("args");
    w.Raw(args.empty() ? std::string_view("{}") : args);
    if (!ref.GeminiID.empty()) {
      w.Key("id");
      w.String(ref.GeminiID);
    }
    w.EndObject();
    if (!ref.Signature.empty()) {
      w.Key("thoughtSignature");
      w.String(ref.Signature);
    }
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  if (!w.status().ok()) return Error::Wrap("gemini: arguments of tool call", w.status().error());
  return {};
}

// Appends one functionResponse part for a tool message. Gemini wants the
// function's name, which the canonical message does not carry: it comes
// from the assistant's call with the same id.
Status writeFunctionResponse(json::Writer& w, const llm::Message& m,
                             const std::map<std::string, std::string, std::less<>>& names) {
  std::string name = m.Name;
  // The name from the assistant's call with the same id wins; the message's own Name is used only
  // when no such call exists.
  if (auto it = names.find(m.ToolCallID); it != names.end()) name = it->second;
  if (name.empty()) return UnsupportedRequest("tool message answers unknown tool call " + Quote(m.ToolCallID));
  const CallRef ref = parseToolCallID(m.ToolCallID);
  w.BeginObject();
  w.Key("functionResponse");
  w.BeginObject();
  if (!ref.GeminiID.empty()) {
    w.Key("id");
    w.String(ref.GeminiID);
  }
  w.Key("name");
  w.String(name);
  w.Key("response");
  // Gemini takes an object: a result that is one goes as it is, any other
  // text as the function's output.
  const std::string_view content = json::TrimSpace(m.Content);
  // Only text that decodes as a JSON object goes raw. For example {"temp":20} is sent as the
  // response itself, while 20 or plain text becomes {"output": ...} holding the untrimmed content.
  if (!content.empty() && content.front() == '{' && json::Decode<json::RawObject>(content).ok()) {
    w.Raw(content);
  } else {
    w.BeginObject();
    w.Key("output");
    w.String(m.Content);
    w.EndObject();
  }
  w.EndObject();
  w.EndObject();
  return {};
}

// Writes the conversation as Gemini contents (null when there is none) and
// gathers the system messages. A run of tool messages becomes one user
// content of function responses, in the order the client sent them.
Status writeContents(json::Writer& w, const json::List<llm::Message>& messages,
                     std::vector<const llm::Message*>& system) {
  // Built from all messages before anything is written; when two calls share an id, the later
  // call's name wins.
  std::map<std::string, std::string, std::less<>> names;
  for (const llm::Message& m : messages) {
    for (const llm::ToolCall& call : m.ToolCalls) names.insert_or_assign(call.ID, call.Function.Name);
  }
  bool any = false;
  bool inResponses = false;
  // Closes the open user content of function responses. It runs before any message that is not a
  // tool result and once after the loop, so consecutive tool results share one content.
  auto endResponses = [&] {
    if (!inResponses) return;
    w.EndArray();
    w.EndObject();
    inResponses = false;
  };
  for (const llm::Message& m : messages) {
    if (isSystemRole(m.Role)) {
      system.push_back(&m);
      continue;
    }
    // The array is opened on the first non-system message, so a conversation of only system
    // messages writes null.
    if (!any) {
      w.BeginArray();
      any = true;
    }
    // A tool message without a call id is not a function response and falls through to a plain
    // user text content.
    const bool toolResult = m.Role == "tool" && !m.ToolCallID.empty();
    if (!toolResult) endResponses();
    if (toolResult) {
      if (!inResponses) {
        w.BeginObject();
        w.Key("role");
        w.String("user");
        w.Key("parts");
        w.BeginArray();
        inResponses = true;
      }
      if (Status st = writeFunctionResponse(w, m, names); !st.ok()) return st;
    } else if (m.Role == "assistant" && !m.ToolCalls.empty()) {
      if (Status st = writeModelContent(w, m); !st.ok()) return st;
    } else {
      // Every role other than assistant, including unknown ones, becomes "user".
      writeTextContent(w, m.Role == "assistant" ? "model" : "user", m.Content);
    }
  }
  endResponses();
  if (any) {
    w.EndArray();
  } else {
    w.Null();
  }
  return {};
}

}  // namespace

std::string mapFinishReason(std::string_view reason) {
  // An empty reason stays empty, so no finish reason is set for that choice or chunk.
  if (reason.empty()) return "";
  if (reason == "STOP") return "stop";
  if (reason == "MAX_TOKENS") return "length";
  if (reason == "SAFETY" || reason == "RECITATION" || reason == "BLOCKLIST" || reason == "PROHIBITED_CONTENT" ||
      reason == "SPII" || reason.starts_with("IMAGE_")) {
    return "content_filter";
  }
  // Reasons without a canonical counterpart pass through, lower-cased like
  // the canonical ones.
  std::string lower(reason);
  // Only ASCII letters are lowered, e.g. "MALFORMED_FUNCTION_CALL" becomes
  // "malformed_function_call".
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

std::string finishReasonOf(std::string_view reason, bool calledTools) {
  // Gemini ends a turn of function calls with STOP; a client running a
  // tool loop looks for "tool_calls".
  if (calledTools && reason == "STOP") return "tool_calls";
  return mapFinishReason(reason);
}

Result<std::string> toolCallsOf(const WireCandidate& c) {
  std::string out;
  json::Writer w(out);
  int64_t index = 0;
  for (const WirePart& p : c.Content.Parts) {
    if (!p.Call.has_value()) continue;
    // The array opens with the first call, and indexes count calls within this candidate from 0.
    // With no calls the result is "" and the caller leaves ToolCalls unset.
    if (index == 0) w.BeginArray();
    if (Status st = writeCanonicalCall(w, *p.Call, p.ThoughtSignature, c.Index, index, false); !st.ok())
      return st.error();
    ++index;
  }
  if (index == 0) return std::string();
  w.EndArray();
  if (!w.status().ok()) return w.status().error();
  return out;
}

std::unique_ptr<StreamDecoder> Adapter::NewStreamDecoder(const DecodeOptions& options) const {
  return std::make_unique<GeminiStreamDecoder>(options);
}

llm::APIError Adapter::NormalizeError(int status, std::string_view body) const {
  // Checked before the body is parsed, so the body of a 401 or 403 is never read.
  if (std::optional<llm::APIError> masked = MaskedAuthError(status)) return *masked;
  Result<WireErrorEnvelope> envelope = json::Decode<WireErrorEnvelope>(body);
  if (envelope.ok() && envelope->Error.has_value()) {
    const WireError& e = *envelope->Error;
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
  // Contents are always written, as an array or null. System messages are gathered during that
  // pass, so systemInstruction follows contents in the body.
  if (Status st = writeContents(w, request.Messages, system); !st.ok()) return st.error();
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
  // generationConfig appears only when a positive max tokens or a temperature is given.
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
  if (Status st = writeFunctionDeclarations(w, request.Tools); !st.ok()) return st.error();
  // A calling mode without declarations means nothing to Gemini.
  if (!request.Tools.empty()) {
    // The calling mode is written only when function declarations were written as well.
    if (Status st = writeToolConfig(w, request.ToolChoice); !st.ok()) return st.error();
  }
  w.EndObject();
  if (!w.status().ok()) return Error::Wrap("gemini: marshal request", w.status().error());
  return body;
}

Result<llm::ChatResponse> Adapter::TransformResponse(std::string_view model, std::string_view body) const {
  Result<WireGenerateContentResponse> upstream = json::Decode<WireGenerateContentResponse>(body);
  if (!upstream.ok()) return Error::Wrap("gemini: unmarshal response", upstream.error());

  llm::ChatResponse out;
  out.Object = "chat.completion";
  out.Model = model.empty() ? "gemini" : std::string(model);
  for (const WireCandidate& c : upstream->Candidates) {
    // Indexes outside int32 are rejected rather than truncated by the cast below.
    if (c.Index < std::numeric_limits<int32_t>::min() || c.Index > std::numeric_limits<int32_t>::max()) {
      return Error::Wrap("gemini: unmarshal response", Error(fmt::format("candidate index {} out of range", c.Index)));
    }
    llm::Choice choice;
    choice.Index = static_cast<int32_t>(c.Index);
    choice.Message.Role = "assistant";
    choice.Message.Content = joinParts(c);
    Result<std::string> calls = toolCallsOf(c);
    if (!calls.ok()) return Error::Wrap("gemini: unmarshal response", calls.error());
    // Whether calls were made decides "tool_calls" over "stop" for this choice.
    const bool calledTools = !calls->empty();
    if (calledTools) choice.Message.ToolCalls = json::RawJSON(std::move(*calls));
    choice.FinishReason = finishReasonOf(c.FinishReason, calledTools);
    out.Choices.push_back(std::move(choice));
  }
  if (upstream->UsageMetadata.has_value()) out.Usage = usageFromMetadata(*upstream->UsageMetadata);
  return out;
}

std::string Adapter::UpstreamPath(std::string_view model, bool streaming, const RouteMeta& /*route*/) const {
  std::string path = "/v1beta/models/";
  // Escaped so the model stays one segment, e.g. "a/b" becomes "a%2Fb".
  path += EscapePathSegment(model.empty() ? std::string_view("gemini") : model);
  // alt=sse makes the stream arrive as server-sent events, the form GeminiStreamDecoder reads.
  path += streaming ? ":streamGenerateContent?alt=sse" : ":generateContent";
  return path;
}

std::shared_ptr<const providers::Adapter> NewAdapter() { return std::make_shared<const Adapter>(); }

}  // namespace gw::providers::gemini
