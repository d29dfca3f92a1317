/*
 * Implements the tracing facade over a trace pipeline. Tracer start methods pick a parent (valid
 * extracted headers, else the context's span), start a span through startSpan, stamp fixed
 * attributes, and return the new span inside a new Context. Span setters route every change
 * through the span state's Update, bounding values by byte and count limits and marking cuts with
 * "<key>.truncated". A Span without state records nothing, and a Tracer that is not on returns the
 * incoming context with an absent span, so calls can be chained unconditionally. EndProviderCall
 * and EndStream stamp their results, then end the span.
 */
#include "telemetry/tracer.h"

#include <cmath>
#include <string>

#include "json/utf8.h"
#include "telemetry/instruments.h"
#include "telemetry/propagation.h"
#include "telemetry/tracer_state.h"
#include "telemetry/tracing.h"

namespace gw::telemetry {

namespace {

// The byte limit for plain values, span names, status descriptions, identifiers and each
// string-slice element.
constexpr size_t kMaxValueBytes = 128;
// Structured values at or under this size are stored whole; longer ones are cut to this many bytes
// and marked truncated.
constexpr size_t kMaxStructuredBytes = 4096;
// SetStringSlice keeps at most this many elements; a 20-element list keeps the first 16 and is
// marked truncated.
constexpr size_t kMaxSliceElements = 16;
// Stamped as mesh.bind_group on downstream stream spans; the next constant goes on provider-call
// spans.
constexpr int64_t kDownstreamBindGroup = 2101;
constexpr int64_t kProviderBindGroup = 2102;
// Written in place of empty values by plainValue and SetStructuredAttrs, and of a zero status by
// EndStream.
constexpr std::string_view kUnset = "unset";

// A plain attribute value: an empty one becomes "unset", a longer one is
// cut to 128 bytes without halving a UTF-8 character.
std::string_view plainValue(std::string_view v) { return v.empty() ? kUnset : json::CutUTF8(v, kMaxValueBytes); }

// An identifier fit for a label: 1 to 128 bytes of ASCII letters, digits, "_", "-", "." and ":".
bool boundedID(std::string_view v) {
  // Empty and over-long values are rejected outright, so callers skip them rather than store
  // "unset" or a cut ID; "call_1:a" passes, while "call 1" fails on the space.
  if (v.empty() || v.size() > kMaxValueBytes) return false;
  for (char c : v) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              c == '.' || c == ':';
    if (!ok) return false;
  }
  return true;
}

// The non-empty elements joined with ",".
std::string joinLabel(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    // Empty elements add no separator, so {"user", "", "tool"} gives "user,tool" and an all-empty
    // list gives "", which callers treat as nothing to set.
    if (item.empty()) continue;
    if (!out.empty()) out.push_back(',');
    out.append(item);
  }
  return out;
}

bool isFinishReason(std::string_view v) {
  // Only these five reasons are recorded; ObserveChatResponse skips any other value rather than
  // storing it.
  return v == "stop" || v == "length" || v == "tool_calls" || v == "content_filter" || v == "other";
}

// The pairs of a flat key/value list; an unpaired trailing key is ignored.
template <typename F>
void forEachPair(KeyValues kv, F&& f) {
  auto it = kv.begin();
  // Stops when fewer than two items remain: {"a", "1", "b"} calls f once, with ("a", "1").
  while (it != kv.end() && it + 1 != kv.end()) {
    f(it[0], it[1]);
    it += 2;
  }
}

// Sets pairs by plainValue alone, without the ".truncated" markers SetAttrs
// adds: start attributes and the fixed-vocabulary values the facade sets.
void setKVs(const Span& span, KeyValues kv) {
  // A span without state, whether absent or only carrying a remote identity, takes no attributes.
  if (span.state() == nullptr) return;
  span.state()->Update([&](SpanData& d) {
    forEachPair(kv, [&](std::string_view k, std::string_view v) {
      d.Attributes.Set(k, std::string(plainValue(v)), kMaxSpanAttributes);
    });
  });
}

// Builds an event's own attribute set under the event limit, with plainValue's handling of empty
// and long values.
Attributes eventAttributes(KeyValues kv) {
  Attributes attrs;
  forEachPair(kv, [&](std::string_view k, std::string_view v) {
    attrs.Set(k, std::string(plainValue(v)), kMaxEventAttributes);
  });
  return attrs;
}

void setStatusError(SpanData& d, std::string_view text) {
  d.Status.Code = StatusCode::kError;
  d.Status.Description = std::string(json::CutUTF8(text, kMaxValueBytes));
}

// The span names of the request stages; a stage without an entry names its
// span itself.
std::string_view stageSpanName(std::string_view stage) {
  static constexpr std::pair<std::string_view, std::string_view> kStageSpanNames[] = {
      {"identity", "identity.resolve"}, {"classify", "classify"},           {"pii_request", "pii.request"},
      {"transform", "transform"},       {"provider_call", "provider.call"}, {"response", "response.normalize"},
      {"pii_response", "pii.response"},
  };
  // A linear lookup: "provider_call" gives "provider.call", and an unlisted "rate_limit" comes
  // back as itself.
  for (const auto& [from, to] : kStageSpanNames)
    if (from == stage) return to;
  return stage;
}

std::string_view headerValue(const std::map<std::string, std::string>& headers, std::string_view name) {
  // The lookup is exact, so the map must hold lower-case names. A missing header and an empty
  // value both yield an empty view, and the view points into `headers`.
  auto it = headers.find(std::string(name));
  return it == headers.end() ? std::string_view() : std::string_view(it->second);
}

// The link from an upstream stream's span to the downstream span that
// stamped x-ai-traceparent, when the two are in different traces.
std::optional<SpanLink> downstreamLink(const std::map<std::string, std::string>& headers, const SpanContext& parent) {
  std::string_view stamped = headerValue(headers, "x-ai-traceparent");
  if (stamped.empty()) return std::nullopt;
  SpanContext downstream = ParseTraceparent(stamped);
  // Only a stamp that parses to a valid context from another trace is linked; one carrying the
  // parent's trace id adds no link.
  if (!downstream.IsValid() || downstream.TraceID == parent.TraceID) return std::nullopt;
  SpanLink link{downstream, {}};
  link.Attributes.Set("phase", std::string("downstream"), kMaxEventAttributes);
  return link;
}

// A span started by the tracing core: recording when sampled, otherwise
// one that only carries its identity.
Span startSpan(const internal::TracePipeline& pipeline, const SpanContext& parent, std::string_view name, SpanKind kind,
               std::optional<SpanLink> link) {
  // The pipeline decides sampling; State is set only for a span that records.
  internal::StartedSpan started = pipeline.Start(parent, name, kind, std::move(link));
  if (started.State) return Span(std::move(started.State));
  // The unsampled span keeps its identity, so children and injected headers still carry the trace.
  return Span::FromContext(std::move(started.Context));
}

}  // namespace

// An enabled tracer: on() holds because Enabled is set and Pipeline exists. The service name is
// kept in Processor and stamped on stream and provider-call spans.
Tracer NewTracer(std::shared_ptr<SpanProcessor> processor, Sampler sampler, std::string service, bool capture_content) {
  auto state = std::make_shared<internal::TracerState>();
  state->Pipeline = std::make_shared<internal::TracePipeline>(sampler, std::move(processor));
  state->Enabled = true;
  state->Processor = std::move(service);
  state->CaptureContent = capture_content;
  return Tracer(std::move(state));
}

// Processor is kept, but Enabled stays false and Pipeline empty, so on() is false and every start
// returns an absent span.
Tracer NewDisabledTracer(std::string service) {
  auto state = std::make_shared<internal::TracerState>();
  state->Processor = std::move(service);
  return Tracer(std::move(state));
}

// Span.

void Span::End(const Error* err) const {
  // Absent and remote-only spans have nothing to end.
  if (!state_) return;
  // The error status is written before End, so the ended span carries it.
  if (err) state_->Update([&](SpanData& d) { setStatusError(d, err->message()); });
  state_->End();
}

void Span::SetName(std::string_view name) const {
  // An empty name keeps the current one; a long one is cut to 128 bytes on a UTF-8 boundary.
  if (!state_ || name.empty()) return;
  state_->Update([&](SpanData& d) { d.Name = std::string(json::CutUTF8(name, kMaxValueBytes)); });
}

void Span::SetAttrs(KeyValues kv) const {
  if (!state_) return;
  // Two passes inside one update: first every value, then the markers, so when few slots remain
  // the values take them before any "<key>.truncated". A 200-byte value is stored cut to 128
  // bytes, with "<key>.truncated" set to true.
  state_->Update([&](SpanData& d) {
    forEachPair(kv, [&](std::string_view k, std::string_view v) {
      d.Attributes.Set(k, std::string(plainValue(v)), kMaxSpanAttributes);
    });
    forEachPair(kv, [&](std::string_view k, std::string_view v) {
      if (v.size() > kMaxValueBytes) d.Attributes.Set(std::string(k) + ".truncated", true, kMaxSpanAttributes);
    });
  });
}

void Span::SetStructuredAttrs(KeyValues kv) const {
  if (!state_) return;
  state_->Update([&](SpanData& d) {
    forEachPair(kv, [&](std::string_view k, std::string_view v) {
      // An empty value becomes "unset", as plain values do.
      if (v.empty()) {
        d.Attributes.Set(k, std::string(kUnset), kMaxSpanAttributes);
        return;
      }
      // Up to 4096 bytes pass through whole, with no cut and no marker.
      if (v.size() <= kMaxStructuredBytes) {
        d.Attributes.Set(k, std::string(v), kMaxSpanAttributes);
        return;
      }
      // Over 4096 bytes: the prefix ValidUTF8Prefix returns is stored, followed by the marker.
      d.Attributes.Set(k, std::string(json::ValidUTF8Prefix(v, kMaxStructuredBytes)), kMaxSpanAttributes);
      d.Attributes.Set(std::string(k) + ".truncated", true, kMaxSpanAttributes);
    });
  });
}

// The typed setters store the value as given, under the same attribute limit as the string ones.
void Span::SetInt(std::string_view key, int64_t value) const {
  if (!state_) return;
  state_->Update([&](SpanData& d) { d.Attributes.Set(key, value, kMaxSpanAttributes); });
}

void Span::SetBool(std::string_view key, bool value) const {
  if (!state_) return;
  state_->Update([&](SpanData& d) { d.Attributes.Set(key, value, kMaxSpanAttributes); });
}

void Span::SetDouble(std::string_view key, double value) const {
  if (!state_) return;
  state_->Update([&](SpanData& d) { d.Attributes.Set(key, value, kMaxSpanAttributes); });
}

bool Span::SetStringSlice(std::string_view key, const std::vector<std::string>& values) const {
  // Returns false and stores nothing unless the span records.
  if (!Recording()) return false;
  // More than 16 elements counts as truncated before any element is looked at.
  bool truncated = values.size() > kMaxSliceElements;
  std::vector<std::string> kept;
  kept.reserve(std::min(values.size(), kMaxSliceElements));
  for (size_t i = 0; i < values.size() && i < kMaxSliceElements; ++i) {
    std::string_view cut = json::ValidUTF8Prefix(values[i], kMaxValueBytes);
    // Any element shortened to its prefix also sets truncated.
    truncated = truncated || cut.size() != values[i].size();
    kept.emplace_back(cut);
  }
  state_->Update([&](SpanData& d) {
    // The kept list replaces any earlier value under `key`; the marker is only ever set to true
    // here, never cleared.
    d.Attributes.Set(key, std::move(kept), kMaxSpanAttributes);
    if (truncated) d.Attributes.Set(std::string(key) + ".truncated", true, kMaxSpanAttributes);
  });
  return truncated;
}

void Span::AddEvent(std::string_view name, KeyValues kv) const {
  AddEventAt(name, std::chrono::system_clock::now(), kv);
}

void Span::AddEventAt(std::string_view name, std::chrono::system_clock::time_point at, KeyValues kv) const {
  if (!state_) return;
  state_->Update([&](SpanData& d) {
    // At the event limit the event is counted in DroppedEvents instead of being stored.
    if (d.Events.size() >= kMaxSpanEvents) {
      ++d.DroppedEvents;
      return;
    }
    d.Events.push_back(SpanEvent{std::string(name), UnixNano(at), eventAttributes(kv)});
  });
}

// Only a span with state can record; a remote-only span never does.
bool Span::Recording() const { return state_ && state_->Recording(); }

void Span::ObserveStreaming(bool streaming) const { SetBool("ostrel.ai.response.streaming", streaming); }

void Span::ObserveChatResponse(const ChatResponseMetadata& meta) const {
  if (!state_) return;
  // Response IDs and error types that fail boundedID are left out rather than cut, as are finish
  // reasons outside the fixed set.
  if (boundedID(meta.ResponseID)) SetAttrs({"gen_ai.response.id", meta.ResponseID});
  if (isFinishReason(meta.FinishReason)) SetAttrs({"gen_ai.response.finish_reason", meta.FinishReason});
  // A missing or negative count is skipped, while zero is recorded.
  if (meta.ToolCallCount && *meta.ToolCallCount >= 0) SetInt("gen_ai.response.tool_call_count", *meta.ToolCallCount);
  // The tool-call text goes through the structured path, which keeps up to 4096 bytes.
  if (!meta.ToolCalls.empty()) SetStructuredAttrs({"gen_ai.response.tool_calls", meta.ToolCalls});
  if (meta.ToolCallsTruncated) SetBool("gen_ai.response.tool_calls.truncated", true);
  if (boundedID(meta.ErrorType)) SetAttrs({"gen_ai.error.type", meta.ErrorType});
}

void Span::EndProviderCall(const ProviderExchangeResult& result) const {
  if (!state_) return;
  // Err is checked first and wins over NoUsage. An error sets availability "incomplete" and error
  // status, with no model or tokens. NoUsage records only the served model. Otherwise the model
  // and all three token counts are stored, with availability "estimated" when UsageEstimated is
  // set, else "reported".
  if (result.Err) {
    setKVs(*this, {"ostrel.ai.usage.availability", "incomplete"});
    state_->Update([&](SpanData& d) { setStatusError(d, result.Err->message()); });
  } else if (result.NoUsage) {
    setKVs(*this, {"ostrel.ai.usage.availability", "not_reported", "gen_ai.response.model", result.ServedModel});
  } else {
    setKVs(*this, {"ostrel.ai.usage.availability", result.UsageEstimated ? "estimated" : "reported",
                   "gen_ai.response.model", result.ServedModel});
    SetInt("gen_ai.usage.input_tokens", result.PromptTokens);
    SetInt("gen_ai.usage.output_tokens", result.CompletionTokens);
    SetInt("gen_ai.usage.total_tokens", result.TotalTokens);
  }
  // Response metadata and the first-token event are added on every branch, the error one included,
  // before the span ends.
  ObserveChatResponse(ChatResponseMetadata{result.ResponseID, result.FinishReason, result.ToolCallCount,
                                           result.ToolCalls, result.ToolCallsTruncated, result.ErrorType});
  // A default time point means no token arrived, so no event is added.
  if (result.FirstTokenAt != std::chrono::system_clock::time_point{}) {
    AddEventAt("gen_ai.first_token", result.FirstTokenAt);
  }
  // Ends without an error argument, since any error status was written above.
  End();
}

void Span::EndStream(std::string_view outcome, int status) const {
  if (!state_) return;
  // Status 0 is written as "unset". A status of 502 gives "status" = "502" plus
  // http.response.status_code 502, while a negative status gets only the text attribute.
  std::string status_text = status == 0 ? std::string(kUnset) : std::to_string(status);
  setKVs(*this, {"outcome", outcome, "status", status_text});
  if (status > 0) SetInt("http.response.status_code", status);
  End();
}

// A started span reports its own identity; otherwise the stored remote one is returned, which is
// invalid for a default Span.
SpanContext Span::context() const { return state_ ? state_->context() : remote_; }

Span Span::FromContext(SpanContext parent) {
  Span s;
  s.remote_ = std::move(parent);
  return s;
}

// Tracer.

bool Tracer::on() const { return state_ && state_->Enabled && state_->Pipeline; }

Started Tracer::StartStream(const Context& ctx, const StreamStart& start) const {
  // When off, the caller's context passes through unchanged, alongside an absent span.
  if (!on()) return {ctx, Span()};
  // Records whether a traceparent header was sent at all, so that a sent but unusable one can be
  // flagged below.
  bool inbound = !headerValue(start.Headers, "traceparent").empty();
  SpanContext extracted = ExtractTraceContext(start.Headers);
  const SpanContext parent = extracted.IsValid() ? extracted : ctx.span().context();
  std::optional<SpanLink> link;
  // Only upstream streams look for a downstream stamp to link to.
  if (start.Phase == "upstream") link = downstreamLink(start.Headers, parent);
  // The span is named after the phase, e.g. "extproc.upstream".
  Span span = startSpan(*state_->Pipeline, parent, "extproc." + start.Phase, SpanKind::kServer, std::move(link));
  setKVs(span, {"phase", start.Phase, "request_id", start.RequestID, "provider", start.Provider, "cluster",
                start.Cluster, "tenant", start.Tenant});
  if (!state_->Processor.empty()) setKVs(span, {"mesh.extproc.processor", state_->Processor});
  // Flagged only when the header was present and neither it nor the context gave a valid parent.
  if (inbound && !parent.IsValid()) span.SetBool("invalid_inbound_traceparent", true);
  if (start.Phase == "downstream") {
    span.SetAttrs({"mesh.payload.kind", "llm"});
    span.SetInt("mesh.bind_group", kDownstreamBindGroup);
  }
  return {ctx.WithSpan(span), span};
}

Started Tracer::Stage(const Context& ctx, std::string_view stage) const {
  // A child of the context's span, named by stageSpanName, carrying the raw stage text as an
  // attribute.
  if (!on()) return {ctx, Span()};
  Span span =
      startSpan(*state_->Pipeline, ctx.span().context(), stageSpanName(stage), SpanKind::kInternal, std::nullopt);
  setKVs(span, {"stage", stage});
  return {ctx.WithSpan(span), span};
}

Started Tracer::Step(const Context& ctx, std::string_view name) const {
  if (!on()) return {ctx, Span()};
  // A named child of the context's span, with no attributes of its own.
  Span span = startSpan(*state_->Pipeline, ctx.span().context(), name, SpanKind::kInternal, std::nullopt);
  return {ctx.WithSpan(span), span};
}

Started Tracer::ProviderCall(const Context& ctx, const ProviderExchangeSpan& exchange) const {
  if (!on()) return {ctx, Span()};
  // The span name comes from the model label, falling back to RoutedModel when the label is empty;
  // a label "m1" names the span "chat m1".
  std::string_view label = internal::requestModelLabel(exchange.RequestedModel, exchange.RoutedModel);
  if (label.empty()) label = exchange.RoutedModel;
  Span span =
      startSpan(*state_->Pipeline, ctx.span().context(), "chat " + std::string(label), SpanKind::kClient, std::nullopt);
  setKVs(span, {"gen_ai.operation.name", "chat", "gen_ai.provider.name", exchange.Provider, "gen_ai.request.model",
                exchange.RequestedModel, "cluster", exchange.Cluster, "mesh.payload.kind", "llm-provider"});
  span.SetInt("mesh.bind_group", kProviderBindGroup);
  // Here the processor name goes through SetAttrs, so a name over 128 bytes is also marked
  // truncated, unlike the setKVs call in StartStream.
  if (!state_->Processor.empty()) span.SetAttrs({"mesh.extproc.processor", state_->Processor});
  return {ctx.WithSpan(span), span};
}

void Tracer::ObserveChatRequest(const Context& ctx, const ChatRequestMetadata& meta) const {
  // Writes onto the context's current span, and only when that span records.
  if (!Recording(ctx)) return;
  const Span& span = ctx.span();
  // Missing or negative counts are skipped, and so is a max_tokens of zero or less.
  if (meta.MessageCount && *meta.MessageCount >= 0) span.SetInt("gen_ai.request.message_count", *meta.MessageCount);
  if (std::string roles = joinLabel(meta.Roles); !roles.empty()) {
    span.SetStructuredAttrs({"gen_ai.request.message_roles", roles});
  }
  if (meta.ToolCount && *meta.ToolCount >= 0) span.SetInt("gen_ai.request.tool_count", *meta.ToolCount);
  if (std::string names = joinLabel(meta.ToolNames); !names.empty()) {
    span.SetStructuredAttrs({"gen_ai.request.tool_names", names});
  }
  if (boundedID(meta.ToolChoice)) span.SetAttrs({"gen_ai.request.tool_choice", meta.ToolChoice});
  if (meta.MaxTokens && *meta.MaxTokens > 0) span.SetInt("gen_ai.request.max_tokens", *meta.MaxTokens);
  // Streaming is recorded on every call, whether true or false.
  span.SetBool("gen_ai.request.stream", meta.Streaming);
  // NaN and the infinities are not recorded.
  if (meta.Temperature && std::isfinite(*meta.Temperature)) {
    span.SetDouble("gen_ai.request.temperature", *meta.Temperature);
  }
}

bool Tracer::Recording(const Context& ctx) const { return on() && ctx.span().Recording(); }

std::optional<std::map<std::string, std::string>> Tracer::TraceHeaders(const Context& ctx) const {
  if (!on()) return std::nullopt;
  SpanContext sc = ctx.span().context();
  // An unsampled span still has a valid identity, so it still yields headers and the trace keeps
  // propagating.
  if (!sc.IsValid()) return std::nullopt;
  std::map<std::string, std::string> headers;
  InjectTraceContext(sc, headers);
  // The traceparent text is copied under x-ai-traceparent, the header downstreamLink reads when an
  // upstream stream starts.
  if (auto it = headers.find("traceparent"); it != headers.end() && !it->second.empty()) {
    headers["x-ai-traceparent"] = it->second;
  }
  return headers;
}

bool Tracer::CaptureContent() const { return state_ && state_->CaptureContent; }

Tracer Tracer::WithCaptureContent(bool capture) const {
  // An absent tracer stays absent.
  if (!state_) return Tracer();
  // Copies the state, so the pipeline pointer is shared while tracers already handed out keep
  // their own flag.
  auto copy = std::make_shared<internal::TracerState>(*state_);
  copy->CaptureContent = capture;
  return Tracer(std::move(copy));
}

std::pair<std::string, std::string> TraceIDs(const Context& ctx) {
  SpanContext sc = ctx.span().context();
  // Both texts are empty when the context has no valid identity.
  if (!sc.IsValid()) return {"", ""};
  return {sc.TraceIDHex(), sc.SpanIDHex()};
}

}  // namespace gw::telemetry
