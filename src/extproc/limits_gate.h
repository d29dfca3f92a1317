#pragma once

// One exchange's side of the token budgets and rate limits. The downstream
// hop reserves the request's estimate once the caller is known and the body
// was scanned, refuses what does not fit, stamps the reservation on the
// request and puts the x-ratelimit-* headers on the answer. The upstream hop
// picks the reservation up and settles it with the exchange's usage: what
// the provider reported, nothing for an error answer, or an estimate when
// the answer began but no usage came. Both hops share one limiter, which
// keeps each reservation until it is settled exactly once.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extproc/headers.h"
#include "identity/resolver.h"
#include "limits/limiter.h"
#include "limits/store.h"
#include "llm/stream.h"
#include "metering/meter.h"

namespace gw::extproc {

// Why a request was refused, as gateway.refusals counts it.
inline constexpr std::string_view kRateLimitedReason = "rate_limited";
inline constexpr std::string_view kLimitsUnavailableReason = "limits_unavailable";

// The gate of one stream. Driven by the stream's one thread, like the
// dispatcher that owns it; without a limiter (limits off in this process)
// or without limits in force every operation does nothing, and the
// exchange's answers are exactly what they would be without it.
class LimitsGate {
 public:
  LimitsGate() = default;
  // `limiter` outlives the gate (the shared dependencies hold it).
  LimitsGate(limits::Store store, limits::Limiter* limiter);

  // ---- Downstream hop ----

  // The caller was admitted: brings the listener's limits text into force
  // (the store decodes only a text it has not seen) and remembers who asks.
  void OnCaller(std::string_view limitsText, const identity::TenantContext& who);

  // A client's copy of the reservation header is removed with the other
  // headers a client may not set; nothing is added when it sent none.
  static void StripClientReservation(const Headers& headers, pb::HeaderMutation& mutation);

  // The last check before the request leaves: reserves the estimate of
  // `body` (the body the provider will read). A refusal is the whole
  // answer: 429 (or 503 when the store failed under a "deny" rule) with
  // retry-after, the x-ratelimit-* headers and the error envelope; its
  // reason is RefusalReason(). Nothing when the request may go on.
  std::optional<pb::ProcessingResponse> OnRequestBody(std::string_view body);
  std::string_view RefusalReason() const { return refusalReason_; }

  // Sets the reservation header on the admitted request (overwriting
  // whatever is there); nothing without a reservation.
  void StampRequest(pb::HeaderMutation& mutation) const;

  // The answer's headers: under a rule, the admission's x-ratelimit-*
  // headers replace any the provider sent. `answer` is left untouched
  // otherwise.
  void OnResponseHeaders(pb::ProcessingResponse& answer) const;

  // The final answer's head. When a failed provider attempt gave the
  // reservation back and nothing settled it since, the proxy retried: the
  // retry's upstream hop finds no reservation (the proxy keeps the
  // first attempt's header removals), so this hop settles it from the
  // answer the client gets. A success is charged (the usage it carries,
  // else an estimate); anything else stays released.
  void OnAnswerHead(std::optional<int> status, bool eventStream);
  // A piece of the final answer as the client receives it; read only for
  // a retried request that succeeded.
  void OnAnswerBody(std::string_view bytes);

  // ---- Upstream hop ----

  // Picks up the reservation the downstream hop stamped.
  void OnUpstreamRequest(const Headers& headers);

  // Whether this hop still holds a reservation to settle.
  bool Holds() const { return limiter_ != nullptr && !upstreamID_.empty(); }

  // Canonical events sent to the client: their generated text makes the
  // estimate should no usage come.
  void OnStreamedEvents(std::string_view events);
  // A whole canonical answer that reported no usage.
  void OnAnswer(std::string_view body);

  // The provider answered with an error: its tokens are given back. Should
  // the proxy retry and succeed, the downstream hop charges the request.
  void OnErrorAnswer();

  // Settles the reservation with the exchange's usage: reported usage is
  // charged; without usage, an answer the provider began (`answered`) is
  // charged the prompt estimate plus the text streamed so far, which is
  // returned so the exchange meters it as estimated; an exchange the
  // provider never answered gives its tokens back. `servedModel` prices the
  // settlement.
  std::optional<metering::Usage> OnSettle(const std::optional<metering::Usage>& usage, bool answered,
                                          std::string_view servedModel);

  // ---- Both ----

  // The stream ended. Downstream: `answered` says the whole answer went
  // through this hop; a retried request that succeeded is charged, then
  // the reservation is closed (limits::Limiter::Close).
  void OnStreamEnd(bool answered);

 private:
  limits::Store store_;
  limits::Limiter* limiter_ = nullptr;
  // Downstream.
  std::shared_ptr<const limits::Config> config_;
  identity::TenantContext who_;
  limits::Decision decision_;
  bool reserved_ = false;  // a rule applied and the limiter decided
  std::string_view refusalReason_;
  // Downstream, a retried request that succeeded: what its answer shows.
  bool succeeded_ = false;   // the final answer is a 2xx
  int64_t answerBytes_ = 0;  // its bytes, whatever was read of them
  bool chargeRetry_ = false;
  bool retryEventStream_ = false;
  std::string retryBody_;  // a whole answer, up to kRetryBodyLimit
  int64_t retryBodyBytes_ = 0;
  std::optional<metering::Usage> retryUsage_;
  std::string retryModel_;
  // Upstream.
  std::string upstreamID_;
  int64_t streamedTextBytes_ = 0;
  std::unique_ptr<llm::SSEReader> events_;

  void readEvents(std::string_view events, bool withUsage);
  void settleRetry(const std::string& id);
};

// The refusal envelope: {"error":{"message":M,"type":T,"code":C}}, the code
// left out when empty.
std::string limitsErrorEnvelope(std::string_view message, std::string_view type, std::string_view code);

}  // namespace gw::extproc
