// Fuzzes the policy text decoder and the store around it with arbitrary
// listener-metadata policy texts, compiled by the real PII engine factory.
// Beyond not crashing: a decoded text is valid JSON; a refusal carries the
// decoder's prefix and cause; after Apply the text is either the version in
// force or the remembered refusal, and the engine returned is the one in
// force; the same text again compiles nothing and changes nothing.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

#include "json/reader.h"
#include "log/logger.h"
#include "pipeline/pii.h"
#include "policy/store.h"

namespace {

using gw::policy::Active;
using gw::policy::DecodePII;
using gw::policy::PolicyVersion;

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz_policy_decode: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

class discardSink final : public gw::log::Sink {
 public:
  void Write(std::string_view) override {}
};

int compiles = 0;

gw::policy::Store& store() {
  // One store for the whole run, so inputs also meet the state earlier ones
  // left behind (a policy in force, a remembered refusal).
  static gw::policy::Store* s = new gw::policy::Store(gw::policy::NewStore(
      gw::log::Logger(std::make_shared<discardSink>(), gw::log::kDebug),
      [](const std::optional<gw::pipeline::PIIConfig>& cfg) {
        ++compiles;
        return gw::pipeline::NewPIIEngine(cfg);
      },
      nullptr));
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto decoded = DecodePII(text);
  if (decoded.ok()) {
    if (decoded->has_value() == text.empty()) fail("presence does not follow the text", text);
    if (!text.empty() && !gw::json::Valid(text)) fail("decoded text is not valid JSON", text);
  } else {
    if (text.empty()) fail("empty text refused");
    if (!decoded.error().message().starts_with("invalid PII policy JSON: ")) fail("prefix", decoded.error().message());
    if (!decoded.error().Unwrap().has_value()) fail("refusal without its cause", decoded.error().message());
  }

  const std::string version = PolicyVersion(text);
  if (version.size() != 64) fail("version length", version);
  const auto engine = store().Apply(text, (size & 1) != 0);
  const Active now = store().Current();
  if (engine != now.Engine) fail("returned engine is not the one in force");
  if (now.Version != version && now.Rejected != version) fail("text neither in force nor refused", text);
  if (now.Version == version && now.Rejected == version) fail("text both in force and refused", text);
  if (!decoded.ok() && now.Rejected != version) fail("undecodable text not refused", text);
  if (decoded.ok() && now.Version == version) {
    const bool wantEngine = decoded->has_value() && !(*decoded)->Detectors.empty();
    if ((engine != nullptr) != wantEngine) fail("engine presence", text);
  }

  const int before = compiles;
  if (store().Apply(text, (size & 1) == 0) != engine) fail("same text gave another engine", text);
  if (compiles != before) fail("same text compiled again", text);
  const Active again = store().Current();
  if (again.Engine != now.Engine || again.Version != now.Version || again.Rejected != now.Rejected) {
    fail("same text changed the store", text);
  }
  return 0;
}
