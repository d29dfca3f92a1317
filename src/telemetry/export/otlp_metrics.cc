/*
 * Turns one collected ResourceMetrics into an OTLP ExportMetricsServiceRequest and sends it with a
 * blocking gRPC call. ToOTLP builds the request, passing attributes through SetAttributes and
 * numbers through SetNumber. OTLPMetricExporter's Export calls ToOTLP once and makes a single RPC,
 * with no retries. Export shares a pointer to the in-flight call's context with Cancel under a
 * mutex, so another thread can abort a stuck export. NewOTLPMetricExporter builds the channel
 * first and creates no exporter when that fails.
 */
#include "telemetry/export/otlp_metrics.h"

#include <grpcpp/grpcpp.h>

#include <mutex>

#include "json/text.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.grpc.pb.h"
#include "telemetry/export/otlp_channel.h"

namespace gw::telemetry {
namespace {

namespace collector = opentelemetry::proto::collector::metrics::v1;
namespace pb = opentelemetry::proto::metrics::v1;
namespace common = opentelemetry::proto::common::v1;

uint64_t UnixNanos(std::chrono::system_clock::time_point t) {
  // Nanoseconds since the Unix epoch, the unit of every OTLP timestamp.
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

template <typename Attrs>
void SetAttributes(google::protobuf::RepeatedPtrField<common::KeyValue>* out, const Attrs& attrs) {
  for (const auto& [k, v] : attrs) {
    common::KeyValue* kv = out->Add();
    kv->set_key(k);
    // The wire's strings must be valid UTF-8 (a receiver rejects the whole
    // request otherwise); recorded values may be cut inside a character.
    kv->mutable_value()->set_string_value(json::ReplaceInvalidUTF8(v));
  }
}

template <typename Point>
void SetNumber(Point* out, const sdk::Point& p) {
  // An integer point keeps its exact value as as_int; any other value is read as a double.
  if (const auto* i = std::get_if<int64_t>(&p.Value)) {
    out->set_as_int(*i);
  } else {
    out->set_as_double(std::get<double>(p.Value));
  }
}

class OTLPMetricExporter final : public sdk::MetricExporter {
 public:
  explicit OTLPMetricExporter(std::shared_ptr<grpc::Channel> channel)
      : stub_(collector::MetricsService::NewStub(channel)) {}

  Status Export(const sdk::ResourceMetrics& metrics, sdk::Deadline deadline) override {
    const auto request = ToOTLP(metrics);
    collector::ExportMetricsServiceResponse response;
    grpc::ClientContext ctx;
    // gRPC takes a wall-clock deadline, so the time left on the steady clock is added to the
    // system clock's now. A deadline already past gives a past wall-clock deadline and the call
    // fails at once.
    ctx.set_deadline(std::chrono::system_clock::now() + (deadline - std::chrono::steady_clock::now()));
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Published only while the call runs, so Cancel reaches this call during the RPC and finds
      // nothing once Export has returned.
      active_ = &ctx;
    }
    const grpc::Status st = stub_->Export(&ctx, request, &response);
    {
      std::lock_guard<std::mutex> lock(mu_);
      active_ = nullptr;
    }
    if (!st.ok()) {
      return Error::WithCode(st.error_code(), "otlp metric export: rpc error: code = " +
                                                  std::to_string(st.error_code()) + " desc = " + st.error_message());
    }
    // A call that succeeds can still report rejected points; that is returned as an error carrying
    // the count and the collector's message.
    if (response.has_partial_success() && response.partial_success().rejected_data_points() > 0) {
      return Error("otlp metric export: " + std::to_string(response.partial_success().rejected_data_points()) +
                   " data points rejected: " + response.partial_success().error_message());
    }
    return {};
  }

  // Nothing to release here: each export owns its own context, and the stub lives as long as the
  // exporter.
  Status Shutdown(sdk::Deadline) override { return {}; }

  void Cancel() override {
    std::lock_guard<std::mutex> lock(mu_);
    // TryCancel makes the blocked Export return a CANCELLED status, which Export reports as an rpc
    // error.
    if (active_ != nullptr) active_->TryCancel();
  }

 private:
  std::unique_ptr<collector::MetricsService::Stub> stub_;
  std::mutex mu_;
  grpc::ClientContext* active_ = nullptr;  // the export in flight
};

}  // namespace

collector::ExportMetricsServiceRequest ToOTLP(const sdk::ResourceMetrics& metrics) {
  collector::ExportMetricsServiceRequest req;
  pb::ResourceMetrics* rm = req.add_resource_metrics();
  SetAttributes(rm->mutable_resource()->mutable_attributes(), metrics.Resource.attributes());
  pb::ScopeMetrics* sm = rm->add_scope_metrics();
  sm->mutable_scope()->set_name(metrics.Scope);
  const uint64_t start = UnixNanos(metrics.Start);
  const uint64_t now = UnixNanos(metrics.Time);
  for (const sdk::MetricData& m : metrics.Metrics) {
    // A metric with no points is left out entirely rather than sent with an empty body.
    if (m.Points.empty()) continue;
    pb::Metric* out = sm->add_metrics();
    out->set_name(m.Name);
    out->set_description(m.Description);
    out->set_unit(m.Unit);
    switch (m.Kind) {
      case sdk::InstrumentKind::kCounter:
      case sdk::InstrumentKind::kUpDownCounter: {
        pb::Sum* sum = out->mutable_sum();
        // Counters and up-down counters become cumulative sums carrying both the collection start
        // and the current time; only counters are marked monotonic.
        sum->set_aggregation_temporality(pb::AGGREGATION_TEMPORALITY_CUMULATIVE);
        sum->set_is_monotonic(m.Kind == sdk::InstrumentKind::kCounter);
        for (const sdk::Point& p : m.Points) {
          pb::NumberDataPoint* dp = sum->add_data_points();
          SetAttributes(dp->mutable_attributes(), p.Attributes);
          dp->set_start_time_unix_nano(start);
          dp->set_time_unix_nano(now);
          SetNumber(dp, p);
        }
        break;
      }
      case sdk::InstrumentKind::kObservableGauge: {
        pb::Gauge* gauge = out->mutable_gauge();
        for (const sdk::Point& p : m.Points) {
          pb::NumberDataPoint* dp = gauge->add_data_points();
          SetAttributes(dp->mutable_attributes(), p.Attributes);
          // Gauges are instantaneous, so their points carry only the current time and no start
          // time.
          dp->set_time_unix_nano(now);
          SetNumber(dp, p);
        }
        break;
      }
      case sdk::InstrumentKind::kHistogram: {
        pb::Histogram* hist = out->mutable_histogram();
        hist->set_aggregation_temporality(pb::AGGREGATION_TEMPORALITY_CUMULATIVE);
        for (const sdk::Point& p : m.Points) {
          const auto& h = std::get<sdk::HistogramPoint>(p.Value);
          pb::HistogramDataPoint* dp = hist->add_data_points();
          SetAttributes(dp->mutable_attributes(), p.Attributes);
          dp->set_start_time_unix_nano(start);
          dp->set_time_unix_nano(now);
          dp->set_count(h.Count);
          dp->set_sum(h.Sum);
          for (double b : h.Bounds) dp->add_explicit_bounds(b);
          for (uint64_t c : h.Counts) dp->add_bucket_counts(c);
          // Min and max are sent only when the point has recorded values, since an empty histogram
          // has neither.
          if (h.Count > 0) {
            dp->set_min(h.Min);
            dp->set_max(h.Max);
          }
        }
        break;
      }
    }
  }
  return req;
}

Result<std::unique_ptr<sdk::MetricExporter>> NewOTLPMetricExporter(const std::string& endpoint, bool insecure) {
  Result<std::shared_ptr<grpc::Channel>> channel = NewOTLPChannel(endpoint, insecure);
  if (!channel) return channel.error();
  return std::unique_ptr<sdk::MetricExporter>(new OTLPMetricExporter(std::move(*channel)));
}

}  // namespace gw::telemetry
