// Completion: every stream ends with exactly one Finish, which decides the
// exchange's outcome, writes "request completed", records the end-of-stream
// metrics and ends the spans. Usage is settled at most once (meterOnce).

#include <algorithm>
#include <charconv>

#include "extproc/dispatcher.h"
#include "llm/usage.h"
#include "transport/guards.h"

namespace gw::extproc {
namespace {

constexpr std::string_view kMeterStep = "meter";

// Envoy starts its request timeout before the upstream stream opens (the
// provider connection is set up in between), so a stream it cuts ends a
// little short of the announced timeout. An end within this much of it is
// taken for the timeout: a quarter of the timeout, at most a second.
constexpr std::chrono::milliseconds kTimeoutSlackCap{1000};

}  // namespace

const Error& errStreamEndedUnsettled() {
  static const Error err("stream ended before usage settled");
  return err;
}

std::vector<log::Attr> usageFields(const std::optional<metering::Usage>& usage) {
  if (!usage) return {};
  return {{"prompt_tokens", usage->PromptTokens},
          {"completion_tokens", usage->CompletionTokens},
          {"total_tokens", usage->TotalTokens}};
}

std::vector<log::Attr> abortFields(std::optional<std::string_view> reason) {
  if (!reason) return {};
  return {{"abort_reason", *reason}};
}

std::vector<log::Attr> dispatcher::attemptFields() const {
  if (role != streamRole::upstream) return {};
  const std::string_view text = headerValue(request.headers, kAttemptCountHeader);
  int attempt = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), attempt);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || attempt <= 0) return {};
  return {{"attempt", attempt}};
}

void dispatcher::Finish(const Error& streamEnd) noexcept {
  if (finished) return;
  finished = true;
  terminationErr = streamEnd;
  endedAt = Clock::now();
  try {
    finishExchange();
  } catch (...) {
    // Finish hands out what outlives the stream; a fault in one of its
    // steps must not take the process down with it.
    log.Error("request completion failed", {{"error", transport::DescribeCurrentException()}});
  }
}

void dispatcher::finishExchange() {
  const telemetry::Context ctx = teardownContext();

  if (response.streaming && providerSpan.Recording()) {
    if (llm::CanonicalFacts facts = response.streamFacts.Facts(); !facts.empty()) response.canonicalFacts = facts;
  }
  if (role != streamRole::upstream && response.streaming && !response.streamComplete && streamSpan.Recording()) {
    observeDownstreamFacts(response.streamFacts.Facts());
  }

  Settle();
  const std::optional<std::string_view> abort = abortReason();
  const Outcome outcome = terminalOutcome();

  if (outcome.counted) {
    const bool denied = outcome.outcome == "denied";
    metrics.RequestFinished(ctx, {outcome.outcome, outcome.status, request.provider,
                                  denied ? std::string() : request.model, request.tenant});
    if (denied) metrics.Refused(ctx, request.denyReason.empty() ? std::string_view("other") : request.denyReason);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - startedAt);
    std::vector<log::Attr> attrs = {
        {"outcome", outcome.outcome},     {"status", outcome.status},
        {"provider", request.provider},   {"cluster", request.cluster},
        {"model", request.model},         {"tenant", request.tenant},
        {"streamed", response.streaming}, {"duration_ms", static_cast<int64_t>(elapsed.count())}};
    for (auto& a : usageFields(settlement.usage)) attrs.push_back(std::move(a));
    for (auto& a : abortFields(abort)) attrs.push_back(std::move(a));
    for (auto& a : attemptFields()) attrs.push_back(std::move(a));
    log.Log(log::kInfo, "request completed", attrs);
  }

  if (abort) metrics.StreamAborted(ctx, *abort);
  metrics.ExtProcOverhead(ctx, phaseLabel(role), handlerTime);

  if (role == streamRole::upstream && request.dispatchedAt) {
    telemetry::ProviderExchange exchange;
    exchange.Operation = "chat";
    exchange.Provider = request.provider;
    exchange.RequestedModel = requestedModel();
    exchange.ServedModel = request.model;
    exchange.Tenant = request.tenant;
    exchange.Duration = Clock::now() - *request.dispatchedAt;
    exchange.TimeToFirstToken = timeToFirstToken();
    exchange.TimePerOutputToken = timePerOutputToken();
    metrics.ProviderCallCompleted(ctx, exchange);
  }

  if (request.inFlight) {
    metrics.RequestReleased(ctx);
    request.inFlight = false;
  }

  if (telemetry::Span span = std::exchange(providerSpan, telemetry::Span()); span.present()) {
    telemetry::ProviderExchangeResult result = exchangeResult();
    result.FirstTokenAt = response.firstChunkWall;
    result.Err = errStreamEndedUnsettled();
    span.EndProviderCall(result);
  }
  streamSpan.EndStream(outcome.outcome, outcome.status);
}

void dispatcher::Settle() {
  if (settlement.settled || !response.decoder) return;
  const std::optional<llm::Usage> usage = response.decoder->Usage();
  if (!usage) return;
  meterOnce(teardownContext(), llm::UsageFromCanonical(*usage));
}

void dispatcher::meterOnce(const telemetry::Context& ctx, std::optional<metering::Usage> usage) {
  if (settlement.settled) return;
  settlement.settled = true;
  settlement.usage = usage;

  if (telemetry::Span span = std::exchange(providerSpan, telemetry::Span()); span.present()) {
    telemetry::ProviderExchangeResult result = exchangeResult();
    result.ServedModel = request.model;
    result.FirstTokenAt = response.firstChunkWall;
    result.NoUsage = !usage.has_value();
    if (usage) {
      result.PromptTokens = usage->PromptTokens;
      result.CompletionTokens = usage->CompletionTokens;
      result.TotalTokens = usage->TotalTokens;
    }
    span.EndProviderCall(result);
  }

  if (!usage || !deps->meter) return;
  const telemetry::Started step = tracer.Step(ctx, kMeterStep);
  metering::Record record;
  record.RequestID = request.requestID;
  record.Provider = request.provider;
  record.Cluster = request.cluster;
  record.Streamed = response.streaming;
  record.RequestedModel = requestedModel();
  record.ServedModel = request.model;
  record.Operation = "chat";
  record.Tenant = request.tenant;
  record.Usage = *usage;
  deps->meter->MeterRecord(step.Context, record);
  step.Span.End();
}

std::optional<std::string_view> dispatcher::abortReason() const {
  // Only the upstream stream counts aborts: the downstream stream of the
  // same exchange would count each one a second time. Completion is what
  // the dispatcher saw (the final body message), never how the stream
  // closed: Envoy resets finished streams as often as it half-closes them.
  if (role != streamRole::upstream || !response.streaming || response.streamComplete) return std::nullopt;
  if (request.denyStatus != 0) return kAbortPolicy;
  if (terminationErr && !terminationErr->Is(ErrEndOfStream()) && !isStreamCanceled(*terminationErr)) {
    return kAbortTransportError;
  }
  // Envoy resets the processing stream the same way whether the client
  // left, the provider reset, or a timeout fired; only the timing tells
  // the last one apart (docs/envoy-notes.md).
  if (endedAtRequestTimeout()) return kAbortTimeout;
  return kAbortClientDisconnect;
}

bool dispatcher::endedAtRequestTimeout() const {
  const std::string_view text = headerValue(request.headers, kExpectedTimeoutHeader);
  int64_t ms = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || ms <= 0) return false;
  const std::chrono::milliseconds timeout{ms};
  const auto slack = std::min<std::chrono::milliseconds>(timeout / 4, kTimeoutSlackCap);
  // Compared in milliseconds: a forged header's huge value must not
  // overflow a conversion to the clock's nanoseconds.
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(endedAt.value_or(Clock::now()) - startedAt);
  return elapsed >= timeout - slack;
}

dispatcher::Outcome dispatcher::terminalOutcome() const {
  if (request.denyStatus != 0) return {"denied", request.denyStatus, true};
  if (role != streamRole::upstream) return {};
  if (response.statusCode == 0 || isErrorResponse()) return {"error", response.statusCode, true};
  return {"served", response.statusCode, true};
}

std::chrono::nanoseconds dispatcher::timeToFirstToken() const {
  if (!response.firstChunkAt || !request.dispatchedAt) return std::chrono::nanoseconds(0);
  return *response.firstChunkAt - *request.dispatchedAt;
}

std::chrono::nanoseconds dispatcher::timePerOutputToken() const {
  if (response.chunkCount <= 1 || !response.firstChunkAt || !response.lastChunkAt) return std::chrono::nanoseconds(0);
  return (*response.lastChunkAt - *response.firstChunkAt) / (response.chunkCount - 1);
}

telemetry::ProviderExchangeResult dispatcher::exchangeResult() const {
  const llm::CanonicalFacts& facts = response.canonicalFacts;
  telemetry::ProviderExchangeResult result;
  result.ResponseID = facts.ID;
  result.FinishReason = facts.FinishReason;
  result.ErrorType = facts.ErrorType;
  result.ToolCallsTruncated = facts.ToolCallsTruncated;
  if (facts.HasToolCalls) {
    result.ToolCallCount = facts.ToolCallCount;
    result.ToolCalls = facts.ToolCalls;
  }
  return result;
}

}  // namespace gw::extproc
