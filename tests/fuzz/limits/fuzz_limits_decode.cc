// Fuzzes the limits text decoder and the limits store with arbitrary texts
// from the control plane, and the request-facts reader with arbitrary
// bodies. Beyond not crashing: a refusal carries the component prefix; a
// decoded text holds only values the limiter can use (no negative limit or
// price, an allowance of at least one token); every rule is selected for a
// caller made of its own Match (it or a more specific one); a store keeps
// the text as its version or its refusal, and the same text again changes
// nothing; the facts never count more text than the body holds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "limits/config.h"
#include "limits/estimate.h"
#include "limits/store.h"
#include "log/logger.h"

namespace {

using namespace gw::limits;

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz_limits_decode: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

class discardSink final : public gw::log::Sink {
 public:
  void Write(std::string_view) override {}
};

int named(const Match& m) { return (m.Partition ? 1 : 0) + (m.Namespace ? 1 : 0) + (m.Service ? 1 : 0); }

void checkConfig(const Config& cfg) {
  for (const Rule& r : cfg.Rules()) {
    if (r.RequestsPerMinute < 0 || r.TokensPerMinute < 0 || r.TokensPerDay < 0 || !(r.SpendPerDay >= 0)) {
      fail("negative limit decoded");
    }
    if (r.DefaultMaxTokens < 1) fail("allowance below one token decoded");
    gw::identity::TenantContext who{r.Match.Partition.value_or("\x01"), r.Match.Namespace.value_or("\x01"),
                                    r.Match.Service.value_or("\x01"), "", false};
    const Rule* picked = cfg.Select(who);
    if (picked == nullptr) fail("a rule is not selected for its own match");
    if (named(picked->Match) < named(r.Match)) fail("a less specific rule was selected");
    if (Config::BudgetKey(*picked, who).empty()) fail("empty budget key");
  }
  for (const auto& [model, price] : cfg.Prices()) {
    if (!(price.InputPerMillion >= 0) || !(price.OutputPerMillion >= 0)) fail("negative price decoded", model);
    const Price reserve = cfg.ReservationPrice("auto");
    if (reserve.InputPerMillion < price.InputPerMillion || reserve.OutputPerMillion < price.OutputPerMillion) {
      fail("the highest price is below a listed one", model);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  gw::Result<std::shared_ptr<const Config>> cfg = DecodeLimits(text);
  if (!cfg.ok()) {
    if (!cfg.error().message().starts_with("limits: ")) fail("error without prefix", cfg.error().message());
  } else if (*cfg) {
    checkConfig(**cfg);
  } else if (!text.empty()) {
    fail("a non-empty text decoded to no limits");
  }

  static const gw::log::Logger logger(std::make_shared<discardSink>(), gw::log::kError);
  Store store = NewStore(logger);
  std::shared_ptr<const Config> first = store.Apply(text);
  const Active after = store.Current();
  const std::string version = LimitsVersion(text);
  if (after.Version != version && after.Rejected != version) fail("text is neither in force nor refused");
  if (cfg.ok() != (after.Version == version)) fail("store and decoder disagree");
  if (store.Apply(text) != first || store.Current().Version != after.Version) fail("same text changed the store");

  gw::Result<RequestFacts> facts = ReadRequestFacts(text);
  if (facts.ok()) {
    // Escapes only shrink text, but invalid UTF-8 reads as U+FFFD (three
    // bytes for one).
    if (facts->PromptBytes < 0 || facts->PromptBytes > static_cast<int64_t>(3 * size)) {
      fail("facts count more text than the body holds");
    }
    if (PromptTokensOf(facts->PromptBytes) * 4 < facts->PromptBytes) fail("prompt tokens round down");
  } else if (!facts.error().message().starts_with("limits: ")) {
    fail("facts error without prefix", facts.error().message());
  }
  return 0;
}
