#pragma once

// Test support for the exchange: ext_proc messages as Envoy sends them,
// an exchange over the real pipeline and adapters (with switches that make
// chosen pipeline steps fail, and a record of the decoders asked for), a
// policy store, logs, metering records, metrics and spans kept in memory,
// and a reader that compares an answer with its expected text form field
// by field, repeated fields in order.

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "extproc/exchange.h"
#include "pipeline/pii.h"
#include "pipeline/pipeline.h"
#include "policy/store.h"
#include "providers/gemini/adapter.h"
#include "providers/openai/adapter.h"
#include "providers/registry.h"
#include "support/capture_sink.h"
#include "telemetry/instruments.h"
#include "telemetry/sdk/metrics/meter.h"
#include "telemetry/span_collector.h"
#include "telemetry/tracing.h"

namespace gw::extproc::testing {

// The key Envoy gives the one attribute entry, whatever the filter's name.
inline constexpr std::string_view kAttributeEntry = "envoy.filters.http.ext_proc";

// A caller identity as Envoy forwards it.
inline constexpr std::string_view kXFCC = "By=spiffe://td/gw;URI=spiffe://td/ap/acme/ns/team/svc/web";

// Metadata text for a backend: the "ostrel.inference" namespace with the
// given members (an empty value leaves the member out).
inline std::string backendMetadata(std::string_view adapter, std::string_view model = "") {
  std::string fields;
  if (!adapter.empty())
    fields += R"( fields { key: "adapter" value { string_value: ")" + std::string(adapter) + R"(" } })";
  if (!model.empty()) fields += R"( fields { key: "model" value { string_value: ")" + std::string(model) + R"(" } })";
  return R"(filter_metadata { key: "ostrel.inference" value {)" + fields + " } }";
}

// Metadata text for a listener policy.
inline std::string listenerMetadata(bool bodyModelRouting, std::string_view pii = "") {
  std::string fields = std::string(R"( fields { key: "body_model_routing" value { bool_value: )") +
                       (bodyModelRouting ? "true" : "false") + " } }";
  if (!pii.empty()) {
    std::string escaped;
    for (char c : pii) {
      if (c == '"' || c == '\\') escaped += '\\';
      escaped += c;
    }
    fields += R"( fields { key: "pii" value { string_value: ")" + escaped + R"(" } })";
  }
  return R"(filter_metadata { key: "ostrel.inference.policy" value {)" + fields + " } }";
}

// The attributes of a request-headers message: name → text value.
using AttrList = std::vector<std::pair<std::string, std::string>>;

// What the upstream filter of a provider cluster sends: an endpoint without
// metadata ("NULL"), the cluster's metadata and name, the listener's policy.
inline AttrList upstreamAttrs(std::string_view adapter, std::string_view model, std::string_view cluster = "c1",
                              std::string_view listener = "") {
  return {{"xds.upstream_host_metadata", "NULL"},
          {"xds.cluster_metadata", backendMetadata(adapter, model)},
          {"xds.cluster_name", std::string(cluster)},
          {"xds.listener_metadata", std::string(listener)}};
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The request line of the one endpoint the gateway serves.
inline constexpr std::string_view kServedMethodValue = "POST";
inline constexpr std::string_view kServedPathValue = "/v1/chat/completions";

// A request-headers message. Like Envoy, it always carries :method and
// :path: POST to the chat-completions path unless `headers` names them.
inline pb::ProcessingRequest requestHeaders(const HeaderList& headers, const AttrList& attrs = {}) {
  pb::ProcessingRequest r;
  auto* map = r.mutable_request_headers()->mutable_headers();
  const auto names = [&](std::string_view key) {
    for (const auto& h : headers)
      if (h.first == key) return true;
    return false;
  };
  for (const auto& [k, v] : {std::pair{":method", kServedMethodValue}, std::pair{":path", kServedPathValue}}) {
    if (names(k)) continue;
    auto* h = map->add_headers();
    h->set_key(k);
    h->set_raw_value(std::string(v));
  }
  for (const auto& [k, v] : headers) {
    auto* h = map->add_headers();
    h->set_key(k);
    h->set_raw_value(v);
  }
  if (!attrs.empty()) {
    auto& entry = (*r.mutable_attributes())[std::string(kAttributeEntry)];
    for (const auto& [k, v] : attrs) (*entry.mutable_fields())[k].set_string_value(v);
  }
  return r;
}

inline pb::ProcessingRequest requestBody(std::string body, bool endOfStream = true) {
  pb::ProcessingRequest r;
  r.mutable_request_body()->set_body(std::move(body));
  r.mutable_request_body()->set_end_of_stream(endOfStream);
  return r;
}

inline pb::ProcessingRequest responseHeaders(std::string_view status, std::string_view contentType,
                                             const HeaderList& extra = {}) {
  HeaderList headers = {{":status", std::string(status)}};
  if (!contentType.empty()) headers.emplace_back("content-type", std::string(contentType));
  headers.insert(headers.end(), extra.begin(), extra.end());
  pb::ProcessingRequest r;
  auto* map = r.mutable_response_headers()->mutable_headers();
  for (const auto& [k, v] : headers) {
    auto* h = map->add_headers();
    h->set_key(k);
    h->set_raw_value(v);
  }
  return r;
}

inline pb::ProcessingRequest responseBody(std::string body, bool endOfStream) {
  pb::ProcessingRequest r;
  r.mutable_response_body()->set_body(std::move(body));
  r.mutable_response_body()->set_end_of_stream(endOfStream);
  return r;
}

// The expected answer, written in the protocol-buffers text format.
inline pb::ProcessingResponse answer(std::string_view text) {
  pb::ProcessingResponse r;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(std::string(text), &r)) << text;
  return r;
}

// Field-by-field equality; repeated fields (header lists) in order.
inline ::testing::AssertionResult SameAnswer(const pb::ProcessingResponse& got, const pb::ProcessingResponse& want) {
  if (google::protobuf::util::MessageDifferencer::Equals(got, want)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got:\n" << got.DebugString() << "want:\n" << want.DebugString();
}

// Keeps every metering record.
class RecordingMeter final : public metering::Meter {
 public:
  void MeterRecord(const telemetry::Context&, const metering::Record& record) override {
    std::lock_guard lock(mu_);
    records_.push_back(record);
  }
  std::vector<metering::Record> Records() const {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<metering::Record> records_;
};

// The real pipeline, with switches that make one of its steps fail the way
// a broken provider answer or a missing adapter would.
class FaultyProcessor final : public pipeline::RequestProcessor {
 public:
  explicit FaultyProcessor(std::shared_ptr<const pipeline::RequestProcessor> inner) : inner_(std::move(inner)) {}

  bool failDecoder = false;
  bool failTransformError = false;
  bool failTransformResponse = false;
  mutable int transformResponseCalls = 0;
  // The options of every stream decoder asked for, in order.
  mutable std::vector<providers::DecodeOptions> decoderOptions;

  Result<std::unique_ptr<providers::StreamDecoder>> NewStreamDecoder(
      std::string_view provider, const providers::DecodeOptions& options) const override {
    decoderOptions.push_back(options);
    if (failDecoder) return Error("pipeline: no decoder today");
    return inner_->NewStreamDecoder(provider, options);
  }
  Result<pipeline::PreparedRequest> PrepareRequest(const telemetry::Context& ctx, std::string_view body,
                                                   const pipeline::PIIEngine* engine) const override {
    return inner_->PrepareRequest(ctx, body, engine);
  }
  Result<std::string> TransformError(std::string_view provider, int status, std::string_view body) const override {
    if (failTransformError) return Error("pipeline: cannot normalise");
    return inner_->TransformError(provider, status, body);
  }
  Result<pipeline::TransformedRequest> TransformRequest(const telemetry::Context& ctx, std::string_view provider,
                                                        std::string_view model, std::string_view body,
                                                        const providers::RouteMeta& route) const override {
    return inner_->TransformRequest(ctx, provider, model, body, route);
  }
  Result<std::string> TransformResponse(const telemetry::Context& ctx, std::string_view provider,
                                        std::string_view model, std::string_view body) const override {
    ++transformResponseCalls;
    if (failTransformResponse) return Error("pipeline: cannot translate");
    return inner_->TransformResponse(ctx, provider, model, body);
  }

 private:
  std::shared_ptr<const pipeline::RequestProcessor> inner_;
};

// One gateway's worth of shared collaborators, recording into memory.
struct Gateway {
  struct Options {
    bool telemetry = true;
    bool policyStore = true;
    bool headerFallback = false;
  };

  explicit Gateway(Options o) {
    sink = std::make_shared<gw::testing::CaptureSink>();
    log::Logger logger(sink, log::kDebug);
    auto registry = providers::NewRegistry();
    registry->Register(providers::openai::NewAdapter());
    registry->Register(providers::gemini::NewAdapter());
    telemetry::Telemetry tel;
    if (o.telemetry) {
      meters = std::make_shared<telemetry::sdk::MeterProvider>(telemetry::sdk::MeterProvider::Options{{}, "test", {}});
      auto metrics = telemetry::internal::newInstruments(meters->GetMeter(), meters, "0", "0", true);
      EXPECT_TRUE(metrics.ok());
      spans = std::make_shared<telemetry::testing::SpanCollector>();
      tel = telemetry::Telemetry{metrics.ok() ? *metrics : telemetry::Metrics(),
                                 telemetry::NewTracer(spans, telemetry::Sampler(1), "test", false)};
    }
    pipe = pipeline::Pipeline::New(registry, log::Logger(log::NewFdSink(-1), log::kError + 1), tel);
    proc = std::make_shared<FaultyProcessor>(pipe);
    meter = std::make_shared<RecordingMeter>();

    Dependencies d(proc, meter, logger);
    d.resolver = identity::Resolver(identity::Config{o.headerFallback});
    d.tel = tel;
    if (o.policyStore) {
      d.policy = policy::NewStore(log::Logger(log::NewFdSink(-1), log::kError + 1), pipeline::NewPIIEngine,
                                  [p = pipe](std::shared_ptr<const pipeline::PIIEngine> e) { p->SetPIIEngine(e); });
    }
    deps = std::make_shared<const Dependencies>(std::move(d));
  }
  Gateway() : Gateway(Options{}) {}

  std::unique_ptr<Exchange> Stream() const { return std::make_unique<Exchange>(deps); }

  // The sum of an integer instrument's points whose attributes include
  // `attr` = `value` (any point when `attr` is empty).
  int64_t Sum(std::string_view name, std::string_view attr = "", std::string_view value = "") const {
    int64_t total = 0;
    if (!meters) return 0;
    for (const auto& m : meters->Collect().Metrics) {
      if (m.Name != name) continue;
      for (const auto& p : m.Points) {
        bool match = attr.empty();
        for (const auto& [k, v] : p.Attributes) match = match || (k == attr && v == value);
        if (!match) continue;
        if (const auto* i = std::get_if<int64_t>(&p.Value)) total += *i;
        if (const auto* h = std::get_if<telemetry::sdk::HistogramPoint>(&p.Value)) total += h->Count;
      }
    }
    return total;
  }

  // The sum and the count of a histogram's points whose attributes include
  // `attr` = `value`.
  std::pair<double, uint64_t> Histogram(std::string_view name, std::string_view attr, std::string_view value) const {
    std::pair<double, uint64_t> total{0, 0};
    if (!meters) return total;
    for (const auto& m : meters->Collect().Metrics) {
      if (m.Name != name) continue;
      for (const auto& p : m.Points) {
        bool match = false;
        for (const auto& [k, v] : p.Attributes) match = match || (k == attr && v == value);
        const auto* h = std::get_if<telemetry::sdk::HistogramPoint>(&p.Value);
        if (!match || h == nullptr) continue;
        total.first += h->Sum;
        total.second += h->Count;
      }
    }
    return total;
  }

  // Ended spans whose name starts with `prefix`: "extproc." for the stream
  // spans, "chat " for the provider-call spans.
  std::vector<telemetry::SpanData> Ended(std::string_view prefix) const {
    std::vector<telemetry::SpanData> out;
    if (!spans) return out;
    for (auto& s : spans->Spans()) {
      if (s.Name.starts_with(prefix)) out.push_back(std::move(s));
    }
    return out;
  }

  // Ended spans whose status carries `description`.
  int SpansWithError(std::string_view description) const {
    int n = 0;
    if (!spans) return 0;
    for (const auto& s : spans->Spans()) n += s.Status.Description == description ? 1 : 0;
    return n;
  }

  std::shared_ptr<gw::testing::CaptureSink> sink;
  std::shared_ptr<pipeline::Pipeline> pipe;
  std::shared_ptr<FaultyProcessor> proc;
  std::shared_ptr<RecordingMeter> meter;
  std::shared_ptr<telemetry::sdk::MeterProvider> meters;
  std::shared_ptr<telemetry::testing::SpanCollector> spans;
  std::shared_ptr<const Dependencies> deps;
};

// Sends `request` and returns the answer, failing the test on an error.
inline pb::ProcessingResponse send(Exchange& d, const pb::ProcessingRequest& request) {
  Result<pb::ProcessingResponse> r = d.Handle(request);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : pb::ProcessingResponse();
}

// A JSON member as it appears in a log line: "key":value.
inline std::string member(std::string_view key, std::string_view json) {
  return "\"" + std::string(key) + "\":" + std::string(json);
}

// The text of the string member `key` of a log line (escapes left as
// they are); empty when the line has none.
inline std::string textMember(std::string_view line, std::string_view key) {
  const std::string start = "\"" + std::string(key) + "\":\"";
  const size_t at = line.find(start);
  if (at == std::string_view::npos) return {};
  const size_t from = at + start.size();
  const size_t to = line.find('"', from);
  return to == std::string_view::npos ? std::string() : std::string(line.substr(from, to - from));
}

}  // namespace gw::extproc::testing
