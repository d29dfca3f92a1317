#pragma once

// One exchange on one ext_proc stream. Envoy's two filters each open a
// stream for every exchange that passes them; the first request-headers
// message tells which filter this stream serves, and from then on the
// Exchange hands each message to that role's object, as Envoy's own filter
// keeps a decoding and an encoding state: DownstreamExchange
// (downstream.h) and UpstreamExchange (upstream.h). What both roles do alike
// is written once here: the stream's logger, span and timing, the labels of
// the exchange, refusals, and the completion record.

#include <google/protobuf/struct.pb.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "extproc/headers.h"
#include "extproc/limits_gate.h"
#include "extproc/stream_handler.h"
#include "identity/resolver.h"
#include "limits/limiter.h"
#include "limits/store.h"
#include "log/logger.h"
#include "metering/meter.h"
#include "pipeline/pii.h"
#include "pipeline/processor.h"
#include "policy/store.h"
#include "telemetry/metrics.h"
#include "telemetry/tracer.h"

namespace gw::extproc {

// Which of Envoy's two ext_proc filters a stream serves; learnt from the
// first request-headers message.
enum class StreamRole : int {
  kUnclassified = 0,  // no request headers seen yet
  kDownstream = 1,    // the filter in front of Envoy's router
  kUpstream = 2,      // the filter on the selected provider cluster
};

// The role as metric and span labels spell it: "unclassified",
// "downstream" or "upstream".
std::string_view phaseLabel(StreamRole role);

// Dependencies are the collaborators every stream shares, built once by the
// server and read-only afterwards. Each is safe for concurrent use.
struct Dependencies {
  Dependencies(std::shared_ptr<const pipeline::RequestProcessor> processor, std::shared_ptr<metering::Meter> usage,
               log::Logger extprocLogger)
      : proc(std::move(processor)), meter(std::move(usage)), logger(std::move(extprocLogger)) {}

  std::shared_ptr<const pipeline::RequestProcessor> proc;
  std::shared_ptr<metering::Meter> meter;
  log::Logger logger;  // component "extproc"
  identity::Resolver resolver{identity::Config{}};
  policy::Store policy;  // absent: no listener policy is ever applied
  // Token budgets and rate limits; both absent: limits off.
  limits::Store limitsStore;
  std::shared_ptr<limits::Limiter> limiter;
  telemetry::Telemetry tel;  // absent: no metrics, no spans
};

// The most a capture buffer holds.
inline constexpr size_t kCaptureLimit = 1 << 20;

// CaptureBuffer collects a body across messages, up to kCaptureLimit bytes.
// Once a chunk would take it past that, it is released and stays empty and
// overflowed for the rest of the stream.
class CaptureBuffer {
 public:
  // Appends `chunk`; nothing once overflowed, or for an empty chunk.
  void Remember(std::string_view chunk);
  // Frees what was collected; an overflowed buffer stays overflowed.
  void Release() { std::string().swap(bytes_); }

  const std::string& Bytes() const { return bytes_; }
  bool Overflowed() const { return overflow_; }

 private:
  std::string bytes_;
  bool overflow_ = false;
};

// The error type of the refusals of a malformed request.
inline constexpr std::string_view kInvalidRequest = "invalid_request";

// The backend Envoy selected, as the attributes of the request headers name
// it: the "ostrel.inference" namespace of the upstream host, else of the
// cluster.
struct Backend {
  std::optional<google::protobuf::Struct> metadata;
  std::string adapter;  // the provider adapter it names; empty: none
};

// What the exchange is about, as its records and spans name it. Each role
// fills in what its filter learns; the downstream role names no provider
// and no cluster.
struct ExchangeLabels {
  std::string requestID;
  std::string tenant;
  std::string provider;  // upstream only
  std::string cluster;   // upstream only
  // Upstream: the backend's model, then the routed model. Downstream: the
  // model the body names.
  std::string model;
};

// How an exchange ended, as "request completed" and the request metrics
// report it.
struct Outcome {
  std::string_view outcome;  // "served", "error", "denied"; empty: none
  int status = 0;
  bool counted = false;  // whether the exchange is reported at all
};

// What a role adds to the exchange's completion record.
struct RoleCompletion {
  Outcome outcome;  // a refusal of either role overrides it
  bool streamed = false;
  std::optional<metering::Usage> usage;   // the settled usage
  bool usageEstimated = false;            // usage is the limits gate's estimate
  std::optional<std::string_view> abort;  // why a streamed answer was cut
  std::optional<int> attempt;             // Envoy's attempt count
};

// ExchangeCore is the state and the steps both roles share. It belongs to
// one Exchange; only that Exchange and its role object reach into it.
class ExchangeCore {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ExchangeCore(std::shared_ptr<const Dependencies> deps);
  // The role object keeps a reference: the core stays where it was built.
  ExchangeCore(const ExchangeCore&) = delete;
  ExchangeCore& operator=(const ExchangeCore&) = delete;

  // Starts the stream span with the labels learnt so far (the request
  // headers continue a trace they carry) and binds its trace id to the
  // stream's logger.
  void startStreamSpan();

  // The immediate refusal `status` with `body`; the exchange is then
  // denied, counted under `reason` (a literal of the gateway's own).
  pb::ProcessingResponse refuse(int status, std::string_view reason, std::string_view body);

  // The immediate answer to a pipeline failure: 400 for a body that is no
  // chat request or names no model, 403 for blocked personal data, 502 for
  // anything else. It notes the refusal reason but not the status: whether
  // the exchange is denied is the caller's to say.
  pb::ProcessingResponse errorResponse(const Error& err);

 private:
  friend class Exchange;
  friend class DownstreamExchange;
  friend class UpstreamExchange;

  const std::shared_ptr<const Dependencies> deps_;
  const telemetry::Metrics& metrics_;
  const telemetry::Tracer& tracer_;
  log::Logger log_;  // the stream's logger: gains request_id and trace_id
  StreamRole role_ = StreamRole::kUnclassified;
  Headers headers_;  // the request headers, lower-case names
  ExchangeLabels labels_;
  // From the listener's policy: the request-side engine and whether the
  // body's model may choose the route.
  std::shared_ptr<const pipeline::PIIEngine> pii_;
  bool bodyModelRouting_ = false;
  // Downstream: the listener's limits text, brought into force once the
  // caller is known.
  std::string limitsText_;
  // Token budgets and rate limits of this exchange: the downstream role
  // reserves, the upstream role settles.
  LimitsGate limits_;
  int denyStatus_ = 0;           // the status of a refusal this stream answered with
  std::string_view denyReason_;  // why, as counted: a literal of the gateway's own
  telemetry::Context streamCtx_;
  telemetry::Span streamSpan_;
  const Clock::time_point startedAt_;
};

// The rules of one role: its answer to each message kind, and its part of
// the completion. The Exchange hands it the messages strictly in turn.
class ExchangeRole {
 public:
  virtual ~ExchangeRole() = default;

  // The request headers, once the Exchange has read what both roles need
  // (headers, request id, policy). `backend` is the selected backend's
  // metadata as the attributes name it.
  virtual pb::ProcessingResponse handleRequestHeaders(const Attributes& attributes, const Backend& backend) = 0;
  // A buffered request body (the Exchange refuses a chunked one).
  virtual pb::ProcessingResponse handleRequestBody(std::string_view body) = 0;
  virtual pb::ProcessingResponse handleResponseHeaders(const pb::HttpHeaders& message) = 0;
  // A response-body message with bytes, or the one that ends the body.
  virtual pb::ProcessingResponse handleResponseBody(const pb::HttpBody& message) = 0;

  // The completion's first steps: what the role still settles or observes,
  // and what it reports. `streamEnd` ended the stream at `endedAt`.
  virtual RoleCompletion complete(const Error& streamEnd, ExchangeCore::Clock::time_point endedAt) = 0;
  // The completion's last steps, after the record: what the role hands
  // back (the in-flight count, the provider-call metrics and span).
  virtual void release() = 0;
};

// Exchange is the StreamHandler of one ext_proc stream. It chooses the role
// at the first request-headers message and keeps it for the stream's life;
// a stream that begins with another message is read by the downstream
// rules until then. It is driven by one thread at a time (the stream server
// guarantees it) and takes no locks; everything it shares with other
// streams lives in Dependencies.
class Exchange final : public StreamHandler {
 public:
  explicit Exchange(std::shared_ptr<const Dependencies> deps);
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange() override;

  // StreamHandler.
  Result<pb::ProcessingResponse> Handle(const pb::ProcessingRequest& request) override;
  void Finish(const Error& streamEnd) noexcept override;
  std::string_view PhaseLabel() const override { return phaseLabel(core_.role_); }
  const log::Logger& Log() const override { return core_.log_; }
  const telemetry::Context& StreamContext() const override { return core_.streamCtx_; }

 private:
  using Clock = ExchangeCore::Clock;

  pb::ProcessingResponse handleRequestHeaders(const pb::HttpHeaders& message, const Attributes& attributes);
  pb::ProcessingResponse handleRequestBody(const pb::HttpBody& message);
  pb::ProcessingResponse handleResponseBody(const pb::HttpBody& message);
  // Fixes the role at the first request headers; later ones keep it.
  void chooseRole(bool upstream);
  // The role's object; the downstream rules before any request headers.
  ExchangeRole& role();
  void finishExchange(const Error& streamEnd, Clock::time_point endedAt);
  void logCompletion(const Outcome& outcome, const RoleCompletion& report) const;

  ExchangeCore core_;
  std::unique_ptr<ExchangeRole> role_;
  std::chrono::nanoseconds handlerTime_{0};  // time spent inside Handle
  bool finished_ = false;
};

}  // namespace gw::extproc
