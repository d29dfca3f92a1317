// Fuzzes the single read of a request body on the downstream hop: any bytes
// as a body. The read that classifies and notes the texts classifies
// exactly as the plain read does, and whenever its notes say they are
// complete, the walk of the text takes the body and the scan from the notes
// writes, finds and blocks exactly what the walk does.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "json/notes.h"
#include "llm/chat.h"
#include "pipeline/classify.h"
#include "pipeline/pii.h"
#include "pipeline/textscan.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view body) {
  std::fprintf(stderr, "fuzz_one_read: %s: %.*s\n", what, static_cast<int>(body.size()), body.data());
  std::abort();
}

// The built-in detectors with a mix of actions, so one run sees redaction,
// masking and blocking.
const gw::pipeline::PIIEngine& engine() {
  static const std::shared_ptr<const gw::pipeline::PIIEngine> built = [] {
    gw::pipeline::PIIConfig config;
    config.Scope = "request";
    config.Detectors = {{"ssn", "", "block"}, {"credit_card", "", "mask"}, {"api_key", "", ""}, {"email", "", ""}};
    auto engine = gw::pipeline::NewPIIEngine(config);
    if (!engine.ok() || *engine == nullptr) fail("engine", "");
    return *engine;
  }();
  return *built;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  gw::json::TextNotes notes;
  auto noted = gw::pipeline::classifyRequest(body, notes);
  auto plain = gw::pipeline::classifyRequest(body);
  if (noted.ok() != plain.ok()) fail("the reads classify differently", body);
  if (!noted.ok() && noted.error().message() != plain.error().message()) fail("the reads fail differently", body);
  if (noted.ok() && noted->Model != plain->Model) fail("the reads name different models", body);
  if (!notes.Complete) return 0;

  auto walked = gw::pipeline::scanRequestTexts(body, engine());
  if (!walked.ok()) fail("complete notes, but the walk refuses the body", body);
  gw::pipeline::TextScan scanned = gw::pipeline::scanNotedRequestTexts(body, notes, engine());
  if (scanned.Out != walked->Out) fail("the scans write differently", body);
  if (scanned.Detected != walked->Detected) fail("the scans find differently", body);
  if (scanned.Blocked != walked->Blocked) fail("the scans block differently", body);
  return 0;
}
