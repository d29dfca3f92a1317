#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "errors/error.h"
#include "json/raw.h"
#include "json/reader.h"
#include "llm/chat.h"

// Messages API wire records, as far as the gateway reads them. Members are
// matched like every body the gateway reads (exact, then without regard to
// case); members not named here (thinking blocks' signatures, service tier,
// server-tool counters) are ignored.

namespace gw::providers::anthropic {

// One block of a message's content: text, a tool use, or a kind the gateway
// does not translate (thinking, server-tool blocks), which is skipped.
struct contentBlock {
  std::string Type;     // "type"
  std::string Text;     // "text"
  std::string ID;       // "id"
  std::string Name;     // "name"
  json::RawJSON Input;  // "input": the tool's arguments, an object
};

// A usage report. Streams send it in pieces whose counts are cumulative, so
// each member is kept only when sent and replaces the one before.
struct usage {
  std::optional<int64_t> InputTokens;               // "input_tokens"
  std::optional<int64_t> OutputTokens;              // "output_tokens"
  std::optional<int64_t> CacheCreationInputTokens;  // "cache_creation_input_tokens"
  std::optional<int64_t> CacheReadInputTokens;      // "cache_read_input_tokens"
};

struct message {
  std::string ID;                         // "id"
  std::string Model;                      // "model"
  std::vector<contentBlock> Content;      // "content"
  std::string StopReason;                 // "stop_reason" (null reads as "")
  std::optional<anthropic::usage> Usage;  // "usage"
};

struct apiError {
  std::string Type;     // "type"
  std::string Message;  // "message"
};

struct errorEnvelope {
  std::optional<apiError> Error;  // "error"
};

// The delta of a content_block_delta or message_delta event.
struct eventDelta {
  std::string Type;         // "type"
  std::string Text;         // "text"
  std::string PartialJSON;  // "partial_json"
  std::string StopReason;   // "stop_reason"
};

// One stream event's data; which members are set depends on its type.
struct streamEvent {
  std::string Type;                           // "type"
  int64_t Index = 0;                          // "index"
  std::optional<anthropic::message> Message;  // "message" (message_start)
  std::optional<contentBlock> ContentBlock;   // "content_block" (content_block_start)
  std::optional<eventDelta> Delta;            // "delta"
  std::optional<anthropic::usage> Usage;      // "usage" (message_delta)
  std::optional<apiError> Error;              // "error" (error)
};

Status ReadInto(json::Reader& r, contentBlock& v);
Status ReadInto(json::Reader& r, usage& v);
Status ReadInto(json::Reader& r, message& v);
Status ReadInto(json::Reader& r, apiError& v);
Status ReadInto(json::Reader& r, errorEnvelope& v);
Status ReadInto(json::Reader& r, eventDelta& v);
Status ReadInto(json::Reader& r, streamEvent& v);

// Replaces the members of `into` that `update` carries.
void mergeUsage(usage& into, const usage& update);

// The canonical usage of a report: prompt tokens count every input token
// (uncached, written to the cache and read from it), each count clamped to
// what the canonical record holds.
llm::Usage canonicalUsage(const usage& u);

// The canonical finish reason for a stop_reason; "" for none.
std::string mapStopReason(std::string_view reason);

}  // namespace gw::providers::anthropic
