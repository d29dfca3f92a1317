#include "telemetry/tracer.h"

#include "telemetry/tracer_state.h"

namespace gw::telemetry {

namespace {
constexpr char kHex[] = "0123456789abcdef";

template <size_t N>
bool AllZero(const std::array<uint8_t, N>& id) {
  for (uint8_t b : id)
    if (b != 0) return false;
  return true;
}

template <size_t N>
std::string Hex(const std::array<uint8_t, N>& id) {
  std::string out(2 * N, '0');
  for (size_t i = 0; i < N; ++i) {
    out[2 * i] = kHex[id[i] >> 4];
    out[2 * i + 1] = kHex[id[i] & 0x0f];
  }
  return out;
}
}  // namespace

bool SpanContext::IsValid() const { return !AllZero(trace_id) && !AllZero(span_id); }
std::string SpanContext::TraceIDHex() const { return Hex(trace_id); }
std::string SpanContext::SpanIDHex() const { return Hex(span_id); }

// Until the tracing core lands, only absent tracers and spans exist: every
// operation below is the absent path.

void Span::End(const Error*) const {}
void Span::SetName(std::string_view) const {}
void Span::SetAttrs(KeyValues) const {}
void Span::SetStructuredAttrs(KeyValues) const {}
void Span::SetInt(std::string_view, int64_t) const {}
void Span::SetBool(std::string_view, bool) const {}
bool Span::SetStringSlice(std::string_view, const std::vector<std::string>&) const { return false; }
void Span::AddEvent(std::string_view, KeyValues) const {}
void Span::AddEventAt(std::string_view, std::chrono::system_clock::time_point, KeyValues) const {}
bool Span::Recording() const { return false; }
void Span::ObserveStreaming(bool) const {}
void Span::ObserveChatResponse(const ChatResponseMetadata&) const {}
void Span::EndProviderCall(const ProviderExchangeResult&) const {}
void Span::EndStream(std::string_view, int) const {}
SpanContext Span::context() const { return remote_; }
Span Span::FromContext(SpanContext parent) {
  Span s;
  s.remote_ = std::move(parent);
  return s;
}

bool Tracer::on() const { return false; }
Started Tracer::StartStream(const Context& ctx, const StreamStart&) const { return {ctx, Span()}; }
Started Tracer::Stage(const Context& ctx, std::string_view) const { return {ctx, Span()}; }
Started Tracer::Step(const Context& ctx, std::string_view) const { return {ctx, Span()}; }
Started Tracer::ProviderCall(const Context& ctx, const ProviderExchangeSpan&) const { return {ctx, Span()}; }
void Tracer::ObserveChatRequest(const Context&, const ChatRequestMetadata&) const {}
bool Tracer::Recording(const Context&) const { return false; }
std::optional<std::map<std::string, std::string>> Tracer::TraceHeaders(const Context&) const {
  return std::nullopt;
}
bool Tracer::CaptureContent() const { return false; }
Tracer Tracer::WithCaptureContent(bool) const { return *this; }

std::pair<std::string, std::string> TraceIDs(const Context& ctx) {
  SpanContext sc = ctx.span().context();
  if (!sc.IsValid()) return {"", ""};
  return {sc.TraceIDHex(), sc.SpanIDHex()};
}

}  // namespace gw::telemetry
