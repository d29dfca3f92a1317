/*
 * Exercises the telemetry provider built from observability configuration: which metric pipelines
 * it sets up and what it logs, the resource it reports, bucket layouts, scrape output,
 * per-instrument cardinality limits, shutdown ordering and error handling. Build gives each case a
 * fresh capturing sink and an environment lookup backed by a map, so log lines and settings can be
 * checked without the real process environment. Later tests drive the OTLP request conversion and
 * the periodic metric reader directly, with an exporter that records what it gets and one that
 * blocks until cancelled. Exporter state is guarded by its own mutex because the reader calls it
 * from another thread.
 */
#include "telemetry/export/provider.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>

#include "support/capture_sink.h"
#include "telemetry/export/otlp_metrics.h"
#include "telemetry/instruments.h"
#include "telemetry/sdk/error_handler.h"
#include "telemetry/sdk/metrics/reader.h"

namespace gw::telemetry {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The map is copied into the lambda, so the lookup outlives the caller's map; a missing name gives
// nullopt.
EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

struct Built {
  std::shared_ptr<testing::CaptureSink> sink = std::make_shared<testing::CaptureSink>();
  // Starts as an error so a test that reads it before Build assigns it sees a failure, not an
  // empty value.
  Result<std::unique_ptr<Provider>> provider = Error("not built");
};

Built Build(const std::optional<config::Observability>& cfg, std::string_view service = "svc",
            std::string_view version = "1.0.0", std::string_view commit = "abc") {
  Built b;
  // Debug level, so info and warning lines from construction all reach the sink.
  log::Logger logger(b.sink, log::kDebug);
  b.provider = newProvider(cfg, service, version, commit, logger, false, Env({}));
  return b;
}

config::Observability WithMetrics(config::Metrics m) { return config::Observability{.Metrics = m}; }

TEST(ProviderTest, MetricPipelinesByConfiguration) {
  struct Case {
    std::string name;
    std::optional<config::Observability> cfg;
    std::string addr, path;
    bool handler, on;
    std::vector<std::string> logged, notLogged;
  };
  const std::string noExporter = "metrics enabled but no exporter configured: set Prometheus.Port or OTLP.Endpoint";
  // With no configuration, or an empty metrics section, Prometheus serves on ":9105" at
  // "/metrics". Disabled metrics give no address, path or handler. Port 0 leaves the path but no
  // address or handler and still records; it logs the no-exporter message unless an OTLP collector
  // is set.
  const std::vector<Case> cases = {
      {"no configuration",
       std::nullopt,
       ":9105",
       "/metrics",
       true,
       true,
       {},
       {"otlp metrics push enabled", "tracing enabled", noExporter, "metrics disabled"}},
      {"empty metrics section", WithMetrics({}), ":9105", "/metrics", true, true, {}, {noExporter}},
      {"metrics disabled",
       WithMetrics({.Enabled = false, .Prometheus = config::MetricsPrometheus{9200}}),
       "",
       "",
       false,
       false,
       {"metrics disabled"},
       {noExporter}},
      {"port 0 and no collector",
       WithMetrics({.Prometheus = config::MetricsPrometheus{0}}),
       "",
       "/metrics",
       false,
       true,
       {noExporter},
       {"metrics disabled"}},
      {"port 0 and a collector",
       WithMetrics({.Prometheus = config::MetricsPrometheus{0}, .OTLP = config::OTLPExport{"127.0.0.1:1", true}}),
       "",
       "/metrics",
       false,
       true,
       {"otlp metrics push enabled"},
       {noExporter}},
      {"both exporters",
       WithMetrics({.Prometheus = config::MetricsPrometheus{9200}, .OTLP = config::OTLPExport{"127.0.0.1:1", true}}),
       ":9200",
       "/metrics",
       true,
       true,
       {"otlp metrics push enabled"},
       {noExporter}},
  };
  for (const Case& c : cases) {
    Built b = Build(c.cfg);
    ASSERT_TRUE(b.provider.ok()) << c.name << ": " << b.provider.error().message();
    Provider& p = **b.provider;
    EXPECT_EQ(p.Addr(), c.addr) << c.name;
    EXPECT_EQ(p.Path(), c.path) << c.name;
    EXPECT_EQ(p.Handler() != nullptr, c.handler) << c.name;
    EXPECT_EQ(p.Telemetry().MetricsOrNil().on(), c.on) << c.name;
    // The instrument set exists even when metrics are off, so callers can record without checking.
    EXPECT_NE(p.Telemetry().MetricsOrNil().instruments(), nullptr) << c.name << ": always present";
    // Each expected message must appear exactly once, not merely once or more.
    for (const auto& msg : c.logged) EXPECT_EQ(b.sink->WithMessage(msg).size(), 1u) << c.name << ": " << msg;
    for (const auto& msg : c.notLogged) EXPECT_TRUE(b.sink->WithMessage(msg).empty()) << c.name << ": " << msg;
    (void)p.Shutdown(Clock::now() + 2s);
  }
}

TEST(ProviderTest, PushRecordNamesTheEndpoint) {
  Built b = Build(WithMetrics({.OTLP = config::OTLPExport{"collector.internal:4317", false}}));
  ASSERT_TRUE(b.provider.ok());
  const auto lines = b.sink->WithMessage("otlp metrics push enabled");
  ASSERT_EQ(lines.size(), 1u);
  // The log line is JSON; the endpoint goes in its own field at INFO level.
  EXPECT_NE(lines[0].find("\"endpoint\":\"collector.internal:4317\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"level\":\"INFO\""), std::string::npos) << lines[0];
  (void)(*b.provider)->Shutdown(Clock::now() + 100ms);
}

TEST(ProviderTest, TracingWithoutCollectorFailsNew) {
  config::Observability cfg{.Tracing = config::Tracing{.Enabled = true, .SampleRatio = 1}};
  Built b = Build(cfg);
  ASSERT_FALSE(b.provider.ok());
  // Tracing has no pull endpoint, so with no OTLP endpoint construction fails instead of tracing
  // nowhere.
  EXPECT_EQ(b.provider.error().message(),
            "observability: tracing is enabled but no OTLP endpoint is set (tracing has no pull endpoint)");
}

TEST(ProviderTest, ResourceIdentifiesTheProcess) {
  struct Case {
    std::string service, version, commit;
    std::string wantService, wantVersion, wantCommit;
  };
  // An empty service name falls back to the default name and an empty commit to "unset"; a
  // 200-character version is cut to 128.
  const Case cases[] = {
      {"", "1.0.0", "", "ostrel-inference-gateway", "1.0.0", "unset"},
      {"edge", std::string(200, 'v'), "abc", "edge", std::string(128, 'v'), "abc"},
  };
  for (const Case& c : cases) {
    Built b = Build(std::nullopt, c.service, c.version, c.commit);
    ASSERT_TRUE(b.provider.ok());
    std::map<std::string, std::string> attrs;
    for (const auto& [k, v] : (*b.provider)->meterProvider()->resource().attributes()) attrs[k] = v;
    EXPECT_EQ(attrs["service.name"], c.wantService);
    EXPECT_EQ(attrs["service.version"], c.wantVersion);
    EXPECT_EQ(attrs["service.commit"], c.wantCommit);
  }
}

// The provider's own views: 0.5 ms and 60 s are the first and last finite
// buckets of a seconds histogram, 61 s overflows; the layouts follow units.
TEST(ProviderTest, BucketLayoutsFollowTheUnit) {
  Built b = Build(std::nullopt);
  ASSERT_TRUE(b.provider.ok());
  const Metrics& m = (*b.provider)->Telemetry().MetricsOrNil();
  m.StageCompleted({}, "a", 500us);
  m.StageCompleted({}, "b", 60s);
  m.StageCompleted({}, "c", 61s);
  m.RequestBodySize({}, 16777216);
  m.TokensUsed({}, {.PromptTokens = 1000001});
  // Keyed by the stage attribute for stage histograms, else by instrument name.
  std::map<std::string, std::vector<uint64_t>> counts;  // stage or instrument name -> buckets
  for (const auto& md : (*b.provider)->meterProvider()->Collect().Metrics) {
    for (const auto& p : md.Points) {
      if (!std::holds_alternative<sdk::HistogramPoint>(p.Value)) continue;
      const auto& h = std::get<sdk::HistogramPoint>(p.Value);
      std::string key = md.Name;
      for (const auto& [k, v] : p.Attributes) {
        if (k == "stage") key = v;
      }
      counts[key] = h.Counts;
    }
  }
  auto one = [](size_t size, size_t at) {
    std::vector<uint64_t> v(size, 0);
    v[at] = 1;
    return v;
  };
  // A seconds histogram has 17 buckets (16 bounds): 500us lands in the first, 60s in bucket 15,
  // the last finite one, and 61s in the overflow bucket 16. The body size fills bucket 8 of 10,
  // and 1000001 tokens fill the overflow bucket 12 of 13.
  EXPECT_EQ(counts["a"], one(17, 0));
  EXPECT_EQ(counts["b"], one(17, 15));
  EXPECT_EQ(counts["c"], one(17, 16));
  EXPECT_EQ(counts["gateway.request.body"], one(10, 8));
  EXPECT_EQ(counts["gen_ai.client.token.usage"], one(13, 12));
}

TEST(ProviderTest, ScrapeUsesPrometheusNames) {
  Built b = Build(std::nullopt, "svc", "9.9.9", "c0ffee");
  ASSERT_TRUE(b.provider.ok());
  const Metrics& m = (*b.provider)->Telemetry().MetricsOrNil();
  m.StageCompleted({}, "classify", 2ms);
  m.TokensUsed({}, {.PromptTokens = 5, .Operation = "chat", .Provider = "openai"});
  m.RequestFinished({}, {.Outcome = "served", .Status = 200});

  // The empty Accept gets the text format and the OpenMetrics header gets OpenMetrics; both bodies
  // must hold every expected series.
  for (const std::string accept : {"", "application/openmetrics-text; version=1.0.0"}) {
    const prometheus::Scrape s = (*b.provider)->Handler()->Serve(accept);
    const std::string& body = s.Body;
    for (const std::string want : {
             "gateway_stage_duration_seconds_bucket{otel_scope_name=\"ostrel-inference-gateway\",stage=\"classify\","
             "le=",
             "gen_ai_client_token_usage_bucket{gen_ai_operation_name=\"chat\"",
             "gen_ai_token_type=\"input\"",
             "gateway_requests_total{",
             "status=\"200\"",
             "service_name=\"svc\"",
             "service_commit=\"c0ffee\"",
             "gateway_build_info{commit=\"c0ffee\",version=\"9.9.9\",otel_scope_name=\"ostrel-inference-gateway\"} 1",
             "\nprocess_cpu_seconds_total ",
             "\nprocess_open_fds ",
             "\ntarget_info{",
         }) {
      EXPECT_NE(body.find(want), std::string::npos) << "accept=" << accept << " missing " << want << "\n" << body;
    }
    // The policy version series exists only after an activation, which this test never performs.
    EXPECT_EQ(body.find("gateway_policy_version_info"), std::string::npos) << "no series before an activation";
    // "# EOF" ends the body only for the OpenMetrics request.
    EXPECT_EQ(s.Body.ends_with("# EOF\n"), !accept.empty());
  }
}

// Tenants past the limit are counted only in the overflow series: the
// default holds many thousands of them, the block can change it, and the
// first overflow of each instrument is logged once.
TEST(ProviderTest, CardinalityLimitPerTenant) {
  const auto overflowSeries = [](const Provider& p, std::string_view instrument) {
    for (const auto& m : p.meterProvider()->Collect().Metrics) {
      if (m.Name != instrument) continue;
      for (const auto& point : m.Points) {
        // The overflow point carries exactly the one attribute otel.metric.overflow="true".
        if (point.Attributes == sdk::AttributeSet{{"otel.metric.overflow", "true"}}) return true;
      }
    }
    return false;
  };
  const auto recordTenants = [](const Provider& p, int tenants) {
    const Metrics& m = p.Telemetry().MetricsOrNil();
    for (int i = 0; i < tenants; ++i) {
      const std::string tenant = "default/team-" + std::to_string(i);
      m.RequestFinished({}, {.Outcome = "served", .Status = 200, .Tenant = tenant});
      m.TokensUsed({}, {.PromptTokens = 1, .Operation = "chat", .Provider = "openai", .Tenant = tenant});
    }
  };
  const std::string warning =
      "metric cardinality limit reached; new attribute sets are recorded in the overflow series";

  Built defaults = Build(std::nullopt);
  ASSERT_TRUE(defaults.provider.ok());
  // 9000 tenants stay under the default limit, so there is no overflow series and no warning.
  recordTenants(**defaults.provider, 9000);
  EXPECT_FALSE(overflowSeries(**defaults.provider, "gateway.requests"));
  EXPECT_TRUE(defaults.sink->WithMessage(warning).empty());

  // Limit 10 with 50 tenants forces overflow on both instruments.
  Built small = Build(WithMetrics({.CardinalityLimit = 10}));
  ASSERT_TRUE(small.provider.ok());
  recordTenants(**small.provider, 50);
  EXPECT_TRUE(overflowSeries(**small.provider, "gateway.requests"));
  const auto warned = small.sink->WithMessage(warning);
  std::map<std::string, int> perInstrument;
  for (const std::string& line : warned) {
    EXPECT_NE(line.find("\"level\":\"WARN\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"limit\":10"), std::string::npos) << line;
    const size_t at = line.find("\"instrument\":\"");
    ASSERT_NE(at, std::string::npos) << line;
    // 14 is the length of "\"instrument\":\"", so start points at the first byte of the name.
    const size_t start = at + 14;
    ++perInstrument[line.substr(start, line.find('"', start) - start)];
  }
  EXPECT_EQ(perInstrument["gateway.requests"], 1);
  EXPECT_EQ(perInstrument["gen_ai.client.token.usage"], 1);
  // No instrument may warn more than once, however many tenants overflow.
  for (const auto& [name, count] : perInstrument) EXPECT_EQ(count, 1) << name;
}

// A metric pipeline whose last export fails still lets the trace pipeline
// stop; the failure is returned.
TEST(ProviderTest, ShutdownGoesOnAfterAFailure) {
  config::Observability cfg{
      .Metrics =
          config::Metrics{.Prometheus = config::MetricsPrometheus{0}, .OTLP = config::OTLPExport{"127.0.0.1:1", true}},
      .Tracing = config::Tracing{.Enabled = true, .OTLP = config::OTLPExport{"127.0.0.1:1", true}, .SampleRatio = 1}};
  Built b = Build(cfg);
  ASSERT_TRUE(b.provider.ok()) << b.provider.error().message();
  // The metric pipeline's last export is expected to fail; the trace pipeline is still shut down
  // and the metric error is returned.
  Status st = (*b.provider)->Shutdown(Clock::now() + 3s);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("otlp metric export"), std::string::npos) << st.error().message();
  // Shutting down a null provider is a no-op that succeeds.
  EXPECT_TRUE(Shutdown(nullptr, Clock::now()).ok());
}

// A second provider keeps the first one's error handler and logger.
TEST(ProviderTest, ErrorHandlerIsInstalledOnce) {
  Built first = Build(std::nullopt);
  Built second = Build(std::nullopt);
  ReportError(Error("collector went away"));
  // The error goes to the first provider's handler, so the second sink stays empty.
  EXPECT_TRUE(second.sink->WithMessage("telemetry export error").empty());
}

// The OTLP request carries valid UTF-8 whatever the recorded values hold,
// so the receiver can decode it; everything else is copied as is.
TEST(OTLPMetricsTest, RequestDecodesWithInvalidBytesInValues) {
  sdk::ResourceMetrics rm;
  rm.Resource = Resource(std::vector<Resource::Attribute>{{"service.name", "svc\xe2\x82"}});
  rm.Scope = "scope";
  sdk::MetricData m{"gateway.requests", "d", "", sdk::InstrumentKind::kCounter, sdk::NumberKind::kInt, {}};
  // 127 ASCII bytes followed by a lone lead byte; only that last byte is replaced.
  m.Points.push_back({{{"tenant", std::string(127, 'a') + "\xc3"}}, int64_t{2}});
  rm.Metrics = {m};
  const std::string wire = ToOTLP(rm).SerializeAsString();
  opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest back;
  ASSERT_TRUE(back.ParseFromString(wire));
  const auto& rmOut = back.resource_metrics(0);
  EXPECT_EQ(rmOut.resource().attributes(0).value().string_value(), "svc\xef\xbf\xbd\xef\xbf\xbd");  // one per byte
  const auto& point = rmOut.scope_metrics(0).metrics(0).sum().data_points(0);
  EXPECT_EQ(point.attributes(0).value().string_value(), std::string(127, 'a') + "\xef\xbf\xbd");
  EXPECT_EQ(point.as_int(), 2);
  // An int counter becomes a monotonic sum with an integer value.
  EXPECT_TRUE(rmOut.scope_metrics(0).metrics(0).sum().is_monotonic());
}

// A test exporter that keeps what it is handed.
class keepExporter final : public sdk::MetricExporter {
 public:
  // Copies each export under the lock and answers with an error when fail is set, so a test can
  // see both the data and how the reader treats failures.
  Status Export(const sdk::ResourceMetrics& metrics, sdk::Deadline) override {
    std::lock_guard lock(mu);
    exports.push_back(metrics);
    return fail ? Status(Error("refused")) : Status();
  }
  Status Shutdown(sdk::Deadline) override {
    std::lock_guard lock(mu);
    shutdowns++;
    return {};
  }
  // The reader calls Export on its own thread, so tests must hold mu while reading these fields.
  std::mutex mu;
  std::vector<sdk::ResourceMetrics> exports;
  int shutdowns = 0;
  bool fail = false;
};

TEST(PeriodicReaderTest, ScheduleFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::chrono::milliseconds interval, timeout;
  };
  // Both variables are in milliseconds; unset, zero, negative, non-numeric ("10s") or empty values
  // each fall back to 60s and 30s.
  const Case cases[] = {
      {{}, 60s, 30s},
      {{{"OTEL_METRIC_EXPORT_INTERVAL", "1000"}, {"OTEL_METRIC_EXPORT_TIMEOUT", "250"}}, 1s, 250ms},
      {{{"OTEL_METRIC_EXPORT_INTERVAL", "0"}, {"OTEL_METRIC_EXPORT_TIMEOUT", "-5"}}, 60s, 30s},
      {{{"OTEL_METRIC_EXPORT_INTERVAL", "10s"}, {"OTEL_METRIC_EXPORT_TIMEOUT", ""}}, 60s, 30s},
  };
  for (const Case& c : cases) {
    const sdk::PeriodicSchedule s = sdk::PeriodicSchedule::FromEnv(Env(c.env));
    EXPECT_EQ(s.Interval, c.interval);
    EXPECT_EQ(s.Timeout, c.timeout);
  }
}

// The last export happens at shutdown, so nothing recorded since the
// previous one is lost; a second shutdown does nothing.
TEST(PeriodicReaderTest, ShutdownExportsOnceMore) {
  // The provider takes its histogram views from HistogramViews.
  auto provider = std::make_shared<sdk::MeterProvider>(sdk::MeterProvider::Options{{}, "scope", HistogramViews()});
  auto counter = provider->GetMeter().Int64Counter("c", "d");
  ASSERT_TRUE(counter.ok());
  auto exporter = std::make_unique<keepExporter>();
  keepExporter* seen = exporter.get();
  // A one-hour interval means no periodic export runs before shutdown, so the single export seen
  // must be the one shutdown makes.
  sdk::PeriodicReader reader(provider, std::move(exporter), {.Interval = 1h, .Timeout = 1s});
  counter->Add(3);
  ASSERT_TRUE(reader.Shutdown(Clock::now() + 1s).ok());
  // The second shutdown returns ok but exports nothing and does not shut the exporter down again.
  ASSERT_TRUE(reader.Shutdown(Clock::now() + 1s).ok());
  std::lock_guard lock(seen->mu);
  ASSERT_EQ(seen->exports.size(), 1u);
  EXPECT_EQ(seen->shutdowns, 1);
  ASSERT_EQ(seen->exports[0].Metrics.at(0).Points.size(), 1u);
  EXPECT_EQ(std::get<int64_t>(seen->exports[0].Metrics[0].Points[0].Value), 3);
}

TEST(PeriodicReaderTest, ExportsOnItsInterval) {
  auto provider = std::make_shared<sdk::MeterProvider>(sdk::MeterProvider::Options{{}, "scope", {}});
  auto exporter = std::make_unique<keepExporter>();
  keepExporter* seen = exporter.get();
  // Every export fails, yet the reader must keep calling on schedule.
  seen->fail = true;  // failures go to the error handler; the schedule goes on
  sdk::PeriodicReader reader(provider, std::move(exporter), {.Interval = 20ms, .Timeout = 1s});
  // Polls for at most 500 × 10ms = 5s until three interval exports have run.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(seen->mu);
      if (seen->exports.size() >= 3) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  const Status st = reader.Shutdown(Clock::now() + 1s);
  EXPECT_FALSE(st.ok()) << "the last export's failure is returned";
  std::lock_guard lock(seen->mu);
  // Shutdown adds one more export to the three or more already seen.
  EXPECT_GE(seen->exports.size(), 4u);
}

// An exporter whose collector never answers: an export ends only when
// cancelled (or after a long safety limit).
class hangingExporter final : public sdk::MetricExporter {
 public:
  Status Export(const sdk::ResourceMetrics&, sdk::Deadline) override {
    std::unique_lock lock(mu);
    started++;
    cv.notify_all();
    // Signals that an export has started, then blocks until Cancel or for up to 20s.
    if (!cv.wait_for(lock, 20s, [this] { return cancelled; })) return Error("never cancelled");
    // Clears the flag so the next export blocks again instead of returning at once.
    cancelled = false;
    return Error("cancelled");
  }
  Status Shutdown(sdk::Deadline) override { return {}; }
  // Sets the flag under the lock before notifying, so a waiting Export cannot miss it.
  void Cancel() override {
    std::lock_guard lock(mu);
    cancelled = true;
    cancels++;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  int started = 0, cancels = 0;
  bool cancelled = false;
};

// A periodic export stuck on a silent collector does not hold shutdown past
// its deadline: it is cancelled, and the last export is skipped for want of
// time.
TEST(PeriodicReaderTest, ShutdownCutsAHungExportAtTheDeadline) {
  auto provider = std::make_shared<sdk::MeterProvider>(sdk::MeterProvider::Options{{}, "scope", {}});
  auto exporter = std::make_unique<hangingExporter>();
  hangingExporter* seen = exporter.get();
  // A 10ms interval with a 30s timeout means the first export hangs long past any shutdown
  // deadline.
  sdk::PeriodicReader reader(provider, std::move(exporter), {.Interval = 10ms, .Timeout = 30s});
  {
    std::unique_lock lock(seen->mu);
    // Waits until the first export is really stuck before shutting down.
    ASSERT_TRUE(seen->cv.wait_for(lock, 10s, [&] { return seen->started > 0; }));
  }
  // The 200ms deadline passes while the export is stuck; the reader cancels it and has no time
  // left for a last export.
  const Status st = reader.Shutdown(Clock::now() + 200ms);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "metrics: last export skipped: shutdown deadline exceeded");
  std::lock_guard lock(seen->mu);
  EXPECT_EQ(seen->cancels, 1);
  // Only one export ever started: the final export never ran.
  EXPECT_EQ(seen->started, 1);
}

}  // namespace
}  // namespace gw::telemetry
