// Fuzzes the trace context a request carries: traceparent, tracestate and
// x-ai-traceparent as a client or another filter may send them. Input: one
// flag byte (bit 0: the stream is upstream, bit 1: sample every root), then
// the three header values separated by 0xFF bytes. Beyond not crashing: a
// usable traceparent formats back to a value that parses to the same
// context; a tracestate's normal form is its own normal form and never
// longer than the input; the stream span joins a usable parent, is marked
// when the header was present but unusable, links only to another trace,
// and stamps a traceparent and an identical x-ai-traceparent that parse to
// its own context.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/propagation.h"
#include "telemetry/sdk/trace/span_data.h"
#include "telemetry/tracer.h"
#include "telemetry/tracing.h"

namespace {

using namespace gw::telemetry;

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz_trace_context: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

class LastSpan final : public SpanProcessor {
 public:
  void OnEnd(SpanData&& span) override {
    std::lock_guard lock(mu);
    spans.push_back(std::move(span));
  }
  gw::Status ForceFlush(std::chrono::steady_clock::time_point) override { return {}; }
  gw::Status Shutdown(std::chrono::steady_clock::time_point) override { return {}; }
  std::mutex mu;
  std::vector<SpanData> spans;
};

bool SameContext(const SpanContext& a, const SpanContext& b) {
  return a.TraceID == b.TraceID && a.SpanID == b.SpanID && a.IsSampled() == b.IsSampled();
}

void CheckTraceparent(std::string_view value) {
  const SpanContext sc = ParseTraceparent(value);
  if (!sc.IsValid()) return;
  if (!sc.Remote || (sc.Flags & ~0x01) != 0) fail("parsed context not remote or flags beyond sampled", value);
  const std::string formatted = FormatTraceparent(sc);
  if (formatted.size() != 55) fail("formatted traceparent of the wrong size", formatted);
  if (!SameContext(ParseTraceparent(formatted), sc)) fail("formatted traceparent does not round-trip", value);
  if (value.find(sc.TraceIDHex()) == std::string_view::npos) fail("trace id not taken from the value", value);
}

void CheckTracestate(std::string_view value) {
  const std::string normal = ParseTracestate(value);
  if (normal.size() > value.size()) fail("tracestate grew", value);
  if (ParseTracestate(normal) != normal) fail("tracestate normal form is not stable", value);
}

void CheckStream(bool upstream, bool sample_all, std::string_view traceparent, std::string_view tracestate,
                 std::string_view stamped) {
  auto spans = std::make_shared<LastSpan>();
  const Tracer tracer = NewTracer(spans, Sampler(sample_all ? 1 : 0), "fuzz", false);
  StreamStart start;
  start.Phase = upstream ? "upstream" : "downstream";
  if (!traceparent.empty()) start.Headers["traceparent"] = std::string(traceparent);
  if (!tracestate.empty()) start.Headers["tracestate"] = std::string(tracestate);
  if (!stamped.empty()) start.Headers["x-ai-traceparent"] = std::string(stamped);

  const SpanContext inbound = ExtractTraceContext(start.Headers);
  const Started s = tracer.StartStream(Context(), start);
  const SpanContext sc = s.Span.context();
  if (!sc.IsValid()) fail("stream span without a valid context", traceparent);
  if (inbound.IsValid()) {
    if (sc.TraceID != inbound.TraceID || sc.IsSampled() != inbound.IsSampled()) {
      fail("stream span does not follow its usable parent", traceparent);
    }
  } else if (sc.IsSampled() != sample_all) {
    fail("root sampled against the ratio", traceparent);
  }

  const auto headers = tracer.TraceHeaders(s.Context);
  if (!headers) fail("no trace headers for a valid span", traceparent);
  const std::string& tp = headers->at("traceparent");
  if (headers->at("x-ai-traceparent") != tp) fail("x-ai-traceparent differs from traceparent", tp);
  if (!SameContext(ParseTraceparent(tp), sc)) fail("stamped traceparent does not name the span", tp);
  if (auto it = headers->find("tracestate"); it != headers->end() && ParseTracestate(it->second) != it->second) {
    fail("stamped tracestate is not in normal form", it->second);
  }

  s.Span.EndStream("served", 200);
  if (!sc.IsSampled()) {
    if (!spans->spans.empty()) fail("an unsampled span was recorded", traceparent);
    return;
  }
  if (spans->spans.size() != 1) fail("a sampled span was not recorded once", traceparent);
  const SpanData& d = spans->spans[0];
  const bool marked = d.Attributes.Find("invalid_inbound_traceparent") != nullptr;
  if (marked != (!traceparent.empty() && !inbound.IsValid())) fail("invalid-inbound marker misplaced", traceparent);
  if (d.Links.size() > 1) fail("more than one link", stamped);
  if (!d.Links.empty()) {
    if (!upstream) fail("a downstream stream was linked", stamped);
    if (d.Links[0].Context.TraceID == sc.TraceID) fail("linked to its own trace", stamped);
    if (!SameContext(d.Links[0].Context, ParseTraceparent(stamped)))
      fail("link does not name the stamped span", stamped);
  } else if (upstream) {
    const SpanContext down = ParseTraceparent(stamped);
    if (down.IsValid() && down.TraceID != sc.TraceID) fail("missing link to another trace", stamped);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool upstream = (data[0] & 1) != 0;
  const bool sample_all = (data[0] & 2) != 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string_view parts[3];
  for (int i = 0; i < 3; ++i) {
    const size_t cut = i < 2 ? rest.find('\xff') : std::string_view::npos;
    parts[i] = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  }
  CheckTraceparent(parts[0]);
  CheckTraceparent(parts[2]);
  CheckTracestate(parts[1]);
  CheckStream(upstream, sample_all, parts[0], parts[1], parts[2]);
  return 0;
}
