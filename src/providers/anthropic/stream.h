#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "json/writer.h"
#include "llm/stream.h"
#include "providers/anthropic/wire.h"
#include "providers/common.h"
#include "providers/provider.h"

namespace gw::providers::anthropic {

// AnthropicStreamDecoder turns a Messages event stream into canonical
// chat-completion chunks, all sharing the message's id:
//   message_start        -> a chunk with the assistant role and empty content
//   text block / delta   -> a chunk with its text (empty text: none)
//   tool_use block start -> a chunk with the tool call's index (counting
//                           tool_use blocks from 0), id, type and name
//   input_json_delta     -> a chunk with that call's next argument fragment
//   message_delta        -> a chunk with an empty delta and the mapped
//                           finish reason, when it carries a stop reason
//   message_stop         -> the usage chunk (choices empty) when the client
//                           asked for usage, then "data: [DONE]"
//   error                -> the canonical error event; what follows is
//                           ignored
// Pings, block stops and events of unknown type yield nothing. Events are
// told apart by the "type" of their data, so an "event:" line is not needed.
//
// Usage counts are cumulative: each report replaces the members it carries,
// and Usage() is their canonical sum. Flush ends the stream with one
// "data: [DONE]" when none was sent; a stream from which not one event could
// be read ends with the canonical error event first (see StreamEventCount).
class AnthropicStreamDecoder final : public StreamDecoder {
 public:
  explicit AnthropicStreamDecoder(DecodeOptions options) : opts_(std::move(options)) {}

  DecodeResult Decode(std::string_view chunk) override;
  DecodeResult Flush() override;
  std::optional<llm::Usage> Usage() const override;

 private:
  Status processFrame(const llm::SSEEvent& event, std::string& out);
  Status handle(const StreamEvent& e, std::string& out);
  Status blockStart(const StreamEvent& e, std::string& out);
  Status blockDelta(const StreamEvent& e, std::string& out);
  // Appends one chunk whose delta object's members `delta` writes and,
  // when not empty, whose finish reason is `finish`.
  Status chunk(const std::function<void(json::Writer&)>& delta, std::string_view finish, std::string& out);
  // Opens a canonical chunk and writes the members every chunk of the
  // stream shares: id, object and model.
  void beginChunk(json::Writer& w);
  Status usageChunk(std::string& out);

  DecodeOptions opts_;
  llm::SSEReader buf_;
  StreamEventCount events_;
  std::optional<WireUsage> usage_;
  std::string id_;
  std::string model_;
  // Canonical tool-call index of each tool_use block, by block index.
  std::map<int64_t, int64_t> tools_;
  bool doneSent_ = false;
  bool failed_ = false;
};

}  // namespace gw::providers::anthropic
