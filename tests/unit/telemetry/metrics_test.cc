/*
 * Tests for the gateway metrics catalogue. They check that each recording method of Metrics
 * reaches the right instrument with the right labels, bucket layout and value, and that a disabled
 * or absent catalogue records nothing. Each test builds a Fixture, which runs
 * internal::newInstruments against its own sdk::MeterProvider set up with the gateway's histogram
 * views. The test records through Metrics, then reads the points back by collecting from that same
 * provider. The last tests drive the sdk meter directly to cover cardinality overflow,
 * instrument-name rules and attribute ordering.
 */
#include "telemetry/metrics.h"

#include <gtest/gtest.h>

#include <thread>

#include "metering/metrics_meter.h"
#include "telemetry/instruments.h"
#include "telemetry/sdk/error_handler.h"
#include "telemetry/sdk/metrics/meter.h"

namespace gw::telemetry {
namespace {

using sdk::AttributeSet;
using namespace std::chrono_literals;

// Histogram bucket bounds keyed by instrument unit: seconds get 16 bounds (17 buckets with
// overflow), bytes get 9 and tokens get 12. Any instrument with one of these units takes that
// layout, as LayoutFollowsUnitAndKeepsMinMax checks for bytes and tokens.
std::vector<sdk::View> GatewayViews() {
  return {{"s", {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60}},
          {"By", {256, 1024, 4096, 16384, 65536, 262144, 1048576, 4194304, 16777216}},
          {"{token}", {100, 500, 1000, 2500, 5000, 10000, 25000, 50000, 100000, 250000, 500000, 1000000}}};
}

// A catalogue recording into its own provider, read back by collection.
struct Fixture {
  // Handed to newInstruments along with its meter, and collected from by Get and by tests that
  // walk every metric.
  std::shared_ptr<sdk::MeterProvider> provider;
  Metrics metrics;

  // With enabled set to false, the catalogue sits on a real meter, so an empty collection proves
  // the catalogue's own check. The version and commit end up as build-info gauge labels.
  explicit Fixture(bool enabled = true, std::string_view version = "1.2.3", std::string_view commit = "abc1234") {
    provider = std::make_shared<sdk::MeterProvider>(sdk::MeterProvider::Options{{}, "test", GatewayViews()});
    auto built = internal::newInstruments(provider->GetMeter(), provider, version, commit, enabled);
    // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions
    // returning void, and a constructor is not one.
    EXPECT_TRUE(built.ok());
    metrics = *built;
  }

  // Every call runs a fresh collection, so a second Get sees everything recorded since the first.
  // An unknown name adds a non-fatal failure and returns an empty MetricData, so the caller then
  // sees no points.
  sdk::MetricData Get(std::string_view name) const {
    for (auto& m : provider->Collect().Metrics) {
      if (m.Name == name) return m;
    }
    ADD_FAILURE() << "no metric " << name;
    return {};
  }
};

// std::get throws std::bad_variant_access if the point holds a plain number instead of histogram
// data.
const sdk::HistogramPoint& Hist(const sdk::Point& p) { return std::get<sdk::HistogramPoint>(p.Value); }

// Collection lists instruments in the order newInstruments creates them, so this pins both the
// catalogue's contents and its creation order. Because of the size check, adding an instrument
// needs a new row here.
TEST(MetricsCatalogueTest, NamesKindsUnitsInOrder) {
  Fixture f;
  struct Want {
    const char* name;
    sdk::InstrumentKind kind;
    sdk::NumberKind number;
    const char* unit;
  };
  using K = sdk::InstrumentKind;
  using N = sdk::NumberKind;
  // Units follow the views: the double histograms are all in seconds, and the integer histograms
  // are in bytes or tokens.
  const Want want[] = {
      {"gateway.requests", K::kCounter, N::kInt, ""},
      {"gateway.requests.in_flight", K::kUpDownCounter, N::kInt, ""},
      {"gateway.stage.duration", K::kHistogram, N::kDouble, "s"},
      {"gateway.extproc.overhead", K::kHistogram, N::kDouble, "s"},
      {"gateway.extproc.stream.errors", K::kCounter, N::kInt, ""},
      {"gateway.request.body", K::kHistogram, N::kInt, "By"},
      {"gateway.stream.aborts", K::kCounter, N::kInt, ""},
      {"gen_ai.client.token.usage", K::kHistogram, N::kInt, "{token}"},
      {"gen_ai.server.request.duration", K::kHistogram, N::kDouble, "s"},
      {"gen_ai.server.time_to_first_token", K::kHistogram, N::kDouble, "s"},
      {"gen_ai.server.time_per_output_token", K::kHistogram, N::kDouble, "s"},
      {"gateway.pii.detections", K::kCounter, N::kInt, ""},
      {"gateway.retries", K::kCounter, N::kInt, ""},
      {"gateway.upstream.errors", K::kCounter, N::kInt, ""},
      {"gateway.identity.resolutions", K::kCounter, N::kInt, ""},
      {"gateway.refusals", K::kCounter, N::kInt, ""},
      {"gateway.policy.activation", K::kHistogram, N::kDouble, "s"},
      {"gateway.config.reloads", K::kCounter, N::kInt, ""},
      {"gateway.limits.decisions", K::kCounter, N::kInt, ""},
      {"gateway.limits.store.errors", K::kCounter, N::kInt, ""},
      {"gateway.limits.estimated_tokens", K::kCounter, N::kInt, "{token}"},
      {"gateway.build.info", K::kObservableGauge, N::kInt, ""},
      {"gateway.policy.version.info", K::kObservableGauge, N::kInt, ""},
      {"gateway.limits.version.info", K::kObservableGauge, N::kInt, ""},
      {"gateway.telemetry.errors", K::kObservableGauge, N::kInt, ""},
  };
  // Nothing has been recorded, yet every instrument is listed, whether or not it has points.
  const auto got = f.provider->Collect().Metrics;
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].Name, want[i].name);
    EXPECT_EQ(got[i].Kind, want[i].kind) << want[i].name;
    EXPECT_EQ(got[i].Number, want[i].number) << want[i].name;
    EXPECT_EQ(got[i].Unit, want[i].unit) << want[i].name;
    EXPECT_FALSE(got[i].Description.empty()) << want[i].name;
  }
  EXPECT_EQ(got[0].Description, "Requests by terminal outcome, counted once per request.");
}

// Status 0 and an empty tenant or model are labelled "unset", a nonzero status becomes its decimal
// text, and a 300-character provider is cut to 128. Attributes come back sorted by key.
TEST(MetricsAttributeRulesTest, RequestFinishedLabels) {
  Fixture f;
  const std::string longProvider(300, 'p');
  f.metrics.RequestFinished({}, {.Outcome = "served", .Status = 0, .Provider = "openai", .Model = "m", .Tenant = ""});
  f.metrics.RequestFinished({},
                            {.Outcome = "error", .Status = 429, .Provider = longProvider, .Model = "", .Tenant = "t"});
  const auto m = f.Get("gateway.requests");
  // Points come back in the order their series were first recorded, so index 0 is the served
  // request.
  ASSERT_EQ(m.Points.size(), 2u);
  EXPECT_EQ(
      m.Points[0].Attributes,
      (AttributeSet{
          {"model", "m"}, {"outcome", "served"}, {"provider", "openai"}, {"status", "unset"}, {"tenant", "unset"}}));
  EXPECT_EQ(m.Points[1].Attributes, (AttributeSet{{"model", "unset"},
                                                  {"outcome", "error"},
                                                  {"provider", std::string(128, 'p')},
                                                  {"status", "429"},
                                                  {"tenant", "t"}}));
  EXPECT_EQ(std::get<int64_t>(m.Points[1].Value), 1);
}

// The request-model label keeps the requested name when it equals the served one or is "auto". It
// becomes "other" when the two differ, and "unset" when the requested name is empty. The
// comparison is case-sensitive: "GPT-4O" against "gpt-4o" gives "other".
TEST(MetricsAttributeRulesTest, RequestModelLabel) {
  struct Case {
    const char* requested;
    const char* served;
    const char* want;
  };
  const Case cases[] = {
      {"gpt-4o", "gpt-4o", "gpt-4o"}, {"gpt-4o", "gpt-4o-mini", "other"}, {"auto", "gemini-pro", "auto"},
      {"", "gpt-4o", "unset"},        {"GPT-4O", "gpt-4o", "other"},
  };
  for (const Case& c : cases) {
    // A fresh fixture per case, so exactly one point exists to inspect.
    Fixture f;
    f.metrics.TokensUsed({}, {.PromptTokens = 1,
                              .Operation = "chat",
                              .Provider = "openai",
                              .RequestedModel = c.requested,
                              .ServedModel = c.served});
    const auto m = f.Get("gen_ai.client.token.usage");
    ASSERT_EQ(m.Points.size(), 1u);
    const AttributeSet& a = m.Points[0].Attributes;
    const auto it = std::find_if(a.begin(), a.end(), [](const auto& kv) { return kv.first == "gen_ai.request.model"; });
    ASSERT_NE(it, a.end());
    EXPECT_EQ(it->second, c.want) << c.requested << " vs " << c.served;
  }
}

// One TokensUsed call records up to two histogram points, one per token type. A side whose count
// is zero or negative is skipped: 10/0 gives only input, 0/0 gives nothing, and -3/7 gives only an
// output point with sum 7.
TEST(MetricsRecordingTest, TokensUsedSplitsByType) {
  struct Case {
    int64_t prompt, completion;
    std::vector<std::pair<std::string, int64_t>> want;  // token type, sum
  };
  const Case cases[] = {
      {10, 0, {{"input", 10}}},
      {0, 0, {}},
      {-3, 7, {{"output", 7}}},
      {12, 30, {{"input", 12}, {"output", 30}}},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.metrics.TokensUsed({}, {.PromptTokens = c.prompt,
                              .CompletionTokens = c.completion,
                              .Operation = "chat",
                              .Provider = "gemini",
                              .RequestedModel = "g",
                              .ServedModel = "g",
                              .Tenant = "acme"});
    const auto m = f.Get("gen_ai.client.token.usage");
    ASSERT_EQ(m.Points.size(), c.want.size()) << c.prompt << "/" << c.completion;
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(m.Points[i].Attributes, (AttributeSet{{"gen_ai.operation.name", "chat"},
                                                      {"gen_ai.provider.name", "gemini"},
                                                      {"gen_ai.request.model", "g"},
                                                      {"gen_ai.response.model", "g"},
                                                      {"gen_ai.token.type", c.want[i].first},
                                                      {"tenant", "acme"}}));
      // Each series got a single recording, so its sum is exactly that count.
      EXPECT_EQ(Hist(m.Points[i]).Sum, static_cast<double>(c.want[i].second));
      EXPECT_EQ(Hist(m.Points[i]).Count, 1u);
    }
  }
}

// An estimate (no usage was reported) is told apart by one more label;
// reported usage keeps its series without it.
TEST(MetricsRecordingTest, EstimatedTokensCarryTheEstimatedLabel) {
  // The estimated call yields two series (input 4 and output 6). The reported call yields only an
  // input series of 5, because CompletionTokens defaults to zero. That makes three points, two of
  // them marked.
  Fixture f;
  f.metrics.TokensUsed({}, {.PromptTokens = 4, .CompletionTokens = 6, .Estimated = true, .Tenant = "acme"});
  f.metrics.TokensUsed({}, {.PromptTokens = 5, .Tenant = "acme"});
  const auto m = f.Get("gen_ai.client.token.usage");
  ASSERT_EQ(m.Points.size(), 3u);
  int estimated = 0;
  for (const auto& p : m.Points) {
    const bool marked = std::find(p.Attributes.begin(), p.Attributes.end(),
                                  std::pair<std::string, std::string>{"estimated", "true"}) != p.Attributes.end();
    estimated += marked ? 1 : 0;
    if (!marked) {
      EXPECT_EQ(Hist(p).Sum, 5);
    }
  }
  EXPECT_EQ(estimated, 2);
}

// Covers the limits counters and the two version gauges. The limits gauge is labelled only by
// hash, while the policy gauge carries hash and kind, so one activation does not show up in the
// other.
TEST(MetricsRecordingTest, LimitsInstruments) {
  Fixture f;
  f.metrics.LimitsDecided({}, "acme/team", "refused", "tokens");
  f.metrics.LimitsStoreFailed({}, "settle", "error");
  f.metrics.LimitsEstimated({}, "acme/team", 12);
  f.metrics.LimitsEstimated({}, "acme/team", 0);  // nothing to add
  f.metrics.LimitsActivated({}, "abc", std::chrono::milliseconds(1));
  f.metrics.PolicyActivated({}, "listener_metadata", "pii-hash", std::chrono::milliseconds(1));
  EXPECT_EQ(f.Get("gateway.limits.decisions").Points.at(0).Attributes,
            (AttributeSet{{"kind", "tokens"}, {"outcome", "refused"}, {"tenant", "acme/team"}}));
  EXPECT_EQ(f.Get("gateway.limits.store.errors").Points.at(0).Attributes,
            (AttributeSet{{"operation", "settle"}, {"reason", "error"}}));
  // Still 12 after the zero-token call: that call added no increment.
  EXPECT_EQ(std::get<int64_t>(f.Get("gateway.limits.estimated_tokens").Points.at(0).Value), 12);
  // Each text has its own version gauge.
  EXPECT_EQ(f.Get("gateway.limits.version.info").Points.at(0).Attributes, (AttributeSet{{"hash", "abc"}}));
  EXPECT_EQ(f.Get("gateway.policy.version.info").Points.at(0).Attributes,
            (AttributeSet{{"hash", "pii-hash"}, {"kind", "listener_metadata"}}));
}

// The meter bridge copies the record's counts, operation, provider, models
// and tenant; the request id, cluster, streaming flag and total are left out.
TEST(UsageMeterTest, RecordsTokenUsageFromASettledRecord) {
  // Both records carry the same labels, so the 120 prompt tokens land twice in one input series
  // (sum 240, count 2). The output series first appears on the second record, since the first had
  // zero completion tokens.
  Fixture f;
  std::shared_ptr<metering::Meter> sink = metering::NewMetricsMeter(f.metrics);
  metering::Record rec;
  rec.RequestID = "req-1";
  rec.Provider = "openai";
  rec.Cluster = "cluster-a";
  rec.Streamed = true;
  rec.RequestedModel = "gpt-a";
  rec.ServedModel = "gpt-b";
  rec.Operation = "chat";
  rec.Tenant = "";
  rec.Usage = {.PromptTokens = 120, .CompletionTokens = 0, .TotalTokens = 999};
  sink->MeterRecord(Context{}, rec);
  rec.Usage.CompletionTokens = 7;
  sink->MeterRecord(Context{}, rec);

  const auto m = f.Get("gen_ai.client.token.usage");
  ASSERT_EQ(m.Points.size(), 2u);
  // Requested gpt-a differs from served gpt-b, so the request model is labelled "other". The empty
  // tenant later becomes "unset".
  const AttributeSet base = {{"gen_ai.operation.name", "chat"},
                             {"gen_ai.provider.name", "openai"},
                             {"gen_ai.request.model", "other"},
                             {"gen_ai.response.model", "gpt-b"}};
  // The labels are appended in key order (token type before tenant), matching the sorted order
  // collection returns.
  AttributeSet input = base, output = base;
  input.push_back({"gen_ai.token.type", "input"});
  output.push_back({"gen_ai.token.type", "output"});
  input.push_back({"tenant", "unset"});
  output.push_back({"tenant", "unset"});
  EXPECT_EQ(m.Points[0].Attributes, input);
  EXPECT_EQ(Hist(m.Points[0]).Sum, 240.0);
  EXPECT_EQ(Hist(m.Points[0]).Count, 2u);
  EXPECT_EQ(m.Points[1].Attributes, output);
  EXPECT_EQ(Hist(m.Points[1]).Sum, 7.0);

  // Over an absent or disabled catalogue the sink records nothing.
  metering::NewMetricsMeter(Metrics())->MeterRecord(Context{}, rec);
  // The absent catalogue has no provider to inspect, so that call only has to return. The disabled
  // fixture's own provider is collected to show no token point was made.
  Fixture off(false);
  metering::NewMetricsMeter(off.metrics)->MeterRecord(Context{}, rec);
  EXPECT_TRUE(off.Get("gen_ai.client.token.usage").Points.empty());
}

// Durations are recorded in seconds: 1500ms becomes 1.5. The first-token and per-token histograms
// get a point only when their timing is nonzero. The second call sets both, so their only points
// hold 0.25 and 0.02.
TEST(MetricsRecordingTest, ProviderCallCompletedSkipsZeroTimings) {
  Fixture f;
  f.metrics.ProviderCallCompleted({}, {.Operation = "chat", .Provider = "openai", .Duration = 1500ms});
  EXPECT_EQ(f.Get("gen_ai.server.request.duration").Points.size(), 1u);
  EXPECT_DOUBLE_EQ(Hist(f.Get("gen_ai.server.request.duration").Points[0]).Sum, 1.5);
  EXPECT_TRUE(f.Get("gen_ai.server.time_to_first_token").Points.empty());
  EXPECT_TRUE(f.Get("gen_ai.server.time_per_output_token").Points.empty());

  f.metrics.ProviderCallCompleted(
      {}, {.Operation = "chat", .Duration = 2s, .TimeToFirstToken = 250ms, .TimePerOutputToken = 20ms});
  EXPECT_DOUBLE_EQ(Hist(f.Get("gen_ai.server.time_to_first_token").Points[0]).Sum, 0.25);
  EXPECT_DOUBLE_EQ(Hist(f.Get("gen_ai.server.time_per_output_token").Points[0]).Sum, 0.02);
}

// Only a positive retry count is added. Zero and -1 leave the counter with no series at all, and 3
// adds 3 rather than 1.
TEST(MetricsRecordingTest, RetriesOnlyWhenCounted) {
  Fixture f;
  f.metrics.RetriesObserved({}, "served", 0);
  f.metrics.RetriesObserved({}, "served", -1);
  EXPECT_TRUE(f.Get("gateway.retries").Points.empty());
  f.metrics.RetriesObserved({}, "served", 3);
  EXPECT_EQ(std::get<int64_t>(f.Get("gateway.retries").Points.at(0).Value), 3);
}

// The in-flight up-down counter carries no labels. Two admissions and one release net to 1 on its
// single series.
TEST(MetricsRecordingTest, InFlightGoesUpAndDown) {
  Fixture f;
  f.metrics.RequestAdmitted({});
  f.metrics.RequestAdmitted({});
  f.metrics.RequestReleased({});
  const auto m = f.Get("gateway.requests.in_flight");
  ASSERT_EQ(m.Points.size(), 1u);
  EXPECT_TRUE(m.Points[0].Attributes.empty());
  EXPECT_EQ(std::get<int64_t>(m.Points[0].Value), 1);
}

// A code of 0 is labelled "unset"; a nonzero code becomes its decimal text, so the two calls make
// separate series.
TEST(MetricsRecordingTest, UpstreamErrorCode) {
  Fixture f;
  f.metrics.UpstreamError({}, "openai", "rate_limited", 429);
  f.metrics.UpstreamError({}, "openai", "server_error", 0);
  const auto m = f.Get("gateway.upstream.errors");
  ASSERT_EQ(m.Points.size(), 2u);
  EXPECT_EQ(m.Points[0].Attributes,
            (AttributeSet{{"code", "429"}, {"error_type", "rate_limited"}, {"provider", "openai"}}));
  EXPECT_EQ(m.Points[1].Attributes,
            (AttributeSet{{"code", "unset"}, {"error_type", "server_error"}, {"provider", "openai"}}));
}

// Upper boundaries are inclusive: a value on a boundary lands in that
// boundary's bucket; past the last one it overflows.
TEST(HistogramBucketsTest, SecondsBoundaries) {
  struct Case {
    std::chrono::nanoseconds d;
    size_t bucket;
  };
  // Durations become seconds before bucketing. 500us equals the first bound 0.0005, so it lands in
  // bucket 0, and 501us goes to bucket 1. 60s sits on the last bound (bucket 15). 61s and an hour
  // both fall into overflow bucket 16.
  const Case cases[] = {{0ns, 0}, {500us, 0}, {501us, 1}, {1ms, 1}, {60s, 15}, {61s, 16}, {3600s, 16}};
  for (const Case& c : cases) {
    Fixture f;
    f.metrics.StageCompleted({}, "classify", c.d);
    const auto p = Hist(f.Get("gateway.stage.duration").Points.at(0));
    // 16 seconds bounds give 17 counts; the extra one holds overflow.
    ASSERT_EQ(p.Counts.size(), 17u);
    for (size_t i = 0; i < p.Counts.size(); ++i) {
      EXPECT_EQ(p.Counts[i], i == c.bucket ? 1u : 0u) << c.d.count() << "ns bucket " << i;
    }
  }
}

// Bytes layout: 256 sits on the first bound and 1000 falls at or below 1024. 20,000,000 passes the
// last bound, 16777216, into overflow count 9. The point also keeps the minimum and maximum of the
// recorded values.
TEST(HistogramBucketsTest, LayoutFollowsUnitAndKeepsMinMax) {
  Fixture f;
  f.metrics.RequestBodySize({}, 256);
  f.metrics.RequestBodySize({}, 20'000'000);
  f.metrics.RequestBodySize({}, 1000);
  const auto p = Hist(f.Get("gateway.request.body").Points.at(0));
  EXPECT_EQ(p.Bounds.size(), 9u);
  EXPECT_EQ(p.Counts[0], 1u);  // 256
  EXPECT_EQ(p.Counts[1], 1u);  // 1000
  EXPECT_EQ(p.Counts[9], 1u);  // past 16 MiB
  EXPECT_EQ(p.Count, 3u);
  EXPECT_EQ(p.Min, 256);
  EXPECT_EQ(p.Max, 20'000'000);
  // 256 + 20,000,000 + 1000 = 20,001,256.
  EXPECT_EQ(p.Sum, 20'001'256);

  // Token layout: 1,000,000 equals the last of 12 bounds, so it lands in bucket 11 rather than
  // overflow bucket 12.
  f.metrics.TokensUsed({}, {.PromptTokens = 1'000'000});
  EXPECT_EQ(Hist(f.Get("gen_ai.client.token.usage").Points.at(0)).Bounds.size(), 12u);
  EXPECT_EQ(Hist(f.Get("gen_ai.client.token.usage").Points.at(0)).Counts[11], 1u);
}

// The errors gauge counts what ReportError receives, and ReportError is called without the
// fixture, so its count is not reset per fixture. The test therefore checks an increase of 2 over
// the value read first, not an absolute number.
TEST(MetricsGaugesTest, TelemetryErrorsCountWhatTheHandlerIsHanded) {
  Fixture f;
  const auto before = f.Get("gateway.telemetry.errors");
  ASSERT_EQ(before.Points.size(), 1u);
  EXPECT_TRUE(before.Points[0].Attributes.empty());
  const int64_t seen = std::get<int64_t>(before.Points[0].Value);
  ReportError(Error("otlp: export failed"));
  ReportError(Error("otlp: export failed"));
  EXPECT_EQ(std::get<int64_t>(f.Get("gateway.telemetry.errors").Points.at(0).Value), seen + 2);
}

// Build info always reports 1, with a 200-character version cut to 128 and an empty commit
// labelled "unset".
TEST(MetricsGaugesTest, BuildInfoAndPolicyVersion) {
  Fixture f(true, std::string(200, 'v'), "");
  const auto build = f.Get("gateway.build.info");
  ASSERT_EQ(build.Points.size(), 1u);
  EXPECT_EQ(build.Points[0].Attributes, (AttributeSet{{"commit", "unset"}, {"version", std::string(128, 'v')}}));
  EXPECT_EQ(std::get<int64_t>(build.Points[0].Value), 1);

  // The policy-version gauge has no series before the first activation.
  EXPECT_TRUE(f.Get("gateway.policy.version.info").Points.empty());
  f.metrics.PolicyActivated({}, "listener_metadata", "sha256:aaa", 3ms);
  auto version = f.Get("gateway.policy.version.info");
  ASSERT_EQ(version.Points.size(), 1u);
  EXPECT_EQ(version.Points[0].Attributes, (AttributeSet{{"hash", "sha256:aaa"}, {"kind", "listener_metadata"}}));
  f.metrics.PolicyActivated({}, "listener_metadata", "sha256:bbb", 3ms);
  version = f.Get("gateway.policy.version.info");
  // After a second activation for the same kind there is still one series, now holding the newer
  // hash. The activation histogram counts both activations.
  ASSERT_EQ(version.Points.size(), 1u);
  EXPECT_EQ(version.Points[0].Attributes, (AttributeSet{{"hash", "sha256:bbb"}, {"kind", "listener_metadata"}}));
  EXPECT_EQ(Hist(f.Get("gateway.policy.activation").Points.at(0)).Count, 2u);
}

// Calls every recording method once, with arguments that produce a point on an enabled catalogue.
// The disabled test below can therefore check every instrument both ways.
void RecordEverything(const Metrics& m) {
  m.RequestFinished({}, {.Outcome = "served", .Status = 200});
  m.RequestAdmitted({});
  m.RequestReleased({});
  m.StageCompleted({}, "classify", 1ms);
  m.ExtProcOverhead({}, "upstream", 1ms);
  m.ExtProcStreamError({}, "upstream", "recv");
  m.RequestBodySize({}, 10);
  m.StreamAborted({}, "policy");
  m.TokensUsed({}, {.PromptTokens = 1, .CompletionTokens = 1});
  m.ProviderCallCompleted({}, {.Duration = 1s, .TimeToFirstToken = 1ms, .TimePerOutputToken = 1ms});
  m.PIIDetected({}, "email", "request", "mask");
  m.RetriesObserved({}, "served", 1);
  m.UpstreamError({}, "openai", "auth", 401);
  m.IdentityResolved({}, "svid", "success");
  m.Refused({}, "missing_identity");
  m.PolicyActivated({}, "listener_metadata", "h", 1ms);
  m.ConfigReloaded({}, "listener_metadata", "success");
  m.LimitsDecided({}, "acme/team", "refused", "tokens");
  m.LimitsStoreFailed({}, "reserve", "timeout");
  m.LimitsEstimated({}, "acme/team", 12);
  m.LimitsActivated({}, "h", 1ms);
}

// Build info is skipped because its gauge reports even when disabled. Every other instrument,
// observable gauges included, must stay empty.
TEST(MetricsDisabledTest, RecordsNothingAndObservesNoGauge) {
  // Disabled on a real meter, so the absence of points shows the check.
  Fixture f(false);
  EXPECT_FALSE(f.metrics.on());
  RecordEverything(f.metrics);
  for (const auto& m : f.provider->Collect().Metrics) {
    if (m.Name == "gateway.build.info") continue;  // a constant, not a recording
    EXPECT_TRUE(m.Points.empty()) << m.Name;
  }

  // The no-op meter the provider uses when metrics are off.
  auto noop = internal::newInstruments(sdk::Meter(), nullptr, "v", "c", false);
  // Nothing can be collected from the no-op meter, so this part only requires the calls to
  // complete.
  ASSERT_TRUE(noop.ok());
  RecordEverything(*noop);

  // Absent: every operation does nothing.
  RecordEverything(Metrics());
  EXPECT_FALSE(Metrics().on());

  // The enabled run checks that RecordEverything reaches every instrument. An instrument it left
  // out would fail here, so the disabled check above can't pass vacuously.
  Fixture enabled;
  RecordEverything(enabled.metrics);
  for (const auto& m : enabled.provider->Collect().Metrics) EXPECT_FALSE(m.Points.empty()) << m.Name;
}

// With a limit of 2000, the counter keeps 1999 distinct series and folds the remaining 501 adds
// (2500 - 1999) into one overflow series, so it reports exactly 2000 points. The histogram stops
// at 1999 series, one below the limit, so it never overflows.
TEST(MeterTest, CardinalityLimitOverflowSeries) {
  constexpr size_t kLimit = 2000;
  std::vector<std::pair<std::string, size_t>> overflows;
  // The callback receives the instrument name and the limit when an instrument overflows; the test
  // collects its calls in order.
  sdk::MeterProvider provider({{}, "test", {}, kLimit, [&](std::string_view name, size_t limit) {
                                 overflows.emplace_back(std::string(name), limit);
                               }});
  auto counter = provider.GetMeter().Int64Counter("c", "d");
  auto histogram = provider.GetMeter().Int64Histogram("h", "d", "By");
  ASSERT_TRUE(counter.ok());
  ASSERT_TRUE(histogram.ok());
  for (int i = 0; i < 2500; ++i) {
    const std::string v = std::to_string(i);
    const sdk::KeyValue kv[] = {{"k", v}};
    counter->Add(1, kv);
    if (i < static_cast<int>(kLimit) - 1) histogram->Record(1, kv);  // exactly at the limit: no overflow
  }
  const auto m = provider.Collect().Metrics.at(0);
  ASSERT_EQ(m.Points.size(), kLimit);
  EXPECT_EQ(m.Points.back().Attributes, (AttributeSet{{"otel.metric.overflow", "true"}}));
  EXPECT_EQ(std::get<int64_t>(m.Points.back().Value), 2500 - static_cast<int64_t>(kLimit - 1));
  // Told once, for the instrument that overflowed only.
  EXPECT_EQ(overflows, (std::vector<std::pair<std::string, size_t>>{{"c", kLimit}}));
  // Index 1 is the histogram, second in creation order, with its 1999 ordinary series and no
  // overflow point.
  EXPECT_EQ(provider.Collect().Metrics.at(1).Points.size(), kLimit - 1);
}

// Instrument names must be non-empty, must not start with a digit and must not contain spaces;
// dots are allowed. A second instrument under a name already taken fails, even with a different
// kind and unit.
TEST(MeterTest, CreationErrors) {
  sdk::MeterProvider provider({{}, "test", {}});
  const sdk::Meter meter = provider.GetMeter();
  EXPECT_FALSE(meter.Int64Counter("", "d").ok());
  EXPECT_FALSE(meter.Int64Counter("1abc", "d").ok());
  EXPECT_FALSE(meter.Int64Counter("a b", "d").ok());
  ASSERT_TRUE(meter.Int64Counter("a.b", "d").ok());
  EXPECT_FALSE(meter.Float64Histogram("a.b", "d", "s").ok());
}

// Attributes are identified by their sorted key set, so order does not matter. A duplicated key
// keeps its last value, so set c equals a. All three adds therefore hit one series with value 3.
TEST(MeterTest, SameAttributesInAnyOrderAreOneSeries) {
  sdk::MeterProvider provider({{}, "test", {}});
  auto counter = provider.GetMeter().Int64Counter("c", "d");
  ASSERT_TRUE(counter.ok());
  const sdk::KeyValue a[] = {{"x", "1"}, {"y", "2"}};
  const sdk::KeyValue b[] = {{"y", "2"}, {"x", "1"}};
  const sdk::KeyValue c[] = {{"x", "0"}, {"y", "2"}, {"x", "1"}};  // the later x wins
  counter->Add(1, a);
  counter->Add(1, b);
  counter->Add(1, c);
  const auto m = provider.Collect().Metrics.at(0);
  ASSERT_EQ(m.Points.size(), 1u);
  EXPECT_EQ(std::get<int64_t>(m.Points[0].Value), 3);
}

}  // namespace
}  // namespace gw::telemetry
