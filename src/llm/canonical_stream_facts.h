#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "llm/stream.h"

// Response facts: a small summary of a canonical answer (its id, finish
// reason, error type and tool calls) that ends up on the provider-call
// span. Both the whole-body and the streaming form work under fixed byte
// bounds, so a huge or hostile answer grows neither a span attribute nor
// the gateway's memory without limit.

namespace gw::llm {

struct CanonicalFacts {
  std::string ID;            // the response's id
  std::string FinishReason;  // finish reason of the choice with index 0
  std::string ErrorType;     // type of the response's error object
  int ToolCallCount = 0;     // tool calls of choice 0
  // A JSON array summarising those calls (objects with "id", "name",
  // "arguments"), at most 4096 bytes; empty when content capture is off,
  // there are no calls, or none fit.
  std::string ToolCalls;
  bool HasToolCalls = false;        // choice 0 carries tool calls
  bool ToolCallsTruncated = false;  // something was left out for a bound

  // True when nothing is known.
  bool empty() const {
    return ID.empty() && FinishReason.empty() && ErrorType.empty() && ToolCallCount == 0 && ToolCalls.empty() &&
           !HasToolCalls && !ToolCallsTruncated;
  }
  friend bool operator==(const CanonicalFacts&, const CanonicalFacts&) = default;
};

// Bounds of the facts.
inline constexpr size_t kFactsBufferLimit = kSSEBufferLimit;  // unconsumed stream bytes
inline constexpr size_t kFactsTextLimit = 128;                // id, finish reason, error type of a stream
inline constexpr size_t kToolCallBudget = 4096;               // tool-call text and summary size
inline constexpr int kMaxToolCallIndex = 127;                 // stream tool-call indexes 0..127
inline constexpr size_t kMaxSummarisedCalls = 128;

// The facts of a whole response body. Bodies that cannot hold any fact
// (none of "id", "finish_reason", "tool_calls", "error" as quoted member
// names occurs) are not parsed; bodies that do not read give empty facts.
CanonicalFacts CanonicalFactsFrom(std::string_view body, bool captureContent);

// One element of a tool-call summary: each member is one JSON value text
// (raw JSON, a JSON string, or null).
struct SpanToolCall {
  std::string ID;
  std::string Name;
  std::string Arguments;
};

// The summary array of `calls` within kToolCallBudget bytes, and whether
// anything was left out. Elements that do not fit are skipped, so a later,
// smaller one can still be taken; at most kMaxSummarisedCalls are looked at.
std::pair<std::string, bool> boundedToolCalls(const std::vector<SpanToolCall>& calls);

// A raw JSON value for a summary member: null (and clipped) when longer
// than kToolCallBudget; otherwise the value when it is non-empty valid
// JSON, else null.
std::pair<std::string, bool> boundedRaw(std::string_view raw);

// CanonicalStreamFacts builds the facts of a canonical SSE stream
// incrementally, from what the client receives, chunk by chunk. It keeps at
// most kFactsBufferLimit bytes of unfinished events, 3 x kFactsTextLimit
// bytes of texts and kToolCallBudget bytes of tool-call text however long
// the stream. It never fails: input that does not parse is skipped. One
// instance per stream, used by one thread.
class CanonicalStreamFacts {
 public:
  // Whether tool-call arguments are accumulated and the summary rendered.
  void SetCaptureContent(bool capture) { captureContent_ = capture; }

  // Feeds the next piece of the stream, cut anywhere.
  void Add(std::string_view chunk);

  // The facts so far. May be called at any time; changes nothing.
  CanonicalFacts Facts() const;

  // Bytes of unfinished events held (never more than kFactsBufferLimit
  // once Add returns).
  size_t BufferedBytes() const { return buffer_.pending(); }

 private:
  struct StreamToolCall {
    std::string ID;
    std::string Name;
    std::string Arguments;
    bool IDClipped = false;
    bool NameClipped = false;
    bool ArgumentsClipped = false;
  };

  void consumeFrame(const SSEEvent& event);
  // Appends as much of `value` to `current` as the shared tool-call budget
  // allows; returns true when `value` was cut.
  bool appendText(std::string& current, std::string_view value);

  // Unconsumed stream bytes. Add never lets them pass kFactsBufferLimit, and
  // an unfinished event that reaches it is dropped.
  SSEReader buffer_{kFactsBufferLimit - 1};
  std::string id_;
  std::string finish_;
  std::string err_;
  std::map<int, StreamToolCall> calls_;  // by tool-call index, 0..kMaxToolCallIndex
  size_t bytes_ = 0;
  bool truncated_ = false;
  bool captureContent_ = false;
};

}  // namespace gw::llm
