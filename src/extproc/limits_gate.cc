/*
 * Runs the limits side of one exchange in two gate instances that meet only through the shared
 * limiter and the reservation header. Downstream, OnCaller must come before OnRequestBody, whose
 * Decision in decision_ then feeds StampRequest, OnResponseHeaders and the retry path
 * (OnAnswerHead, OnAnswerBody, OnStreamEnd). Upstream, OnUpstreamRequest reads the stamped ID into
 * upstreamID_, and the event and answer hooks add up generated text bytes. OnErrorAnswer or
 * OnSettle then empties upstreamID_, so the reservation is given back or charged only once through
 * that gate. OnStreamEnd closes the downstream reservation after any retry charge.
 */
#include "extproc/limits_gate.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "json/escape.h"
#include "limits/estimate.h"
#include "llm/chat.h"
#include "llm/usage.h"

namespace gw::extproc {
namespace {

// Every header a limits answer may carry, so that under a rule none of the
// provider's survives beside the gateway's own.
constexpr std::array<std::string_view, 6> kRateHeaders = {
    limits::kLimitRequestsHeader,   limits::kLimitTokensHeader,   limits::kRemainingRequestsHeader,
    limits::kRemainingTokensHeader, limits::kResetRequestsHeader, limits::kResetTokensHeader,
};

// Linear scan by exact name; a decision with no headers returns false for every name.
bool carries(const std::vector<limits::Header>& headers, std::string_view name) {
  for (const limits::Header& h : headers) {
    if (h.Name == name) return true;
  }
  return false;
}

// The facts a reservation needs. A body the pipeline accepted but whose
// allowances do not read as numbers is estimated by its whole size and the
// rule's default allowance: more than it can cost, never less.
limits::RequestFacts factsOf(std::string_view body) {
  // When the body cannot be read, only the size is filled in and every other field keeps its
  // default.
  Result<limits::RequestFacts> facts = limits::ReadRequestFacts(body);
  if (facts) return *std::move(facts);
  limits::RequestFacts whole;
  whole.PromptBytes = static_cast<int64_t>(body.size());
  return whole;
}

// A retried whole answer is read up to this size; beyond it the request
// is charged its whole size as text, more than it can cost, never less.
constexpr size_t kRetryBodyLimit = 4 << 20;

}  // namespace

// Builds the JSON by hand; json::AppendString writes each value as a JSON string, so a message
// holding quotes still yields one envelope.
std::string limitsErrorEnvelope(std::string_view message, std::string_view type, std::string_view code) {
  std::string out = "{\"error\":{\"message\":";
  json::AppendString(out, message);
  out += ",\"type\":";
  json::AppendString(out, type);
  if (!code.empty()) {
    out += ",\"code\":";
    json::AppendString(out, code);
  }
  out += "}}";
  return out;
}

LimitsGate::LimitsGate(limits::Store store, limits::Limiter* limiter) : store_(std::move(store)), limiter_(limiter) {}

void LimitsGate::OnCaller(std::string_view limitsText, const identity::TenantContext& who) {
  // Without a limiter or store, config_ stays empty, and every later downstream call sees that and
  // does nothing.
  if (limiter_ == nullptr || !store_) return;
  config_ = store_.Apply(limitsText);
  // who_ is kept only when Apply returns a config; an empty result leaves the gate inert for this
  // exchange.
  if (config_) who_ = who;
}

void LimitsGate::StripClientReservation(const Headers& headers, pb::HeaderMutation& mutation) {
  // Removing only when present keeps the mutation empty for clients that sent none.
  if (headers.find(kLimitsReservationHeader) == headers.end()) return;
  mutation.add_remove_headers(std::string(kLimitsReservationHeader));
}

std::optional<pb::ProcessingResponse> LimitsGate::OnRequestBody(std::string_view body) {
  if (limiter_ == nullptr || !config_) return std::nullopt;
  // decision_ is kept whole, because StampRequest, OnResponseHeaders and the retry path read it
  // later.
  decision_ = limiter_->Reserve(config_, who_, factsOf(body));
  // reserved_ is true when the limiter left any trace: a reservation ID, headers to send, or a
  // refusal. An admission with none of these leaves the provider's answer headers as they are.
  reserved_ =
      !decision_.ReservationID.empty() || !decision_.Headers.empty() || decision_.Outcome != limits::Outcome::kAdmitted;
  // An admitted request goes on unchanged here; its header stamp comes separately from
  // StampRequest.
  if (decision_.Outcome == limits::Outcome::kAdmitted) return std::nullopt;

  // Only kUnavailable maps to the unavailable reason and an envelope without code; every other
  // outcome that is not an admission is counted as rate limited and carries
  // limits::kRateLimitCode.
  const bool unavailable = decision_.Outcome == limits::Outcome::kUnavailable;
  refusalReason_ = unavailable ? kLimitsUnavailableReason : kRateLimitedReason;
  pb::ProcessingResponse answer = immediateResponse(
      decision_.Status,
      limitsErrorEnvelope(decision_.Message, decision_.Type, unavailable ? "" : limits::kRateLimitCode));
  // retry-after is set first, as a plain decimal (30 seconds becomes "30"), followed by the
  // decision's own headers.
  auto* headers = answer.mutable_immediate_response()->mutable_headers();
  *headers->add_set_headers() = overwriteHeader(limits::kRetryAfterHeader, std::to_string(decision_.RetryAfterSeconds));
  for (const limits::Header& h : decision_.Headers) *headers->add_set_headers() = overwriteHeader(h.Name, h.Value);
  return answer;
}

void LimitsGate::StampRequest(pb::HeaderMutation& mutation) const {
  // Refusals and admissions without a reservation ID leave the request headers untouched.
  if (decision_.ReservationID.empty()) return;
  *mutation.add_set_headers() = overwriteHeader(kLimitsReservationHeader, decision_.ReservationID);
}

void LimitsGate::OnResponseHeaders(pb::ProcessingResponse& answer) const {
  // Without a rule or decision the provider's rate headers pass through as sent.
  if (!reserved_) return;
  auto* mutation = answer.mutable_response_headers()->mutable_response()->mutable_header_mutation();
  // Each of the six rate headers the decision does not set is removed; e.g. a decision carrying
  // only the token limit and remaining headers removes the other four.
  for (std::string_view name : kRateHeaders) {
    if (!carries(decision_.Headers, name)) mutation->add_remove_headers(std::string(name));
  }
  // Then the decision's values are written over whatever the provider sent.
  for (const limits::Header& h : decision_.Headers) *mutation->add_set_headers() = overwriteHeader(h.Name, h.Value);
}

void LimitsGate::OnAnswerHead(std::optional<int> status, bool eventStream) {
  // Only a downstream gate holding a reservation ID acts.
  if (limiter_ == nullptr || decision_.ReservationID.empty()) return;
  // A missing status or any non-2xx leaves the reservation as it stands, so nothing is charged;
  // 200 and 299 pass, 300 does not.
  if (!status || *status < 200 || *status >= 300) return;
  succeeded_ = true;
  // chargeRetry_ is set only when the limiter reports the reservation released at this point;
  // otherwise the body is not read beyond its byte count.
  chargeRetry_ = limiter_->Released(decision_.ReservationID);
  retryEventStream_ = eventStream;
}

void LimitsGate::OnAnswerBody(std::string_view bytes) {
  // answerBytes_ counts every piece, charged or not, so OnStreamEnd can charge the whole answer
  // size when the release shows up late.
  answerBytes_ += static_cast<int64_t>(bytes.size());
  // Only pieces of a retried success that will be charged are read further; an empty piece adds
  // nothing.
  if (!chargeRetry_ || bytes.empty()) return;
  // Event streams are parsed as they arrive, with usage sought in each event, and are never
  // buffered here.
  if (retryEventStream_) return readEvents(bytes, true);
  retryBodyBytes_ += static_cast<int64_t>(bytes.size());
  // Whole answers are buffered up to kRetryBodyLimit (4 << 20, 4194304 bytes). A piece that would
  // pass it drops the buffer, and later pieces may refill it, but retryBodyBytes_ counts every
  // byte, so settleRetry sees the sizes differ.
  if (retryBody_.size() + bytes.size() <= kRetryBodyLimit) {
    retryBody_.append(bytes);
  } else {
    retryBody_.clear();
    retryBody_.shrink_to_fit();
  }
}

void LimitsGate::readEvents(std::string_view events, bool withUsage) {
  // The reader is created on first use and kept across calls, so text appended by one call can
  // finish an event on a later one.
  if (!events_) events_ = std::make_unique<llm::SSEReader>();
  events_->Append(events);
  while (std::optional<llm::SSEEvent> event = events_->Next()) {
    // Every event's generated text counts toward the estimate, whether or not usage is found.
    streamedTextBytes_ += limits::GeneratedTextBytes(event->Data);
    // A substring test skips full parsing for events that cannot hold usage; the last event that
    // reports usage wins.
    if (!withUsage || event->Data.find("\"usage\"") == std::string_view::npos) continue;
    Result<llm::ChatCompletionChunk> chunk = llm::ReadChatCompletionChunk(event->Data);
    if (!chunk || !chunk->Usage) continue;
    retryUsage_ = llm::UsageFromCanonical(*chunk->Usage);
    retryModel_ = chunk->Model;
  }
  events_->Settle();
}

void LimitsGate::settleRetry(const std::string& id) {
  if (!retryEventStream_) {
    // whole holds only if no byte was dropped; e.g. 5000000 bytes counted against a shorter buffer
    // fails, and the answer is not parsed.
    const bool whole = static_cast<int64_t>(retryBody_.size()) == retryBodyBytes_;
    Result<llm::ChatResponse> answer = whole ? llm::ReadChatResponse(retryBody_) : Error("limits: answer too large");
    if (answer && answer->Usage) {
      retryUsage_ = llm::UsageFromCanonical(*answer->Usage);
      retryModel_ = answer->Model;
    } else {
      // Without usage, a whole copy is measured by its generated text, and an incomplete one is
      // charged every byte counted.
      streamedTextBytes_ = whole ? limits::GeneratedTextBytes(retryBody_) : retryBodyBytes_;
    }
  }
  // Usage from a parsed answer or a streamed event is charged as reported with its model;
  // otherwise the text-size estimate is used.
  if (retryUsage_) {
    limiter_->Settle(id,
                     limits::Usage::Reported(retryUsage_->PromptTokens, retryUsage_->CompletionTokens, retryModel_));
    return;
  }
  limiter_->Settle(id, limits::Usage::Estimated(streamedTextBytes_));
}

void LimitsGate::OnUpstreamRequest(const Headers& headers) {
  if (limiter_ == nullptr) return;
  // A missing header gives an empty ID, so Holds() stays false and every upstream hook does
  // nothing.
  upstreamID_ = std::string(headerValue(headers, kLimitsReservationHeader));
}

void LimitsGate::OnStreamedEvents(std::string_view events) {
  // Usage is not sought here; OnSettle receives it from its caller instead.
  if (!Holds() || events.empty()) return;
  readEvents(events, false);
}

void LimitsGate::OnAnswer(std::string_view body) {
  if (!Holds()) return;
  // Adds to the streamed count rather than replacing it.
  streamedTextBytes_ += limits::GeneratedTextBytes(body);
}

void LimitsGate::OnErrorAnswer() {
  if (!Holds()) return;
  // upstreamID_ is emptied as it is released, so a later OnSettle finds nothing held and cannot
  // charge the same reservation.
  limiter_->Release(std::exchange(upstreamID_, std::string()));
}

std::optional<metering::Usage> LimitsGate::OnSettle(const std::optional<metering::Usage>& usage, bool answered,
                                                    std::string_view servedModel) {
  if (!Holds()) return std::nullopt;
  // Emptying upstreamID_ first makes this the last settlement through this gate.
  const std::string id = std::exchange(upstreamID_, std::string());
  // The event reader and any partial event it buffered are dropped.
  events_.reset();
  if (usage) {
    limiter_->Settle(id, limits::Usage::Reported(usage->PromptTokens, usage->CompletionTokens, servedModel));
    return std::nullopt;
  }
  // Not answered: the tokens go back with nothing charged.
  if (!answered) {
    limiter_->Release(id);
    return std::nullopt;
  }
  // Charged the prompt estimate plus streamed text, priced by servedModel; the limiter returns the
  // token counts it applied.
  const limits::Settled settled = limiter_->Settle(id, limits::Usage::Estimated(streamedTextBytes_, servedModel));
  // When the limiter did not apply it, nothing is returned, so the exchange meters no estimate.
  if (!settled.Applied) return std::nullopt;
  // Counts above INT32_MAX saturate instead of wrapping: 3000000000 becomes 2147483647. The total
  // is summed in 64 bits before the clamp.
  const auto clamp = [](int64_t v) { return static_cast<int32_t>(std::min<int64_t>(v, INT32_MAX)); };
  metering::Usage estimated;
  estimated.PromptTokens = clamp(settled.PromptTokens);
  estimated.CompletionTokens = clamp(settled.CompletionTokens);
  estimated.TotalTokens = clamp(settled.PromptTokens + settled.CompletionTokens);
  return estimated;
}

void LimitsGate::OnStreamEnd(bool answered) {
  if (limiter_ == nullptr || decision_.ReservationID.empty()) return;
  // The ID is taken out, so a second call finds none and returns at once.
  const std::string id = std::exchange(decision_.ReservationID, std::string());
  // Charged from the retried answer when OnAnswerHead saw it released; a 2xx whose reservation
  // became released later is charged the whole answer's byte count instead.
  if (chargeRetry_) {
    settleRetry(id);
  } else if (succeeded_ && limiter_->Released(id)) {
    // The failed attempt gave the tokens back only after the retry's answer
    // had begun, so its text was not read: the whole answer's size stands
    // in for it, more than it can cost, never less.
    limiter_->Settle(id, limits::Usage::Estimated(answerBytes_));
  }
  // Close runs on every path past the early return, whether or not anything was charged.
  limiter_->Close(id, answered);
}

}  // namespace gw::extproc
