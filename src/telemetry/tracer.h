#pragma once

// The tracing facade: the gateway's span vocabulary (names, kinds, attribute
// keys), bounded attribute values, and trace propagation between Envoy's two
// filters. Callers never touch the tracing core directly. An absent tracer,
// a disabled tracer and an absent span turn every operation into a no-op,
// so calling code needs no checks of its own.

#include <array>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/error.h"
#include "telemetry/sdk/trace/span_context.h"

namespace gw::telemetry {

namespace internal {
class SpanState;    // a started span: defined by the tracing core
class TracerState;  // the tracing core behind an enabled tracer
}  // namespace internal

// Flat key/value list: "key, value, key, value"; an unpaired trailing key is
// ignored.
using KeyValues = std::initializer_list<std::string_view>;

// Records the facade's operations take.
struct ChatResponseMetadata {
  std::string ResponseID;
  std::string FinishReason;
  std::optional<int64_t> ToolCallCount;
  std::string ToolCalls;
  bool ToolCallsTruncated = false;
  std::string ErrorType;
};

struct ProviderExchangeResult {
  std::string ServedModel;
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t TotalTokens = 0;
  std::string ResponseID;
  std::string FinishReason;
  std::optional<int64_t> ToolCallCount;
  std::string ToolCalls;
  bool ToolCallsTruncated = false;
  std::string ErrorType;
  // The epoch (a default time point) when no token was seen.
  std::chrono::system_clock::time_point FirstTokenAt{};
  std::optional<Error> Err;
  bool NoUsage = false;  // the provider reported no usage
  // The usage is the gateway's estimate (none was reported after the
  // provider began to answer): availability "estimated", with the counts.
  bool UsageEstimated = false;
};

// Span is a value-like handle on one span. A default Span is absent: every
// operation does nothing. Copies share the span; its owner ends it exactly
// once (a second End finds nothing to end).
class Span {
 public:
  Span() = default;

  // With an error: error status, description cut to 128 bytes; then ends.
  void End(const Error* err = nullptr) const;
  void End(const Error& err) const { End(&err); }
  void SetName(std::string_view name) const;
  void SetAttrs(KeyValues kv) const;
  void SetStructuredAttrs(KeyValues kv) const;
  void SetInt(std::string_view key, int64_t value) const;
  void SetBool(std::string_view key, bool value) const;
  void SetDouble(std::string_view key, double value) const;
  // Returns true when elements were dropped or cut.
  bool SetStringSlice(std::string_view key, const std::vector<std::string>& values) const;
  void AddEvent(std::string_view name, KeyValues kv = {}) const;
  void AddEventAt(std::string_view name, std::chrono::system_clock::time_point at, KeyValues kv = {}) const;
  bool Recording() const;
  void ObserveStreaming(bool streaming) const;
  void ObserveChatResponse(const ChatResponseMetadata& meta) const;
  // Ends the span.
  void EndProviderCall(const ProviderExchangeResult& result) const;
  // Ends the span.
  void EndStream(std::string_view outcome, int status) const;

  // The span's identity; invalid for an absent span. An unsampled span has
  // a valid identity with the sampled flag clear.
  SpanContext context() const;
  bool present() const { return state_ != nullptr || remote_.IsValid(); }

  // A non-recording span that only names `parent` (an extracted remote
  // parent, or an unsampled span): it propagates but records nothing.
  static Span FromContext(SpanContext parent);
  explicit Span(std::shared_ptr<internal::SpanState> state) : state_(std::move(state)) {}
  internal::SpanState* state() const { return state_.get(); }

 private:
  std::shared_ptr<internal::SpanState> state_;
  SpanContext remote_;  // used when state_ is absent
};

// Context carries the current span from one operation to the next as a
// request travels through the gateway's phases. A default Context carries
// nothing. Cheap to copy.
class Context {
 public:
  Context() = default;
  explicit Context(Span span) : span_(std::move(span)) {}
  const Span& span() const { return span_; }
  Context WithSpan(Span span) const { return Context(std::move(span)); }

 private:
  Span span_;
};

// (context, span) as every start operation returns it.
struct Started {
  telemetry::Context Context;
  telemetry::Span Span;
};

struct StreamStart {
  std::string Phase;  // "downstream", "upstream" or "unclassified"
  std::string RequestID;
  std::map<std::string, std::string> Headers;  // lower-case names
  std::string Provider;
  std::string Cluster;
  std::string Tenant;
};

struct ProviderExchangeSpan {
  std::string Provider;
  std::string RequestedModel;
  std::string RoutedModel;
  std::string Cluster;
};

struct ChatRequestMetadata {
  std::optional<int64_t> MessageCount;
  std::optional<int64_t> ToolCount;
  std::vector<std::string> Roles;
  std::vector<std::string> ToolNames;
  std::string ToolChoice;
  std::optional<int64_t> MaxTokens;
  bool Streaming = false;
  std::optional<double> Temperature;
};

// The request headers that carry trace context, in stamping order.
inline constexpr std::array<std::string_view, 3> kTraceHeaderKeys = {"traceparent", "tracestate", "x-ai-traceparent"};

// Tracer is a value-like handle on the tracing facade. A default Tracer is
// absent; one built for disabled tracing is present but inert. Immutable and
// shared by every stream.
class Tracer {
 public:
  Tracer() = default;
  explicit Tracer(std::shared_ptr<const internal::TracerState> state) : state_(std::move(state)) {}

  Started StartStream(const Context& ctx, const StreamStart& start) const;
  Started Stage(const Context& ctx, std::string_view stage) const;
  Started Step(const Context& ctx, std::string_view name) const;
  Started ProviderCall(const Context& ctx, const ProviderExchangeSpan& exchange) const;
  void ObserveChatRequest(const Context& ctx, const ChatRequestMetadata& meta) const;
  bool Recording(const Context& ctx) const;
  // Absent when off or when the context has no valid span context.
  std::optional<std::map<std::string, std::string>> TraceHeaders(const Context& ctx) const;
  bool CaptureContent() const;
  // A copy with the flag replaced; absent stays absent.
  Tracer WithCaptureContent(bool capture) const;

  // Present and enabled.
  bool on() const;
  const internal::TracerState* state() const { return state_.get(); }

 private:
  std::shared_ptr<const internal::TracerState> state_;
};

// (trace id, span id) in lower-case hex when the context carries a valid
// span context, else two empty texts.
std::pair<std::string, std::string> TraceIDs(const Context& ctx);

}  // namespace gw::telemetry
