/*
 * Exports finished spans to an OTLP collector over gRPC. BuildRequest puts a batch into one
 * ExportTraceServiceRequest under a single resource and scope, using ToProto for each span. Every
 * string goes through ValidUTF8, so the request is not rejected for bad encoding.
 * OTLPTraceExporter's Export sends that request and retries transient failures with doubling
 * backoff until its time budget runs out. Shutdown takes the same mutex to cancel the call in
 * flight and wake any backoff wait. SerializeTraceRequest gives the same encoding as bytes without
 * sending it.
 */
#include "telemetry/export/otlp_trace_exporter.h"

#include <grpcpp/client_context.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"
#include "telemetry/export/otlp_channel.h"

namespace gw::telemetry {

namespace {

namespace otlp_collector = opentelemetry::proto::collector::trace::v1;
namespace otlp_trace = opentelemetry::proto::trace::v1;
namespace otlp_common = opentelemetry::proto::common::v1;

using Clock = std::chrono::steady_clock;

// Retries of a failed export wait the first backoff, then twice as long
// each time up to 30 s, and stop when the export's time is up.
constexpr std::chrono::milliseconds kMaxBackoff{30000};

// The length of the UTF-8 sequence at s[i], or 0 when it is not a valid one
// (truncated, overlong, a surrogate, beyond U+10FFFF).
size_t SequenceLength(std::string_view s, size_t i) {
  // Bytes are read as unsigned so comparisons against 0x80 and above work where char is signed.
  auto at = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t b = at(i);
  if (b < 0x80) return 1;
  size_t n;
  uint8_t lo = 0x80, hi = 0xBF;
  // The lead byte fixes the length; bytes that can never lead a sequence, such as C0, C1 and F5
  // upward, fall to the final branch.
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    // After E0 the second byte must be at least A0, ruling out overlong three-byte forms, and
    // after ED at most 9F, ruling out surrogates. F0 and F4 do the same for overlong four-byte
    // forms and for code points beyond U+10FFFF.
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the string is invalid; a lone C3 as the last byte gives 0.
  if (i + n > s.size()) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  return n;
}

// `s` with every byte that does not start a valid UTF-8 sequence replaced by
// U+FFFD.
std::string ValidUTF8(std::string_view s) {
  // A first pass finds the first invalid byte, so a fully valid string is copied once with no
  // rebuilding.
  size_t i = 0;
  while (i < s.size()) {
    size_t n = SequenceLength(s, i);
    if (n == 0) break;
    i += n;
  }
  if (i == s.size()) return std::string(s);
  std::string out(s.substr(0, i));
  while (i < s.size()) {
    size_t n = SequenceLength(s, i);
    // Each invalid byte becomes one U+FFFD and scanning resumes at the next byte. A truncated E2
    // 82 at the end therefore yields two replacement characters, one for each byte.
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

void SetValue(otlp_common::AnyValue* out, const AttrValue& v) {
  // Each variant alternative maps to the matching AnyValue field; a string list becomes an array
  // of strings.
  if (const auto* s = std::get_if<std::string>(&v)) {
    out->set_string_value(ValidUTF8(*s));
  } else if (const auto* b = std::get_if<bool>(&v)) {
    out->set_bool_value(*b);
  } else if (const auto* i = std::get_if<int64_t>(&v)) {
    out->set_int_value(*i);
  } else if (const auto* d = std::get_if<double>(&v)) {
    out->set_double_value(*d);
  } else if (const auto* list = std::get_if<std::vector<std::string>>(&v)) {
    auto* array = out->mutable_array_value();
    for (const std::string& item : *list) array->add_values()->set_string_value(ValidUTF8(item));
  }
}

template <typename Repeated>
void SetAttributes(Repeated* out, const Attributes& attrs) {
  for (const Attribute& a : attrs.Items) {
    otlp_common::KeyValue* kv = out->Add();
    kv->set_key(ValidUTF8(a.Key));
    SetValue(kv->mutable_value(), a.Value);
  }
}

template <size_t N>
std::string Bytes(const std::array<uint8_t, N>& id) {
  // The fixed-size ID array is sent as its raw bytes, not as hex.
  return std::string(reinterpret_cast<const char*>(id.data()), N);
}

otlp_trace::Span::SpanKind Kind(SpanKind kind) {
  switch (kind) {
    case SpanKind::kServer:
      return otlp_trace::Span::SPAN_KIND_SERVER;
    case SpanKind::kClient:
      return otlp_trace::Span::SPAN_KIND_CLIENT;
    case SpanKind::kInternal:
      break;
  }
  // Internal, and any kind not listed above, maps to INTERNAL.
  return otlp_trace::Span::SPAN_KIND_INTERNAL;
}

// The span flags: the W3C trace flags, and whether the parent (or the
// linked span) is remote.
uint32_t Flags(const SpanContext& sc, bool remote) {
  // Only the trace-flags bits of the context's flags are kept. The has-is-remote bit is always
  // set, so the receiver knows the is-remote bit is meaningful.
  return (sc.Flags & otlp_trace::SPAN_FLAGS_TRACE_FLAGS_MASK) | otlp_trace::SPAN_FLAGS_CONTEXT_HAS_IS_REMOTE_MASK |
         (remote ? otlp_trace::SPAN_FLAGS_CONTEXT_IS_REMOTE_MASK : 0);
}

void ToProto(const SpanData& d, otlp_trace::Span* out) {
  out->set_trace_id(Bytes(d.Context.TraceID));
  out->set_span_id(Bytes(d.Context.SpanID));
  if (!d.Context.TraceState.empty()) out->set_trace_state(d.Context.TraceState);
  // The parent field is set only when the parent ID differs from a default SpanID.
  if (d.ParentSpanID != SpanID{}) out->set_parent_span_id(Bytes(d.ParentSpanID));
  out->set_flags(Flags(d.Context, d.ParentRemote));
  out->set_name(ValidUTF8(d.Name));
  out->set_kind(Kind(d.Kind));
  out->set_start_time_unix_nano(d.StartUnixNano);
  out->set_end_time_unix_nano(d.EndUnixNano);
  SetAttributes(out->mutable_attributes(), d.Attributes);
  out->set_dropped_attributes_count(d.Attributes.Dropped);
  for (const SpanEvent& e : d.Events) {
    auto* event = out->add_events();
    event->set_time_unix_nano(e.TimeUnixNano);
    event->set_name(ValidUTF8(e.Name));
    SetAttributes(event->mutable_attributes(), e.Attributes);
    event->set_dropped_attributes_count(e.Attributes.Dropped);
  }
  out->set_dropped_events_count(d.DroppedEvents);
  for (const SpanLink& l : d.Links) {
    auto* link = out->add_links();
    link->set_trace_id(Bytes(l.Context.TraceID));
    link->set_span_id(Bytes(l.Context.SpanID));
    if (!l.Context.TraceState.empty()) link->set_trace_state(l.Context.TraceState);
    SetAttributes(link->mutable_attributes(), l.Attributes);
    link->set_dropped_attributes_count(l.Attributes.Dropped);
    link->set_flags(Flags(l.Context, l.Context.Remote));
  }
  out->set_dropped_links_count(d.DroppedLinks);
  // An unset status leaves the status field absent; the description is sent only with an error
  // status.
  if (d.Status.Code == StatusCode::kError) {
    out->mutable_status()->set_code(otlp_trace::Status::STATUS_CODE_ERROR);
    out->mutable_status()->set_message(ValidUTF8(d.Status.Description));
  } else if (d.Status.Code == StatusCode::kOk) {
    out->mutable_status()->set_code(otlp_trace::Status::STATUS_CODE_OK);
  }
}

otlp_collector::ExportTraceServiceRequest BuildRequest(const std::vector<SpanData>& batch, const Resource& resource,
                                                       std::string_view scope_name) {
  otlp_collector::ExportTraceServiceRequest req;
  auto* rs = req.add_resource_spans();
  // Resource attributes are sent as string values only.
  for (const auto& [key, value] : resource.attributes()) {
    auto* kv = rs->mutable_resource()->add_attributes();
    kv->set_key(ValidUTF8(key));
    kv->mutable_value()->set_string_value(ValidUTF8(value));
  }
  auto* ss = rs->add_scope_spans();
  ss->mutable_scope()->set_name(std::string(scope_name));
  // Reserving avoids regrowing the repeated field for large batches.
  ss->mutable_spans()->Reserve(static_cast<int>(batch.size()));
  for (const SpanData& d : batch) ToProto(d, ss->add_spans());
  return req;
}

// The codes the OTLP protocol names as transient. A collector that is out
// of a resource says whether waiting helps by attaching a RetryInfo detail;
// without one (a batch too large, say) a retry would fail the same way.
bool Retryable(const grpc::Status& st) {
  switch (st.error_code()) {
    case grpc::StatusCode::CANCELLED:
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::ABORTED:
    case grpc::StatusCode::OUT_OF_RANGE:
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::DATA_LOSS:
      return true;
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      // The details are a serialised google.rpc.Status whose Any entries
      // carry their type URL verbatim.
      return st.error_details().find("google.rpc.RetryInfo") != std::string::npos;
    default:
      return false;
  }
}

std::string CodeName(grpc::StatusCode code) {
  static constexpr const char* kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  auto i = static_cast<size_t>(code);
  // The names follow gRPC's code numbering, so code 14 gives "Unavailable"; a number beyond the
  // table prints as Code(n).
  return i < std::size(kNames) ? kNames[i] : "Code(" + std::to_string(i) + ")";
}

Error RPCError(const grpc::Status& st) {
  return Error::WithCode(
      static_cast<int>(st.error_code()),
      "otlp trace export: rpc error: code = " + CodeName(st.error_code()) + " desc = " + st.error_message());
}

class OTLPTraceExporter final : public SpanExporter {
 public:
  OTLPTraceExporter(std::shared_ptr<grpc::Channel> channel, OTLPTraceExporterOptions options)
      : stub_(otlp_collector::TraceService::NewStub(std::move(channel))), options_(std::move(options)) {}

  Status Export(const std::vector<SpanData>& batch, Clock::time_point deadline) override {
    // An empty batch needs no RPC and succeeds.
    if (batch.empty()) return {};
    otlp_collector::ExportTraceServiceRequest req = BuildRequest(batch, options_.Resource, options_.ScopeName);
    // The whole export, retries included, must finish by the earlier of the caller's deadline and
    // Timeout from now.
    const Clock::time_point end = std::min(deadline, Clock::now() + options_.Timeout);
    std::chrono::milliseconds backoff = options_.FirstBackoff;
    for (;;) {
      grpc::ClientContext ctx;
      // gRPC takes deadlines on the wall clock.
      ctx.set_deadline(std::chrono::system_clock::now() + (end - Clock::now()));
      {
        std::lock_guard lock(mu_);
        // Checked before each attempt, so no new call starts after Shutdown, and current_ is only
        // set under the lock Shutdown takes.
        if (shutDown_) return Error("otlp trace export: exporter is shut down");
        current_ = &ctx;
      }
      otlp_collector::ExportTraceServiceResponse resp;
      grpc::Status st = stub_->Export(&ctx, req, &resp);
      {
        std::lock_guard lock(mu_);
        current_ = nullptr;
      }
      if (st.ok()) return partialSuccess(resp);
      // A retry happens only if the backoff would end before the budget does. With 200 ms left and
      // a 500 ms backoff, the error is returned at once.
      if (!Retryable(st) || Clock::now() + backoff >= end) return RPCError(st);
      std::unique_lock lock(mu_);
      // Waits out the backoff; Shutdown's notify ends the wait early and the last error is
      // returned.
      if (wake_.wait_for(lock, backoff, [&] { return shutDown_; })) return RPCError(st);
      // Doubling is capped: with a first backoff of 1 s the waits go 1, 2, 4, 8, 16, 30, 30 s.
      backoff = std::min(backoff * 2, kMaxBackoff);
    }
  }

  Status Shutdown(Clock::time_point) override {
    std::lock_guard lock(mu_);
    shutDown_ = true;
    // Cancelling makes the blocked call return CANCELLED. Export then sees shutDown_, either in
    // its backoff wait or before its next attempt, and stops.
    if (current_ != nullptr) current_->TryCancel();
    wake_.notify_all();
    return {};
  }

 private:
  static Status partialSuccess(const otlp_collector::ExportTraceServiceResponse& resp) {
    if (!resp.has_partial_success()) return {};
    const auto& partial = resp.partial_success();
    // A partial success with no rejected spans and no message counts as full success; a message
    // alone still gives an error reporting 0 rejected spans.
    if (partial.rejected_spans() == 0 && partial.error_message().empty()) return {};
    return Error("otlp trace export: collector rejected " + std::to_string(partial.rejected_spans()) +
                 " spans: " + partial.error_message());
  }

  const std::unique_ptr<otlp_collector::TraceService::Stub> stub_;
  const OTLPTraceExporterOptions options_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool shutDown_ = false;
  grpc::ClientContext* current_ = nullptr;  // the call in progress, for Shutdown to cancel
};

}  // namespace

Result<std::unique_ptr<SpanExporter>> NewOTLPTraceExporter(OTLPTraceExporterOptions options) {
  Result<std::shared_ptr<grpc::Channel>> channel = NewOTLPChannel(options.Endpoint, options.Insecure);
  if (!channel) return channel.error();
  return std::unique_ptr<SpanExporter>(new OTLPTraceExporter(std::move(*channel), std::move(options)));
}

std::string SerializeTraceRequest(const std::vector<SpanData>& batch, const Resource& resource,
                                  std::string_view scope_name) {
  // The same bytes Export would send for this batch, resource and scope name.
  return BuildRequest(batch, resource, scope_name).SerializeAsString();
}

}  // namespace gw::telemetry
