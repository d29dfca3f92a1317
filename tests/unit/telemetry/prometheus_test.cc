/*
 * Pins the Prometheus exposition layer with table-driven checks: metric names built from
 * OpenTelemetry name, unit and instrument kind; content negotiation between the 0.0.4 text format
 * and OpenMetrics 1.0.0; and the full text written by Write. A shared fixture holds a counter with
 * escaping-heavy help and labels, a seconds histogram and a counter with no points, and Write
 * renders it together with extra process samples. Process and runtime sample lists are checked for
 * fixed names and sane values. A second block checks that bytes which are not valid UTF-8 in label
 * values never reach the output.
 */
#include "telemetry/export/prometheus.h"

#include <gtest/gtest.h>

namespace gw::telemetry::prometheus {
namespace {

using K = sdk::InstrumentKind;

TEST(PrometheusNamesTest, FollowTheTranslationRules) {
  struct Case {
    const char* name;
    const char* unit;
    K kind;
    const char* want;
  };
  // The cases cover dots turned into underscores, a unit suffix from the unit ("s" to seconds,
  // "By" to bytes, "By/s" to bytes_per_second), braced units dropped, "_total" added only to
  // counters, and no suffix added twice. The last case turns '-' and '/' into '_', adds
  // "_milliseconds", then "_total".
  const Case cases[] = {
      {"gateway.requests", "", K::kCounter, "gateway_requests_total"},
      {"gateway.requests.in_flight", "", K::kUpDownCounter, "gateway_requests_in_flight"},
      {"gateway.stage.duration", "s", K::kHistogram, "gateway_stage_duration_seconds"},
      {"gateway.request.body", "By", K::kHistogram, "gateway_request_body_bytes"},
      {"gen_ai.client.token.usage", "{token}", K::kHistogram, "gen_ai_client_token_usage"},
      {"gateway.build.info", "", K::kObservableGauge, "gateway_build_info"},
      {"already_seconds", "s", K::kHistogram, "already_seconds"},
      {"done_total", "", K::kCounter, "done_total"},
      {"rate", "By/s", K::kObservableGauge, "rate_bytes_per_second"},
      {"ratio", "1", K::kObservableGauge, "ratio_ratio"},
      {"http-req/x", "ms", K::kCounter, "http_req_x_milliseconds_total"},
  };
  for (const Case& c : cases) {
    sdk::MetricData m;
    m.Name = c.name;
    m.Unit = c.unit;
    m.Kind = c.kind;
    // The streamed name tells which row failed.
    EXPECT_EQ(MetricName(m), c.want) << c.name;
  }
}

TEST(PrometheusNegotiateTest, OpenMetricsOnlyWhenAsked) {
  // Empty or plain-text Accept headers give the 0.0.4 text format; OpenMetrics is picked only when
  // the header lists it, whatever q the text entry carries.
  EXPECT_EQ(Negotiate(""), Format::kText004);
  EXPECT_EQ(Negotiate("text/plain;version=0.0.4;q=0.5,*/*;q=0.1"), Format::kText004);
  EXPECT_EQ(Negotiate("application/openmetrics-text;version=1.0.0,text/plain;version=0.0.4;q=0.5"),
            Format::kOpenMetrics100);
  EXPECT_EQ(ContentType(Format::kText004), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(ContentType(Format::kOpenMetrics100), "application/openmetrics-text; version=1.0.0; charset=utf-8");
}

sdk::ResourceMetrics Fixture() {
  sdk::ResourceMetrics rm;
  rm.Resource = Resource({{"service.name", "gw"}, {"service.version", "1.0"}});
  rm.Scope = "scope";
  // The help text holds a backslash and a newline, and the tenant value holds a quote, a backslash
  // and a newline, so the escaping of help lines and label values is checked.
  sdk::MetricData counter{"gateway.requests", "Requests \\ by\noutcome.", "", K::kCounter, sdk::NumberKind::kInt, {}};
  counter.Points.push_back({{{"outcome", "served"}, {"tenant", "a\"b\\c\nd"}}, int64_t{3}});
  sdk::MetricData hist{"gateway.stage.duration", "Stage time.", "s", K::kHistogram, sdk::NumberKind::kDouble, {}};
  sdk::HistogramPoint h;
  // Three bounds give four per-bucket counts, the last one above 60; Count 4 equals their sum.
  h.Bounds = {0.5, 1, 60};
  h.Counts = {1, 0, 2, 1};
  h.Count = 4;
  h.Sum = 75.25;
  hist.Points.push_back({{{"stage", "classify"}}, h});
  // A counter with no points; the expected text shows no HELP or TYPE for it.
  sdk::MetricData empty{"gateway.retries", "Retries.", "", K::kCounter, sdk::NumberKind::kInt, {}};
  rm.Metrics = {counter, hist, empty};
  return rm;
}

TEST(PrometheusWriteTest, TextFormat) {
  const std::string got = Write(Fixture(), {{"process_open_fds", "Open fds.", false, 7}}, Format::kText004);
  // The extra samples come first, then target_info from the resource, then the metrics. Buckets
  // are cumulative: counts {1,0,2,1} give le="0.5" 1, le="1" 1+0=1, le="60" 1+0+2=3, le="+Inf" 4,
  // matching the _count line.
  EXPECT_EQ(got,
            "# HELP process_open_fds Open fds.\n"
            "# TYPE process_open_fds gauge\n"
            "process_open_fds 7\n"
            "# HELP target_info Target metadata\n"
            "# TYPE target_info gauge\n"
            "target_info{service_name=\"gw\",service_version=\"1.0\"} 1\n"
            "# HELP gateway_requests_total Requests \\\\ by\\noutcome.\n"
            "# TYPE gateway_requests_total counter\n"
            "gateway_requests_total{outcome=\"served\",tenant=\"a\\\"b\\\\c\\nd\",otel_scope_name=\"scope\"} 3\n"
            "# HELP gateway_stage_duration_seconds Stage time.\n"
            "# TYPE gateway_stage_duration_seconds histogram\n"
            "gateway_stage_duration_seconds_bucket{otel_scope_name=\"scope\",stage=\"classify\",le=\"0.5\"} 1\n"
            "gateway_stage_duration_seconds_bucket{otel_scope_name=\"scope\",stage=\"classify\",le=\"1\"} 1\n"
            "gateway_stage_duration_seconds_bucket{otel_scope_name=\"scope\",stage=\"classify\",le=\"60\"} 3\n"
            "gateway_stage_duration_seconds_bucket{otel_scope_name=\"scope\",stage=\"classify\",le=\"+Inf\"} 4\n"
            "gateway_stage_duration_seconds_sum{otel_scope_name=\"scope\",stage=\"classify\"} 75.25\n"
            "gateway_stage_duration_seconds_count{otel_scope_name=\"scope\",stage=\"classify\"} 4\n");
}

TEST(PrometheusWriteTest, OpenMetricsFamiliesAndEOF) {
  const std::string got = Write(Fixture(), {{"process_cpu_seconds_total", "CPU.", true, 0.5}}, Format::kOpenMetrics100);
  // With the third Sample field true the sample is typed counter; in OpenMetrics the family on the
  // TYPE line drops "_total" while the sample keeps it.
  EXPECT_NE(got.find("# TYPE process_cpu_seconds counter\nprocess_cpu_seconds_total 0.5\n"), std::string::npos) << got;
  EXPECT_NE(got.find("# TYPE gateway_requests counter\ngateway_requests_total{"), std::string::npos) << got;
  // OpenMetrics writes the bound 1 as "1.0", where the text format writes "1".
  EXPECT_NE(got.find("le=\"1.0\"} 1\n"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("# EOF\n"));
}

TEST(PrometheusProcessTest, ReportsTheStandardSeries) {
  std::vector<std::string> names;
  for (const Sample& s : ProcessSamples()) {
    names.push_back(s.Name);
    EXPECT_GE(s.Value, 0) << s.Name;
  }
  // The six process series come back in this exact order, each non-negative.
  EXPECT_EQ(names, (std::vector<std::string>{"process_cpu_seconds_total", "process_start_time_seconds",
                                             "process_resident_memory_bytes", "process_virtual_memory_bytes",
                                             "process_open_fds", "process_max_fds"}));
  // The runtime list holds one sample whose value is at least 1.
  ASSERT_EQ(RuntimeSamples().size(), 1u);
  EXPECT_GE(RuntimeSamples()[0].Value, 1);
}

}  // namespace
}  // namespace gw::telemetry::prometheus

namespace gw::telemetry::prometheus {
namespace {

// A value cut inside a character, or raw bytes a client sent, never makes
// the exposition invalid UTF-8 (a scraper would reject all of it).
TEST(PrometheusWriteTest, LabelValuesAreValidUtf8) {
  struct Case {
    std::string value, want;
  };
  // A lead byte with no continuation, a complete two-byte character kept as is, and two stray
  // bytes before an ASCII letter; each bad byte becomes one three-byte replacement sequence.
  const Case cases[] = {
      {"caf\xc3", "caf\xef\xbf\xbd"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"\xff\xfex", "\xef\xbf\xbd\xef\xbf\xbdx"},
  };
  for (const Case& c : cases) {
    sdk::ResourceMetrics rm;
    rm.Scope = "s";
    sdk::MetricData m{"c", "", "", K::kCounter, sdk::NumberKind::kInt, {}};
    m.Points.push_back({{{"tenant", c.value}}, int64_t{1}});
    rm.Metrics = {m};
    // The same sanitising must hold in both formats.
    for (Format f : {Format::kText004, Format::kOpenMetrics100}) {
      const std::string got = Write(rm, {}, f);
      EXPECT_NE(got.find("c_total{tenant=\"" + c.want + "\",otel_scope_name=\"s\"} 1\n"), std::string::npos) << got;
    }
  }
}

}  // namespace
}  // namespace gw::telemetry::prometheus
