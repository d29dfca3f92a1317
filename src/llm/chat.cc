/*
 * Reads and writes the JSON of the chat types: requests, responses, streamed chunks and error
 * bodies. Each ReadInto maps member names to struct fields through json::StaticBinding. Custom
 * readers handle shapes that providers vary: created times with fractions or exponents, content
 * given as an array of parts, and request options of unexpected type. Each Write emits a fixed
 * member order and leaves out optional members that are unset or empty, so encoding what was
 * decoded drops members the structs do not model. The Read and WriteJSON wrappers call
 * json::Decode and json::Encode, and ToolChoiceLabel reduces tool_choice to a short label.
 */
#include "llm/chat.h"

#include <charconv>
#include <cmath>
#include <type_traits>

#include "json/text.h"

namespace gw::llm {
namespace {

// Providers write `created` as a number of seconds, some with a fraction
// (1700000000.5) or in exponent form; the whole seconds are kept. Only a
// value outside the 64-bit range, or not a number, fails.
Status readSeconds(json::Reader& r, int64_t& out) {
  // A null value leaves out unchanged.
  if (r.ConsumeNull()) return {};
  Result<json::Kind> kind = r.Type();
  if (!kind.ok()) return kind.error();
  // A non-number goes to ReadInt64 only so that it fails with the reader's usual type error.
  if (*kind != json::Kind::kNumber) return r.ReadInt64(out);  // the reader's own type error
  std::string token;
  // The token is taken as written so that its form decides which parse follows.
  if (Status st = r.ReadRaw(token); !st.ok()) return st;
  const std::string_view text = json::TrimSpace(token);
  const char* end = text.data() + text.size();
  // Plain integers parse as int64 directly. from_chars reports overflow through ec, and at != end
  // catches trailing bytes.
  if (text.find_first_of(".eE") == std::string_view::npos) {
    int64_t whole = 0;
    const auto [at, ec] = std::from_chars(text.data(), end, whole);
    if (ec != std::errc() || at != end) return Error("integer out of range");
    out = whole;
    return {};
  }
  double seconds = 0;
  // "1.7e9" parses to 1700000000.0. The negated comparison below also rejects NaN and infinities.
  const auto [at, ec] = std::from_chars(text.data(), end, seconds);
  // Doubles below 2^63 in magnitude convert exactly once truncated.
  if (ec != std::errc() || at != end || !(std::fabs(seconds) < 9223372036854775808.0)) {
    return Error("integer out of range");
  }
  // Truncation is toward zero: 1700000000.5 gives 1700000000, and -1.5 gives -1.
  out = static_cast<int64_t>(std::trunc(seconds));
  return {};
}

// One element of a content array: its text, when it has one.
struct ContentPart {
  std::string Text;
};

Status ReadInto(json::Reader& r, ContentPart& v) {
  return json::StaticBinding<ContentPart>([](auto& b) { b.Field("text", &ContentPart::Text); }).Read(r, v);
}

// A message's content: a string, null (left as it is), or an array of
// parts whose texts are joined with no separator; parts without text
// (images, audio) add nothing.
Status readContentText(json::Reader& r, std::string& out) {
  if (r.ConsumeNull()) return {};
  Result<json::Kind> kind = r.Type();
  if (!kind.ok()) return kind.error();
  // Every kind other than array goes to ReadString, so numbers and objects fail with the string
  // error.
  if (*kind != json::Kind::kArray) return r.ReadString(out);
  std::vector<ContentPart> parts;
  if (Status st = json::ReadInto(r, parts); !st.ok()) return st;
  // out is cleared only after the parts have read, so a failed read leaves it as it was.
  out.clear();
  // Parts ["a", an image, "b"] give "ab".
  for (const ContentPart& part : parts) out += part.Text;
  return {};
}

}  // namespace

Status ReadInto(json::Reader& r, ToolCallFunction& v) {
  return json::StaticBinding<ToolCallFunction>(
             [](auto& b) { b.Field("name", &ToolCallFunction::Name).Field("arguments", &ToolCallFunction::Arguments); })
      .Read(r, v);
}

Status ReadInto(json::Reader& r, ToolCall& v) {
  return json::StaticBinding<ToolCall>([](auto& b) {
           b.Field("id", &ToolCall::ID).Field("type", &ToolCall::Type).Field("function", &ToolCall::Function);
         })
      .Read(r, v);
}

Status ReadInto(json::Reader& r, Message& v) {
  return json::StaticBinding<Message>([](auto& b) {
           b.Field("role", &Message::Role)
               .Field("content", &Message::Content)
               .Field("name", &Message::Name)
               .Field("tool_calls", &Message::ToolCalls)
               .Field("tool_call_id", &Message::ToolCallID);
         })
      .Read(r, v);
}

Status ReadInto(json::Reader& r, StreamOptions& v) {
  return json::StaticBinding<StreamOptions>([](auto& b) { b.Field("include_usage", &StreamOptions::IncludeUsage); })
      .Read(r, v);
}

Status ReadInto(json::Reader& r, ToolFunction& v) {
  return json::StaticBinding<ToolFunction>([](auto& b) {
           b.Field("name", &ToolFunction::Name)
               .Field("description", &ToolFunction::Description)
               .Field("parameters", &ToolFunction::Parameters);
         })
      .Read(r, v);
}

Status ReadInto(json::Reader& r, Tool& v) {
  return json::StaticBinding<Tool>([](auto& b) { b.Field("type", &Tool::Type).Field("function", &Tool::Function); })
      .Read(r, v);
}

Status ReadInto(json::Reader& r, ResponseFormat& v) {
  return json::StaticBinding<ResponseFormat>(
             [](auto& b) { b.Field("type", &ResponseFormat::Type).Field("json_schema", &ResponseFormat::JSONSchema); })
      .Read(r, v);
}

namespace {

// Reads a request option leniently: the option's member is taken as it
// stands and kept only when it has the option's type. An option of another
// type is left unset rather than make the whole request unreadable: the
// canonical record never writes these members, and an OpenAI-bound body
// keeps its own bytes for the provider to judge.
template <typename F>
auto option(F RequestOptions::*field) {
  // The returned lambda serves as a Custom reader for one member of ChatRequest.
  return [field](json::Reader& in, ChatRequest& out) -> Status {
    json::RawJSON raw;
    // Reading the member whole as raw JSON consumes it even when its type is wrong, so reading
    // goes on with the next member.
    if (Status st = json::ReadInto(in, raw); !st.ok()) return st;
    if constexpr (std::is_same_v<F, json::RawJSON>) {
      out.Options.*field = std::move(raw);
    } else {
      Result<F> value = json::Decode<F>(raw.text);
      // On a type mismatch the option is reset to a value-initialised F, not kept from before.
      out.Options.*field = value.ok() ? std::move(*value) : F{};
    }
    return {};
  };
}

}  // namespace

Status ReadInto(json::Reader& r, ChatRequest& v) {
  return json::StaticBinding<ChatRequest>([](auto& b) {
           // Fields fail the whole request on a wrong type; the Custom options below are read
           // leniently.
           b.Field("model", &ChatRequest::Model)
               .Field("messages", &ChatRequest::Messages)
               .Field("max_tokens", &ChatRequest::MaxTokens)
               .Field("temperature", &ChatRequest::Temperature)
               .Field("stream", &ChatRequest::Stream)
               .Field("stream_options", &ChatRequest::StreamOptions)
               .Field("tools", &ChatRequest::Tools)
               .Field("tool_choice", &ChatRequest::ToolChoice)
               .Field("response_format", &ChatRequest::ResponseFormat)
               .Custom("max_completion_tokens", option(&RequestOptions::MaxCompletionTokens))
               .Custom("top_p", option(&RequestOptions::TopP))
               .Custom("stop", option(&RequestOptions::Stop))
               .Custom("n", option(&RequestOptions::N))
               .Custom("logprobs", option(&RequestOptions::Logprobs))
               .Custom("top_logprobs", option(&RequestOptions::TopLogprobs))
               .Custom("seed", option(&RequestOptions::Seed))
               .Custom("frequency_penalty", option(&RequestOptions::FrequencyPenalty))
               .Custom("presence_penalty", option(&RequestOptions::PresencePenalty))
               .Custom("logit_bias", option(&RequestOptions::LogitBias))
               .Custom("parallel_tool_calls", option(&RequestOptions::ParallelToolCalls));
         })
      .Read(r, v);
}

Status ReadInto(json::Reader& r, Usage& v) {
  return json::StaticBinding<Usage>([](auto& b) {
           b.Field("prompt_tokens", &Usage::PromptTokens)
               .Field("completion_tokens", &Usage::CompletionTokens)
               .Field("total_tokens", &Usage::TotalTokens);
         })
      .Read(r, v);
}

Status ReadInto(json::Reader& r, APIError& v) {
  return json::StaticBinding<APIError>([](auto& b) {
           b.Field("message", &APIError::Message).Field("type", &APIError::Type).Field("code", &APIError::Code);
         })
      .Read(r, v);
}

Status ReadInto(json::Reader& r, ErrorEnvelope& v) {
  return json::StaticBinding<ErrorEnvelope>([](auto& b) { b.Field("error", &ErrorEnvelope::Error); }).Read(r, v);
}

Status ReadInto(json::Reader& r, ResponseMessage& v) {
  return json::StaticBinding<ResponseMessage>([](auto& b) {
           // Content accepts a string, null, or an array of parts.
           b.Field("role", &ResponseMessage::Role)
               .Custom("content", [](json::Reader& in, ResponseMessage& m) { return readContentText(in, m.Content); })
               .Field("tool_calls", &ResponseMessage::ToolCalls);
         })
      .Read(r, v);
}

Status ReadInto(json::Reader& r, Choice& v) {
  return json::StaticBinding<Choice>([](auto& b) {
           b.Field("index", &Choice::Index)
               .Field("message", &Choice::Message)
               .Field("finish_reason", &Choice::FinishReason);
         })
      .Read(r, v);
}

Status ReadInto(json::Reader& r, ChatResponse& v) {
  return json::StaticBinding<ChatResponse>([](auto& b) {
           b.Field("id", &ChatResponse::ID)
               .Field("object", &ChatResponse::Object)
               .Custom("created", [](json::Reader& in, ChatResponse& out) { return readSeconds(in, out.Created); })
               .Field("model", &ChatResponse::Model)
               .Field("choices", &ChatResponse::Choices)
               .Field("usage", &ChatResponse::Usage)
               .Field("error", &ChatResponse::Error);
         })
      .Read(r, v);
}

Status ReadInto(json::Reader& r, ChunkDelta& v) {
  return json::StaticBinding<ChunkDelta>([](auto& b) {
           b.Field("role", &ChunkDelta::Role)
               .Field("content", &ChunkDelta::Content)
               .Field("tool_calls", &ChunkDelta::ToolCalls);
         })
      .Read(r, v);
}

Status ReadInto(json::Reader& r, ChunkChoice& v) {
  return json::StaticBinding<ChunkChoice>([](auto& b) {
           b.Field("index", &ChunkChoice::Index)
               .Field("delta", &ChunkChoice::Delta)
               .Field("finish_reason", &ChunkChoice::FinishReason);
         })
      .Read(r, v);
}

Status ReadInto(json::Reader& r, ChatCompletionChunk& v) {
  return json::StaticBinding<ChatCompletionChunk>([](auto& b) {
           b.Field("id", &ChatCompletionChunk::ID)
               .Field("object", &ChatCompletionChunk::Object)
               .Custom("created",
                       [](json::Reader& in, ChatCompletionChunk& out) { return readSeconds(in, out.Created); })
               .Field("model", &ChatCompletionChunk::Model)
               .Field("choices", &ChatCompletionChunk::Choices)
               .Field("usage", &ChatCompletionChunk::Usage);
         })
      .Read(r, v);
}

// arguments is written as a JSON string, not as an object.
void Write(json::Writer& w, const ToolCallFunction& v) {
  w.BeginObject();
  w.Key("name");
  w.String(v.Name);
  w.Key("arguments");
  w.String(v.Arguments);
  w.EndObject();
}

void Write(json::Writer& w, const ToolCall& v) {
  w.BeginObject();
  w.Key("id");
  w.String(v.ID);
  w.Key("type");
  w.String(v.Type);
  w.Key("function");
  Write(w, v.Function);
  w.EndObject();
}

void Write(json::Writer& w, const Message& v) {
  w.BeginObject();
  w.Key("role");
  w.String(v.Role);
  w.Key("content");
  // content is always written, as "" when empty; the optional members below are left out when
  // empty.
  w.String(v.Content);
  if (!v.Name.empty()) {
    w.Key("name");
    w.String(v.Name);
  }
  if (!v.ToolCalls.empty()) {
    w.Key("tool_calls");
    w.BeginArray();
    for (const ToolCall& call : v.ToolCalls) Write(w, call);
    w.EndArray();
  }
  if (!v.ToolCallID.empty()) {
    w.Key("tool_call_id");
    w.String(v.ToolCallID);
  }
  w.EndObject();
}

void Write(json::Writer& w, const StreamOptions& v) {
  w.BeginObject();
  w.Key("include_usage");
  w.Bool(v.IncludeUsage);
  w.EndObject();
}

void Write(json::Writer& w, const ToolFunction& v) {
  w.BeginObject();
  w.Key("name");
  w.String(v.Name);
  if (!v.Description.empty()) {
    w.Key("description");
    w.String(v.Description);
  }
  // Parameters is written through Generic and only when non-empty.
  if (!v.Parameters.empty()) {
    w.Key("parameters");
    w.Generic(v.Parameters);
  }
  w.EndObject();
}

void Write(json::Writer& w, const Tool& v) {
  w.BeginObject();
  w.Key("type");
  w.String(v.Type);
  w.Key("function");
  Write(w, v.Function);
  w.EndObject();
}

void Write(json::Writer& w, const ResponseFormat& v) {
  w.BeginObject();
  w.Key("type");
  w.String(v.Type);
  if (!v.JSONSchema.empty()) {
    w.Key("json_schema");
    w.Generic(v.JSONSchema);
  }
  w.EndObject();
}

void Write(json::Writer& w, const ChatRequest& v) {
  w.BeginObject();
  w.Key("model");
  w.String(v.Model);
  w.Key("messages");
  json::Write(w, v.Messages);
  // 0 means unset, so an explicit max_tokens of 0 is not written.
  if (v.MaxTokens != 0) {
    w.Key("max_tokens");
    w.Int(v.MaxTokens);
  }
  // Optional, so an explicit temperature of 0 is still written.
  if (v.Temperature) {
    w.Key("temperature");
    w.Double(*v.Temperature);
  }
  // Written only when true; false and absent look the same downstream.
  if (v.Stream) {
    w.Key("stream");
    w.Bool(true);
  }
  if (v.StreamOptions) {
    w.Key("stream_options");
    Write(w, *v.StreamOptions);
  }
  if (!v.Tools.empty()) {
    w.Key("tools");
    json::Write(w, v.Tools);
  }
  if (!v.ToolChoice.empty()) {
    w.Key("tool_choice");
    // The raw tool_choice text is copied unchanged.
    w.Raw(v.ToolChoice.text);
  }
  if (v.ResponseFormat) {
    w.Key("response_format");
    Write(w, *v.ResponseFormat);
  }
  w.EndObject();
}

void Write(json::Writer& w, const Usage& v) {
  w.BeginObject();
  w.Key("prompt_tokens");
  w.Int(v.PromptTokens);
  w.Key("completion_tokens");
  w.Int(v.CompletionTokens);
  w.Key("total_tokens");
  w.Int(v.TotalTokens);
  w.EndObject();
}

void Write(json::Writer& w, const APIError& v) {
  w.BeginObject();
  w.Key("message");
  w.String(v.Message);
  w.Key("type");
  w.String(v.Type);
  if (!v.Code.empty()) {
    w.Key("code");
    w.String(v.Code);
  }
  w.EndObject();
}

void Write(json::Writer& w, const ErrorEnvelope& v) {
  w.BeginObject();
  w.Key("error");
  json::Write(w, v.Error);
  w.EndObject();
}

void Write(json::Writer& w, const ResponseMessage& v) {
  w.BeginObject();
  w.Key("role");
  w.String(v.Role);
  w.Key("content");
  w.String(v.Content);
  if (!v.ToolCalls.empty()) {
    w.Key("tool_calls");
    // tool_calls is written from its raw text, unchanged.
    w.Raw(v.ToolCalls.text);
  }
  w.EndObject();
}

void Write(json::Writer& w, const Choice& v) {
  w.BeginObject();
  w.Key("index");
  w.Int(v.Index);
  w.Key("message");
  Write(w, v.Message);
  w.Key("finish_reason");
  // finish_reason is always written as a string here, even when empty.
  w.String(v.FinishReason);
  w.EndObject();
}

void Write(json::Writer& w, const ChatResponse& v) {
  w.BeginObject();
  w.Key("id");
  w.String(v.ID);
  w.Key("object");
  w.String(v.Object);
  w.Key("created");
  w.Int(v.Created);
  w.Key("model");
  w.String(v.Model);
  w.Key("choices");
  json::Write(w, v.Choices);
  if (v.Usage) {
    w.Key("usage");
    Write(w, *v.Usage);
  }
  if (v.Error) {
    w.Key("error");
    Write(w, *v.Error);
  }
  w.EndObject();
}

void Write(json::Writer& w, const ChunkDelta& v) {
  w.BeginObject();
  if (!v.Role.empty()) {
    w.Key("role");
    w.String(v.Role);
  }
  if (!v.Content.empty()) {
    w.Key("content");
    w.String(v.Content);
  }
  if (!v.ToolCalls.empty()) {
    w.Key("tool_calls");
    w.Raw(v.ToolCalls.text);
  }
  w.EndObject();
}

void Write(json::Writer& w, const ChunkChoice& v) {
  w.BeginObject();
  w.Key("index");
  w.Int(v.Index);
  w.Key("delta");
  Write(w, v.Delta);
  // Unlike Choice, a chunk's finish_reason is left out when unset.
  if (v.FinishReason) {
    w.Key("finish_reason");
    w.String(*v.FinishReason);
  }
  w.EndObject();
}

void Write(json::Writer& w, const ChatCompletionChunk& v) {
  w.BeginObject();
  w.Key("id");
  w.String(v.ID);
  w.Key("object");
  w.String(v.Object);
  w.Key("created");
  w.Int(v.Created);
  w.Key("model");
  w.String(v.Model);
  w.Key("choices");
  json::Write(w, v.Choices);
  if (v.Usage) {
    w.Key("usage");
    Write(w, *v.Usage);
  }
  w.EndObject();
}

// Each reader decodes one whole body and returns the first decode error.
Result<ChatRequest> ReadChatRequest(std::string_view body) { return json::Decode<ChatRequest>(body); }
Result<ChatResponse> ReadChatResponse(std::string_view body) { return json::Decode<ChatResponse>(body); }
Result<ChatCompletionChunk> ReadChatCompletionChunk(std::string_view body) {
  return json::Decode<ChatCompletionChunk>(body);
}
Result<APIError> ReadAPIError(std::string_view body) { return json::Decode<APIError>(body); }
Result<ErrorEnvelope> ReadErrorEnvelope(std::string_view body) { return json::Decode<ErrorEnvelope>(body); }

// Each writer returns a Result, so a failure while encoding reaches the caller.
Result<std::string> WriteJSON(const ChatRequest& v) { return json::Encode(v); }
Result<std::string> WriteJSON(const ChatResponse& v) { return json::Encode(v); }
Result<std::string> WriteJSON(const ChatCompletionChunk& v) { return json::Encode(v); }
Result<std::string> WriteJSON(const APIError& v) { return json::Encode(v); }
Result<std::string> WriteJSON(const ErrorEnvelope& v) { return json::Encode(v); }

namespace {

// The part of a tool choice object the label needs.
struct NamedFunction {
  std::string Name;
};
struct ToolChoiceObject {
  NamedFunction Function;
};

Status ReadInto(json::Reader& r, NamedFunction& v) {
  return json::StaticBinding<NamedFunction>([](auto& b) { b.Field("name", &NamedFunction::Name); }).Read(r, v);
}
Status ReadInto(json::Reader& r, ToolChoiceObject& v) {
  return json::StaticBinding<ToolChoiceObject>([](auto& b) { b.Field("function", &ToolChoiceObject::Function); })
      .Read(r, v);
}

}  // namespace

std::string ToolChoiceLabel(const ChatRequest& req) {
  // Surrounding whitespace is ignored before the first character picks the form.
  const std::string_view text = json::TrimSpace(req.ToolChoice.text);
  if (text.empty() || text == "null") return "";
  if (text.front() == '"') {
    Result<std::string> s = json::Decode<std::string>(text);
    if (!s.ok()) return "";
    // Only the three known string choices are returned; any other string gives "".
    if (*s == "auto" || *s == "none" || *s == "required") return *s;
    return "";
  }
  if (text.front() == '{') {
    Result<ToolChoiceObject> obj = json::Decode<ToolChoiceObject>(text);
    if (!obj.ok()) return "";
    // The object form gives the named function, which is empty when the object has no name.
    return obj->Function.Name;
  }
  // Numbers, arrays and booleans give no label.
  return "";
}

}  // namespace gw::llm
