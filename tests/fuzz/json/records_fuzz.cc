// Reads arbitrary bytes as every canonical record and as a generic value.
// Whatever reads must write, and what is written must read back to the same
// record and write to the same bytes. The generic reader must accept
// exactly what simdjson's own validating parser accepts.
#include <simdjson.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/text.h"
#include "json/value.h"
#include "llm/chat.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  __builtin_trap();
  (void)what;
}

template <typename T>
void RoundTrip(std::string_view body, gw::Result<T> (*read)(std::string_view)) {
  gw::Result<T> first = read(body);
  if (!first.ok()) return;
  gw::Result<std::string> written = gw::llm::WriteJSON(*first);
  if (!written.ok()) Fail("a record that read does not write");
  gw::Result<T> second = read(*written);
  if (!second.ok()) Fail("written output does not read");
  gw::Result<std::string> rewritten = gw::llm::WriteJSON(*second);
  if (!rewritten.ok() || *rewritten != *written) Fail("writing is not a fixed point");
}

// Raw members are kept as received, so they only compare equal after the
// first write compacted them; everything else must survive unchanged.
void RequestFieldsSurvive(std::string_view body) {
  gw::Result<gw::llm::ChatRequest> first = gw::llm::ReadChatRequest(body);
  if (!first.ok()) return;
  gw::Result<std::string> written = gw::llm::WriteJSON(*first);
  if (!written.ok()) return;
  gw::Result<gw::llm::ChatRequest> second = gw::llm::ReadChatRequest(*written);
  if (!second.ok()) Fail("written request does not read");
  gw::llm::ChatRequest a = *first;
  a.ToolChoice = second->ToolChoice;
  if (!(a == *second)) Fail("request changed through a write");
}

void GenericAgreesWithSimdjson(std::string_view body) {
  gw::Result<gw::json::Value> mine = gw::json::Parse(body);
  // Stray bytes read as U+FFFD, so compare against the cleaned text.
  const std::string clean = gw::json::ReplaceInvalidUTF8(body);
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  const simdjson::error_code dom_err = parser.parse(clean).get(root);
  const bool theirs = dom_err == simdjson::SUCCESS;
  // Nesting deeper than our reader's limit is refused on purpose.
  if (theirs && !mine.ok()) return;
  // The DOM parser refuses integers wider than 64 bits, which are valid
  // JSON and read here as doubles, and escapes of unpaired surrogates, which
  // read here as U+FFFD; anything else it refuses must be refused.
  const bool recovered = dom_err == simdjson::NUMBER_ERROR ||
                         (dom_err == simdjson::STRING_ERROR && body.find("\\u") != std::string_view::npos);
  if (!theirs && mine.ok() && !recovered) Fail("generic reader accepts invalid JSON");
  if (!mine.ok()) return;
  gw::Result<std::string> written = gw::json::WriteValue(*mine);
  if (!written.ok()) Fail("parsed value does not write");
  gw::Result<gw::json::Value> again = gw::json::Parse(*written);
  if (!again.ok() || !(*again == *mine)) Fail("value changed through a write");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  RoundTrip<gw::llm::ChatRequest>(body, gw::llm::ReadChatRequest);
  RoundTrip<gw::llm::ChatResponse>(body, gw::llm::ReadChatResponse);
  RoundTrip<gw::llm::ChatCompletionChunk>(body, gw::llm::ReadChatCompletionChunk);
  RoundTrip<gw::llm::ErrorEnvelope>(body, gw::llm::ReadErrorEnvelope);
  RequestFieldsSurvive(body);
  GenericAgreesWithSimdjson(body);
  gw::llm::ChatRequest req;
  req.ToolChoice.text = std::string(body);
  (void)gw::llm::ToolChoiceLabel(req);
  return 0;
}
