/*
 * Keeps one decoded limits configuration in force and replaces it only when the forwarded text
 * changes. Every Store handle shares one State. Apply locks its mutex and first compares the text
 * byte for byte with the last activated and the last refused text. It then compares the text's
 * SHA-256 version with theirs, and only otherwise decodes through activate. A decode failure
 * records the refused text and version and keeps the previous Config. A success replaces limits,
 * version and text together and clears the refusal. Current reads the same three fields under the
 * same lock.
 */
#include "limits/store.h"

#include <openssl/evp.h>

#include <chrono>
#include <mutex>

namespace gw::limits {

namespace {

// A Metrics whose every hook does nothing, so State can call its metrics without testing for null.
class nullMetrics final : public Metrics {
 public:
  void Decided(std::string_view, std::string_view, std::string_view) const override {}
  void StoreFailed(std::string_view, std::string_view) const override {}
  void EstimatedCharge(std::string_view, int64_t) const override {}
  void Reloaded(std::string_view) const override {}
  void Activated(std::string_view, std::chrono::nanoseconds) const override {}
};

}  // namespace

const std::shared_ptr<const Metrics>& NullMetrics() {
  // Allocated once and never freed, so the returned reference stays valid even during static
  // destruction.
  static const auto* metrics = new std::shared_ptr<const Metrics>(std::make_shared<nullMetrics>());
  return *metrics;
}

std::string LimitsVersion(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // EVP_Digest sets size to the digest length, 32 for SHA-256. On failure the result is empty, and
  // apply then skips the version check and decodes.
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1) return std::string();
  static constexpr char kHex[] = "0123456789abcdef";
  // Each digest byte becomes two lower-case hex digits, high nibble first: the byte 0xa7 gives
  // "a7".
  std::string out(static_cast<size_t>(size) * 2, '0');
  for (unsigned int i = 0; i < size; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0f];
  }
  return out;
}

struct Store::State {
  // A null metrics pointer becomes NullMetrics, so metrics is never null afterwards.
  State(log::Logger l, std::shared_ptr<const Metrics> m)
      : logger(std::move(l)), metrics(m ? std::move(m) : NullMetrics()) {}

  std::shared_ptr<const Config> apply(std::string_view text);
  std::shared_ptr<const Config> activate(std::string_view text, std::string next);

  const log::Logger logger;
  // Guards every mutable field below; apply and Current both take it.
  mutable std::mutex mu;
  const std::shared_ptr<const Metrics> metrics;
  // Texts are kept beside their versions so the common call, the same text
  // again, needs no digest.
  std::string text;
  // Empty until the first successful activation. apply tests it before comparing texts, so an
  // empty text before any activation still goes through activate.
  std::string version;
  std::string rejectedText;
  // Version of the most recently refused text only; the next successful activation clears it.
  std::string rejected;
  std::shared_ptr<const Config> limits;
};

std::shared_ptr<const Config> Store::State::apply(std::string_view in) {
  std::lock_guard lock(mu);
  if (!version.empty() && in == text) return limits;
  if (!rejected.empty() && in == rejectedText) return limits;
  std::string next = LimitsVersion(in);
  // A digest equal to the one in force or the one refused counts as already seen, even when the
  // bytes differ.
  if (!next.empty() && (next == version || next == rejected)) return limits;
  return activate(in, std::move(next));
}

// Decodes and installs a new text; called with mu held.
std::shared_ptr<const Config> Store::State::activate(std::string_view in, std::string next) {
  const auto start = std::chrono::steady_clock::now();
  Result<std::shared_ptr<const Config>> cfg = DecodeLimits(in);
  if (!cfg.ok()) {
    rejected = std::move(next);
    rejectedText.assign(in);
    metrics->Reloaded("failure");
    logger.Error("failed to decode the limits Ostrel forwarded; keeping the limits already in force",
                 {{"error", cfg.error()}});
    return limits;
  }
  // limits, version and text change together so that Current never reports a mix of old and new.
  limits = std::move(*cfg);
  version = std::move(next);
  text.assign(in);
  rejected.clear();
  rejectedText.clear();
  metrics->Reloaded("success");
  metrics->Activated(version, std::chrono::steady_clock::now() - start);
  if (limits) {
    logger.Info("limits applied",
                {{"rules", limits->Rules().size()}, {"prices", limits->Prices().size()}, {"version", version}});
  } else {
    logger.Info("limits cleared");
  }
  return limits;
}

std::shared_ptr<const Config> Store::Apply(std::string_view text) const {
  // A default-constructed handle has no state: it keeps nothing and returns null.
  if (!state_) return nullptr;
  return state_->apply(text);
}

Active Store::Current() const {
  if (!state_) return Active{};
  std::lock_guard lock(state_->mu);
  return Active{state_->limits, state_->version, state_->rejected};
}

Store NewStore(log::Logger logger, std::shared_ptr<const Metrics> metrics) {
  // Every log line from this store carries component "limits".
  return Store(std::make_shared<Store::State>(logger.With({{"component", "limits"}}), std::move(metrics)));
}

}  // namespace gw::limits
