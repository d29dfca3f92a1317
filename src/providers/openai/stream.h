#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "llm/stream.h"
#include "providers/common.h"
#include "providers/provider.h"

namespace gw::providers::openai {

// OpenAIStreamDecoder re-frames an OpenAI chat-completions event stream.
// The upstream already speaks the canonical format, so each event is passed
// on trimmed and ended with "\n\n". Along the way it remembers the last
// usage report, and, when the gateway forced that report on, removes it: a
// chunk that also carries choices loses its "usage" member (its members are
// then re-written in ascending key order), and the usage-only chunk is
// dropped.
//
// Events are read as any event-stream client reads them (see SSEReader);
// each one's data must be a JSON object (or null), or "[DONE]". An object
// sent bare, without "data:", is read as the data it stands for. Each
// event goes on as one "data: " line. An event whose data does not read is
// reported as an error, together with the events decoded before it in the
// same call. A stream from which not one event could be read ends with the
// canonical error event (see StreamEventCount).
class OpenAIStreamDecoder final : public StreamDecoder {
 public:
  explicit OpenAIStreamDecoder(DecodeOptions options) : opts_(std::move(options)) {}

  DecodeResult Decode(std::string_view chunk) override;

  // Decodes the complete events still buffered; an unterminated last event
  // is dropped, never decoded. Ends a stream that had no readable event with
  // the canonical error event and "data: [DONE]", and ErrNoStreamEvent.
  DecodeResult Flush() override;

  std::optional<llm::Usage> Usage() const override { return usage_; }

 private:
  DecodeResult drain();
  Status processFrame(const llm::SSEEvent& event, std::string& out);

  DecodeOptions opts_;
  llm::SSEReader buf_;
  StreamEventCount events_;
  std::optional<llm::Usage> usage_;
};

// stripUsageField re-writes the chunk `payload` without its "usage" member,
// members in ascending key order, and appends it to `out` as one SSE event.
Status stripUsageField(std::string_view payload, std::string& out);

}  // namespace gw::providers::openai
