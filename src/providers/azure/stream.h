#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "providers/openai/stream.h"
#include "providers/provider.h"

namespace gw::providers::azure {

// AzureStreamDecoder decodes an Azure OpenAI event stream: the OpenAI
// decoder's work (re-framing, usage, the forced report hidden), and one
// repair. Azure's content filter sends annotation chunks whose choices
// carry content_filter_results (and, when the filter stops the answer, the
// "content_filter" finish reason) but no "delta"; a client library reading
// every choice's delta fails on them. Such a choice gets an empty delta;
// every member Azure sent stays, the annotations included. Every chunk is
// read for it: a shortcut on the chunk's text misses spellings a reader
// still takes (escaped names, a choice without an index).
class AzureStreamDecoder final : public StreamDecoder {
 public:
  explicit AzureStreamDecoder(DecodeOptions options) : inner_(std::move(options)) {}

  DecodeResult Decode(std::string_view chunk) override;
  DecodeResult Flush() override;
  std::optional<llm::Usage> Usage() const override { return inner_.Usage(); }

 private:
  openai::OpenAIStreamDecoder inner_;
};

// Gives every choice without a "delta" in the canonical events of `events`
// (each "data: <one line>" and a blank line) an empty one. Events that need
// no change, and events that do not read, stay as they are.
std::string AddMissingDeltas(std::string events);

}  // namespace gw::providers::azure
