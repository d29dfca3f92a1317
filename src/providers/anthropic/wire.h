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
struct WireContentBlock {
  std::string Type;     // "type"
  std::string Text;     // "text"
  std::string ID;       // "id"
  std::string Name;     // "name"
  json::RawJSON Input;  // "input": the tool's arguments, an object
};

// A usage report. Streams send it in pieces whose counts are cumulative, so
// each member is kept only when sent and replaces the one before.
struct WireUsage {
  std::optional<int64_t> InputTokens;               // "input_tokens"
  std::optional<int64_t> OutputTokens;              // "output_tokens"
  std::optional<int64_t> CacheCreationInputTokens;  // "cache_creation_input_tokens"
  std::optional<int64_t> CacheReadInputTokens;      // "cache_read_input_tokens"
};

struct WireMessage {
  std::string ID;                             // "id"
  std::string Model;                          // "model"
  std::vector<WireContentBlock> Content;      // "content"
  std::string StopReason;                     // "stop_reason" (null reads as "")
  std::optional<anthropic::WireUsage> Usage;  // "usage"
};

struct WireError {
  std::string Type;     // "type"
  std::string Message;  // "message"
};

struct WireErrorEnvelope {
  std::optional<WireError> Error;  // "error"
};

// The delta of a content_block_delta or message_delta event.
struct EventDelta {
  std::string Type;         // "type"
  std::string Text;         // "text"
  std::string PartialJSON;  // "partial_json"
  std::string StopReason;   // "stop_reason"
};

// One stream event's data; which members are set depends on its type.
struct StreamEvent {
  std::string Type;                               // "type"
  int64_t Index = 0;                              // "index"
  std::optional<anthropic::WireMessage> Message;  // "message" (message_start)
  std::optional<WireContentBlock> ContentBlock;   // "content_block" (content_block_start)
  std::optional<EventDelta> Delta;                // "delta"
  std::optional<anthropic::WireUsage> Usage;      // "usage" (message_delta)
  std::optional<WireError> Error;                 // "error" (error)
};

Status ReadInto(json::Reader& r, WireContentBlock& v);
Status ReadInto(json::Reader& r, WireUsage& v);
Status ReadInto(json::Reader& r, WireMessage& v);
Status ReadInto(json::Reader& r, WireError& v);
Status ReadInto(json::Reader& r, WireErrorEnvelope& v);
Status ReadInto(json::Reader& r, EventDelta& v);
Status ReadInto(json::Reader& r, StreamEvent& v);

// Replaces the members of `into` that `update` carries.
void mergeUsage(WireUsage& into, const WireUsage& update);

// The canonical usage of a report: prompt tokens count every input token
// (uncached, written to the cache and read from it), each count clamped to
// what the canonical record holds.
llm::Usage canonicalUsage(const WireUsage& u);

// The canonical finish reason for a stop_reason; "" for none.
std::string mapStopReason(std::string_view reason);

}  // namespace gw::providers::anthropic
