/*
 * Keeps the PII policy in force for the gateway. Store::Apply passes each incoming text to
 * State::apply, which holds one mutex and compares the text with the one in force and the one last
 * refused, then compares digests, and runs activate only for a new text. Activation decodes the
 * JSON, converts it with toConfig, compiles it through the injected Compile function and, on
 * success, replaces engine, version and text together before calling Install and the metrics. A
 * text that fails to decode or compile is remembered with its digest as refused, and the engine
 * already in force stays.
 */
#include "policy/store.h"

#include <openssl/evp.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "json/reader.h"

namespace gw::policy {

namespace {

// Passed as the kind to both metric calls, on success and on failure.
constexpr std::string_view kKind = "listener_metadata";
constexpr std::string_view kSuccess = "success";
constexpr std::string_view kFailure = "failure";

// Used when NewStore is given no metrics, so State can call Metrics without a null check.
class NopStoreMetrics final : public StoreMetrics {
 public:
  void ConfigReloaded(std::string_view, std::string_view) const override {}
  void PolicyActivated(std::string_view, std::string_view, std::chrono::nanoseconds) const override {}
};

const std::shared_ptr<const StoreMetrics>& nopMetrics() {
  // Allocated once and never deleted, so the shared pointer stays valid for a store that is still
  // used during static destruction.
  static const auto* metrics = new std::shared_ptr<const StoreMetrics>(std::make_shared<NopStoreMetrics>());
  return *metrics;
}

class GatewayStoreMetrics final : public StoreMetrics {
 public:
  explicit GatewayStoreMetrics(telemetry::Metrics metrics) : metrics_(std::move(metrics)) {}

  void ConfigReloaded(std::string_view kind, std::string_view outcome) const override {
    metrics_.ConfigReloaded(telemetry::Context(), kind, outcome);
  }
  void PolicyActivated(std::string_view kind, std::string_view version,
                       std::chrono::nanoseconds elapsed) const override {
    metrics_.PolicyActivated(telemetry::Context(), kind, version, elapsed);
  }

 private:
  telemetry::Metrics metrics_;
};

// The policy text as the control plane writes it. Values are copied into
// the engine configuration unchecked; the compile step validates them.
struct MaskDoc {
  std::string Char;
  int32_t KeepLast = 0;
};

struct DetectorDoc {
  std::string Name;
  std::string Regex;
  std::string Action;
};

struct PolicyDoc {
  std::string Scope;
  std::string DefaultAction;
  int32_t StreamHoldbackBytes = 0;
  std::optional<MaskDoc> Mask;
  std::vector<DetectorDoc> Detectors;
};

// Each binding maps a JSON member to the field it fills. The three overloads nest: PolicyDoc reads
// its Mask and Detectors through the other two.
Status ReadInto(json::Reader& r, MaskDoc& v) {
  return json::StaticBinding<MaskDoc>(
             [](auto& b) { b.Field("Char", &MaskDoc::Char).Field("KeepLast", &MaskDoc::KeepLast); })
      .Read(r, v);
}

Status ReadInto(json::Reader& r, DetectorDoc& v) {
  return json::StaticBinding<DetectorDoc>([](auto& b) {
           b.Field("Name", &DetectorDoc::Name)
               .Field("Regex", &DetectorDoc::Regex)
               .Field("Action", &DetectorDoc::Action);
         })
      .Read(r, v);
}

Status ReadInto(json::Reader& r, PolicyDoc& v) {
  return json::StaticBinding<PolicyDoc>([](auto& b) {
           b.Field("Scope", &PolicyDoc::Scope)
               .Field("DefaultAction", &PolicyDoc::DefaultAction)
               .Field("StreamHoldbackBytes", &PolicyDoc::StreamHoldbackBytes)
               .Field("Mask", &PolicyDoc::Mask)
               .Field("Detectors", &PolicyDoc::Detectors);
         })
      .Read(r, v);
}

// Takes the document as an rvalue so its strings are moved into the configuration rather than
// copied. Mask is set only when the document has one.
pipeline::PIIConfig toConfig(PolicyDoc&& doc) {
  pipeline::PIIConfig cfg;
  cfg.Scope = std::move(doc.Scope);
  cfg.DefaultAction = std::move(doc.DefaultAction);
  cfg.StreamHoldbackBytes = doc.StreamHoldbackBytes;
  if (doc.Mask) cfg.Mask = pipeline::PIIMask{std::move(doc.Mask->Char), doc.Mask->KeepLast};
  cfg.Detectors.reserve(doc.Detectors.size());
  for (DetectorDoc& d : doc.Detectors) {
    cfg.Detectors.push_back(pipeline::PIIDetector{std::move(d.Name), std::move(d.Regex), std::move(d.Action)});
  }
  return cfg;
}

}  // namespace

std::shared_ptr<const StoreMetrics> StoreMetricsOf(telemetry::Metrics metrics) {
  return std::make_shared<GatewayStoreMetrics>(std::move(metrics));
}

std::string PolicyVersion(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    // Only an exhausted or broken crypto library gets here; an empty
    // version would never match a real one, so the text is simply treated
    // as new every time.
    return std::string();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  // Two hex digits per digest byte, high nibble first: a byte 0xa7 becomes "a7", so a 32-byte
  // SHA-256 digest gives 64 characters.
  std::string out(static_cast<size_t>(size) * 2, '0');
  for (unsigned int i = 0; i < size; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0f];
  }
  return out;
}

Result<std::optional<pipeline::PIIConfig>> DecodePII(std::string_view text) {
  // An empty text is no policy rather than a JSON error. This is how a policy is cleared.
  if (text.empty()) return std::optional<pipeline::PIIConfig>();
  Result<PolicyDoc> doc = json::Decode<PolicyDoc>(text);
  if (!doc.ok()) return Error::Wrap("invalid PII policy JSON", doc.error());
  return std::optional<pipeline::PIIConfig>(toConfig(std::move(*doc)));
}

struct Store::State {
  State(log::Logger l, CompilePIIFunc c, InstallPIIFunc i, std::shared_ptr<const StoreMetrics> m)
      : Logger(std::move(l)), Compile(std::move(c)), Install(std::move(i)), Metrics(std::move(m)) {}

  std::shared_ptr<const pipeline::PIIEngine> apply(std::string_view policy, bool flag);
  std::shared_ptr<const pipeline::PIIEngine> activate(std::string_view policy, std::string next);

  const log::Logger Logger;
  const CompilePIIFunc Compile;
  const InstallPIIFunc Install;
  const std::shared_ptr<const StoreMetrics> Metrics;

  mutable std::mutex Mu;
  // The text in force and the last refused text are kept beside their
  // versions so that the common call, the same text again, is a byte
  // comparison and needs no digest.
  std::string Text;
  std::string Version;
  std::string RejectedText;
  std::string Rejected;
  std::shared_ptr<const pipeline::PIIEngine> PII;
  // Read only to detect a change, so each flip is logged once.
  bool BodyModelRouting = false;
};

std::shared_ptr<const pipeline::PIIEngine> Store::State::apply(std::string_view policy, bool flag) {
  std::lock_guard lock(Mu);
  // The flag is recorded before any policy check, so it is updated even when the text has not
  // changed.
  if (flag != BodyModelRouting) {
    BodyModelRouting = flag;
    Logger.Info("body-model routing flag changed", {{"enabled", flag}});
  }
  // The Version guard matters before the first activation. Text starts empty, so without it a
  // first empty text would match and would never be activated, installed or counted.
  if (!Version.empty() && policy == Text) return PII;
  // The same guard for the refusal memo: an empty Rejected means nothing was refused, so an empty
  // RejectedText must not match.
  if (!Rejected.empty() && policy == RejectedText) return PII;
  std::string next = PolicyVersion(policy);
  // An empty digest never matches here, so a text whose digest failed always goes on to
  // activation.
  if (!next.empty() && (next == Version || next == Rejected)) return PII;
  return activate(policy, std::move(next));
}

// Decodes, compiles and installs a new text; called with Mu held.
std::shared_ptr<const pipeline::PIIEngine> Store::State::activate(std::string_view policy, std::string next) {
  // Taken before decoding, so the reported duration covers decode, compile and install.
  const auto start = std::chrono::steady_clock::now();
  // Captures `next` by reference and moves it into Rejected. The engine in force is returned
  // unchanged, so callers keep the last good policy.
  auto reject = [&](std::string_view msg, const Error& err) {
    Rejected = std::move(next);
    RejectedText.assign(policy);
    Metrics->ConfigReloaded(kKind, kFailure);
    Logger.Error(msg, {{"error", err}});
    return PII;
  };

  Result<std::optional<pipeline::PIIConfig>> cfg = DecodePII(policy);
  if (!cfg.ok()) {
    return reject("failed to decode the PII policy Ostrel forwarded; keeping the policy already in force", cfg.error());
  }
  Result<std::shared_ptr<const pipeline::PIIEngine>> engine = Compile(*cfg);
  if (!engine.ok()) {
    return reject("failed to apply the PII policy Ostrel forwarded; keeping the policy already in force",
                  engine.error());
  }

  PII = std::move(*engine);
  Version = std::move(next);
  Text.assign(policy);
  // Clearing the refusal memo means a text refused before this activation is tried again if it
  // comes back.
  Rejected.clear();
  RejectedText.clear();
  // Install runs with Mu still held and after the state is updated, so a concurrent Apply or
  // Current waits until the new engine has been handed over.
  if (Install) Install(PII);

  Metrics->ConfigReloaded(kKind, kSuccess);
  Metrics->PolicyActivated(kKind, Version, std::chrono::steady_clock::now() - start);
  if (cfg->has_value()) {
    Logger.Info("PII policy applied", {{"detectors", (*cfg)->Detectors.size()}, {"scope", (*cfg)->Scope}});
  } else {
    Logger.Info("PII policy cleared");
  }
  return PII;
}

std::shared_ptr<const pipeline::PIIEngine> Store::Apply(std::string_view text, bool bodyModelRouting) const {
  if (!state_) return nullptr;
  return state_->apply(text, bodyModelRouting);
}

Active Store::Current() const {
  if (!state_) return Active{};
  // The three members are copied under the lock that activate holds, so they always come from the
  // same activation.
  std::lock_guard lock(state_->Mu);
  return Active{state_->PII, state_->Version, state_->Rejected};
}

Store NewStore(log::Logger logger, CompilePIIFunc compile, InstallPIIFunc install,
               std::shared_ptr<const StoreMetrics> metrics) {
  // The component tag is bound once here. A null metrics pointer is replaced by the shared no-op
  // instance.
  return Store(std::make_shared<Store::State>(logger.With({{"component", "policy"}}), std::move(compile),
                                              std::move(install), metrics ? std::move(metrics) : nopMetrics()));
}

}  // namespace gw::policy
