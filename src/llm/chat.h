#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "json/list.h"
#include "json/raw.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"

// The canonical chat format: the OpenAI chat-completions shape the gateway
// speaks to clients and inside its pipeline. Fields are declared in the
// order their members are written; each comment says when a member is left
// out ("if empty": the empty text, 0, false, an absent optional, an empty
// list, an empty generic object or empty raw JSON).

namespace gw::llm {

// The function a tool call invokes: its name and its arguments, a JSON
// text the model wrote (kept as text, never parsed here).
struct ToolCallFunction {
  std::string Name;       // "name", always
  std::string Arguments;  // "arguments", always

  friend bool operator==(const ToolCallFunction&, const ToolCallFunction&) = default;
};

// One tool call an assistant message made.
struct ToolCall {
  std::string ID;             // "id", always
  std::string Type;           // "type", always
  ToolCallFunction Function;  // "function", always

  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

// One chat message. Content is plain text; a request whose content is an
// array of parts does not read as a ChatRequest. An assistant message may
// carry the tool calls it made (its content then often null, read as
// empty); a "tool" message answers the call named by ToolCallID.
struct Message {
  std::string Role;                 // "role", always
  std::string Content;              // "content", always
  std::string Name;                 // "name", if empty
  std::vector<ToolCall> ToolCalls;  // "tool_calls", if empty
  std::string ToolCallID;           // "tool_call_id", if empty

  friend bool operator==(const Message&, const Message&) = default;
};

struct StreamOptions {
  bool IncludeUsage = false;  // "include_usage", always (also when false)

  friend bool operator==(const StreamOptions&, const StreamOptions&) = default;
};

struct ToolFunction {
  std::string Name;         // "name", always
  std::string Description;  // "description", if empty
  json::Object Parameters;  // "parameters", if empty

  friend bool operator==(const ToolFunction&, const ToolFunction&) = default;
};

struct Tool {
  std::string Type;       // "type", always
  ToolFunction Function;  // "function", always

  friend bool operator==(const Tool&, const Tool&) = default;
};

struct ResponseFormat {
  std::string Type;         // "type", always
  json::Object JSONSchema;  // "json_schema", if empty

  friend bool operator==(const ResponseFormat&, const ResponseFormat&) = default;
};

// Sampling and shape options of a request that the canonical record reads
// but never writes: the canonical writer writes the members of ChatRequest
// itself, and an OpenAI-bound body keeps its own bytes. They are what a
// translation to another provider's format needs (or must refuse).
struct RequestOptions {
  int32_t MaxCompletionTokens = 0;         // "max_completion_tokens"; 0 when absent
  std::optional<double> TopP;              // "top_p"
  json::RawJSON Stop;                      // "stop": a string or an array of strings
  std::optional<int32_t> N;                // "n"
  bool Logprobs = false;                   // "logprobs"
  std::optional<int32_t> TopLogprobs;      // "top_logprobs"
  std::optional<int64_t> Seed;             // "seed"
  std::optional<double> FrequencyPenalty;  // "frequency_penalty"
  std::optional<double> PresencePenalty;   // "presence_penalty"
  json::RawJSON LogitBias;                 // "logit_bias"
  std::optional<bool> ParallelToolCalls;   // "parallel_tool_calls"

  friend bool operator==(const RequestOptions&, const RequestOptions&) = default;
};

// The request body a client sends.
struct ChatRequest {
  std::string Model;                                  // "model", always
  json::List<Message> Messages;                       // "messages", always (null when absent)
  int32_t MaxTokens = 0;                              // "max_tokens", if empty
  std::optional<double> Temperature;                  // "temperature", if absent (0 is written)
  bool Stream = false;                                // "stream", if empty
  std::optional<llm::StreamOptions> StreamOptions;    // "stream_options", if empty
  std::vector<Tool> Tools;                            // "tools", if empty
  json::RawJSON ToolChoice;                           // "tool_choice", if empty
  std::optional<llm::ResponseFormat> ResponseFormat;  // "response_format", if empty
  RequestOptions Options;                             // read from the body's own members; never written

  friend bool operator==(const ChatRequest&, const ChatRequest&) = default;
};

// Canonical token usage. Where a Usage is optional, its absence means the
// provider reported none, which differs from a usage of zeros.
struct Usage {
  int32_t PromptTokens = 0;      // "prompt_tokens", always
  int32_t CompletionTokens = 0;  // "completion_tokens", always
  int32_t TotalTokens = 0;       // "total_tokens", always

  friend bool operator==(const Usage&, const Usage&) = default;
};

struct APIError {
  std::string Message;  // "message", always
  std::string Type;     // "type", always
  std::string Code;     // "code", if empty; a numeric code does not read

  friend bool operator==(const APIError&, const APIError&) = default;
};

// The body of every error the gateway gives a client: {"error":{...}}. The
// member is always written (null when absent).
struct ErrorEnvelope {
  std::optional<APIError> Error;  // "error", always

  friend bool operator==(const ErrorEnvelope&, const ErrorEnvelope&) = default;
};

struct ResponseMessage {
  std::string Role;         // "role", always
  std::string Content;      // "content", always
  json::RawJSON ToolCalls;  // "tool_calls", if empty; carried through unparsed (null stays null)

  friend bool operator==(const ResponseMessage&, const ResponseMessage&) = default;
};

struct Choice {
  int32_t Index = 0;         // "index", always
  ResponseMessage Message;   // "message", always
  std::string FinishReason;  // "finish_reason", always ("" when empty, never null)

  friend bool operator==(const Choice&, const Choice&) = default;
};

// A whole response returned to a client.
struct ChatResponse {
  std::string ID;                   // "id", always
  std::string Object;               // "object", always
  int64_t Created = 0;              // "created", always
  std::string Model;                // "model", always
  json::List<Choice> Choices;       // "choices", always (null when absent)
  std::optional<llm::Usage> Usage;  // "usage", if empty
  std::optional<APIError> Error;    // "error", if empty

  friend bool operator==(const ChatResponse&, const ChatResponse&) = default;
};

struct ChunkDelta {
  std::string Role;         // "role", if empty
  std::string Content;      // "content", if empty
  json::RawJSON ToolCalls;  // "tool_calls", if empty; carried through unparsed

  friend bool operator==(const ChunkDelta&, const ChunkDelta&) = default;
};

struct ChunkChoice {
  int32_t Index = 0;                        // "index", always
  ChunkDelta Delta;                         // "delta", always
  std::optional<std::string> FinishReason;  // "finish_reason", if absent (present "" is written)

  friend bool operator==(const ChunkChoice&, const ChunkChoice&) = default;
};

// The data of one streamed event.
struct ChatCompletionChunk {
  std::string ID;                   // "id", always
  std::string Object;               // "object", always
  int64_t Created = 0;              // "created", always
  std::string Model;                // "model", always
  json::List<ChunkChoice> Choices;  // "choices", always (null when absent)
  std::optional<llm::Usage> Usage;  // "usage", if empty

  friend bool operator==(const ChatCompletionChunk&, const ChatCompletionChunk&) = default;
};

// The object type of chunks the gateway builds itself.
inline constexpr std::string_view kChunkObject = "chat.completion.chunk";

// The placeholder model a route or a request names when the gateway is to
// keep the other side's model: a backend configured with it does not
// rewrite the request's model.
inline constexpr std::string_view kAutoModel = "auto";

// Readers of whole bodies. A body reads when it is a JSON object (or null,
// which reads as an empty record) whose members fit the record; on failure
// the error says why and no partial record is returned.
Result<ChatRequest> ReadChatRequest(std::string_view body);
Result<ChatResponse> ReadChatResponse(std::string_view body);
Result<ChatCompletionChunk> ReadChatCompletionChunk(std::string_view body);
Result<APIError> ReadAPIError(std::string_view body);
Result<ErrorEnvelope> ReadErrorEnvelope(std::string_view body);

// Writers: compact JSON in declaration order with the omission rules. They
// fail only for values JSON cannot hold (a non-finite temperature, raw JSON
// that is not valid).
Result<std::string> WriteJSON(const ChatRequest& v);
Result<std::string> WriteJSON(const ChatResponse& v);
Result<std::string> WriteJSON(const ChatCompletionChunk& v);
Result<std::string> WriteJSON(const APIError& v);
Result<std::string> WriteJSON(const ErrorEnvelope& v);

// Binding hooks, so these records can be fields of other records (for
// example a provider's wire records) and go through json::Decode,
// json::Append and json::Encode.
Status ReadInto(json::Reader& r, ToolCallFunction& v);
Status ReadInto(json::Reader& r, ToolCall& v);
Status ReadInto(json::Reader& r, Message& v);
Status ReadInto(json::Reader& r, StreamOptions& v);
Status ReadInto(json::Reader& r, ToolFunction& v);
Status ReadInto(json::Reader& r, Tool& v);
Status ReadInto(json::Reader& r, ResponseFormat& v);
Status ReadInto(json::Reader& r, ChatRequest& v);
Status ReadInto(json::Reader& r, Usage& v);
Status ReadInto(json::Reader& r, APIError& v);
Status ReadInto(json::Reader& r, ErrorEnvelope& v);
Status ReadInto(json::Reader& r, ResponseMessage& v);
Status ReadInto(json::Reader& r, Choice& v);
Status ReadInto(json::Reader& r, ChatResponse& v);
Status ReadInto(json::Reader& r, ChunkDelta& v);
Status ReadInto(json::Reader& r, ChunkChoice& v);
Status ReadInto(json::Reader& r, ChatCompletionChunk& v);

void Write(json::Writer& w, const ToolCallFunction& v);
void Write(json::Writer& w, const ToolCall& v);
void Write(json::Writer& w, const Message& v);
void Write(json::Writer& w, const StreamOptions& v);
void Write(json::Writer& w, const ToolFunction& v);
void Write(json::Writer& w, const Tool& v);
void Write(json::Writer& w, const ResponseFormat& v);
void Write(json::Writer& w, const ChatRequest& v);
void Write(json::Writer& w, const Usage& v);
void Write(json::Writer& w, const APIError& v);
void Write(json::Writer& w, const ErrorEnvelope& v);
void Write(json::Writer& w, const ResponseMessage& v);
void Write(json::Writer& w, const Choice& v);
void Write(json::Writer& w, const ChatResponse& v);
void Write(json::Writer& w, const ChunkDelta& v);
void Write(json::Writer& w, const ChunkChoice& v);
void Write(json::Writer& w, const ChatCompletionChunk& v);

// A short label for the request's tool choice, for span attributes: "auto",
// "none" or "required" for those JSON strings, the function name for an
// object naming a function, and "" for anything else. The request is not
// changed.
std::string ToolChoiceLabel(const ChatRequest& req);

}  // namespace gw::llm
