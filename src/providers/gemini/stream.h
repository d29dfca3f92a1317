#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "llm/stream.h"
#include "providers/common.h"
#include "providers/gemini/wire.h"
#include "providers/provider.h"

namespace gw::providers::gemini {

// GeminiStreamDecoder turns a Gemini streamGenerateContent event stream
// (alt=sse) into canonical chat-completion chunks: one chunk per upstream
// event, carrying the first candidate's text, its function calls as
// tool-call deltas (each call whole, numbered across the stream) and its
// mapped finish reason ("tool_calls" once a call was made), all
// chunks of the stream sharing one "chatcmpl-gemini-<16 hex digits>" id.
// The stream ends with exactly one "data: [DONE]": the upstream's own
// marker is passed on the first time only, and Flush adds one when none was
// sent.
//
// Events are read as any event-stream client reads them (see SSEReader);
// an object sent bare, without "data:", is read as the data it stands for.
// A stream from which not one event could be read ends with the canonical
// error event (see StreamEventCount) before "data: [DONE]".
//
// Usage reports replace each other; the last one is Usage(). When the
// gateway forced the report on, chunks carry no usage and an event holding
// nothing but usage yields no chunk.
class GeminiStreamDecoder final : public StreamDecoder {
 public:
  explicit GeminiStreamDecoder(DecodeOptions options) : opts_(std::move(options)) {}

  DecodeResult Decode(std::string_view chunk) override;

  // Decodes the complete events still buffered, drops an unterminated last
  // event and ends the stream with "data: [DONE]" unless one was already
  // sent. When a buffered event fails, the error is returned and the stream
  // is not ended, unless no event at all could be read: then it ends with
  // the canonical error event and ErrNoStreamEvent.
  DecodeResult Flush() override;

  std::optional<llm::Usage> Usage() const override { return usage_; }

 private:
  DecodeResult drain();
  Status processFrame(const llm::SSEEvent& event, std::string& out);
  Status appendToolCallDeltas(const WireCandidate& c, std::string& out);

  DecodeOptions opts_;
  llm::SSEReader buf_;
  StreamEventCount events_;
  std::optional<llm::Usage> usage_;
  std::string id_;
  bool doneSent_ = false;
  int64_t nextCall_ = 0;
  bool calledTools_ = false;
};

// A chunk id for a new stream: "chatcmpl-gemini-" and 16 lower-case hex
// digits of a non-negative 63-bit value from a process-wide generator,
// randomly seeded at start and safe for concurrent use.
std::string newStreamID();

}  // namespace gw::providers::gemini
