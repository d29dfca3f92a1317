#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "llm/frame_buffer.h"
#include "providers/provider.h"

namespace gw::providers::openai {

// openaiStreamDecoder re-frames an OpenAI chat-completions event stream.
// The upstream already speaks the canonical format, so each event is passed
// on trimmed and ended with "\n\n". Along the way it remembers the last
// usage report, and, when the gateway forced that report on, removes it: a
// chunk that also carries choices loses its "usage" member (its members are
// then re-written in ascending key order), and the usage-only chunk is
// dropped.
//
// Every event must be a JSON object (or null), optionally after "data: ",
// or exactly "data: [DONE]"; an object that came without "data: " is passed
// on as a data event. Events made only of comment lines (keep-alives) are
// skipped. Anything else (event-name lines, empty events) is reported as an
// error, together with the events decoded before it in the same call.
class openaiStreamDecoder final : public StreamDecoder {
 public:
  explicit openaiStreamDecoder(DecodeOptions options) : opts_(std::move(options)) {}

  DecodeResult Decode(std::string_view chunk) override;

  // Decodes the complete events still buffered; an unterminated last event
  // is dropped, never decoded.
  DecodeResult Flush() override;

  std::optional<llm::Usage> Usage() const override { return usage_; }

 private:
  DecodeResult drain();
  Status processFrame(std::string_view frame, std::string& out);

  DecodeOptions opts_;
  llm::FrameBuffer buf_;
  std::optional<llm::Usage> usage_;
};

// stripUsageField re-writes the chunk `payload` without its "usage" member,
// members in ascending key order, and appends it to `out` as one SSE event.
Status stripUsageField(std::string_view payload, std::string& out);

}  // namespace gw::providers::openai
