/*
 * Checks ParseConfig on observability JSON through two parameterized tables. Error cases compare
 * the whole message, or only a prefix when the expected text ends in "...". Success cases compare
 * the parsed Observability with one built by the M helper. Together the tables show the parsing
 * rules: member names match in any letter case, unknown members are ignored, a repeated member
 * replaces the earlier one, repeated objects merge and null clears a value. Wrong JSON types fail
 * during decoding, while bad values get a message that names the setting.
 */
#include "telemetry/config.h"

#include <gtest/gtest.h>

#include <string>

namespace gw::telemetry::config {
namespace {

// The name also becomes the test's name through the lambda that closes the instantiation, so each
// name must be unique and usable as an identifier.
struct ErrorCase {
  std::string name;
  std::string json;
  std::string want;  // the whole message, or a prefix when it ends in "..."
};

// gtest calls this to print a parameter, so a failure names the case instead of dumping its bytes.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class ParseConfigErrorTest : public ::testing::TestWithParam<ErrorCase> {};

// A want of "invalid observability JSON: ..." loses its three dots, and the message need only
// start with "invalid observability JSON: ", so the decoder's detail after it is not pinned.
TEST_P(ParseConfigErrorTest, FailsWithItsMessage) {
  const ErrorCase& c = GetParam();
  auto got = ParseConfig(c.json);
  ASSERT_FALSE(got.ok()) << c.json;
  if (c.want.ends_with("...")) {
    EXPECT_TRUE(got.error().message().starts_with(c.want.substr(0, c.want.size() - 3))) << got.error().message();
  } else {
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// Shared prefix for port errors; a case appends the value and the range, e.g. kPort + "-1 is
// invalid (0 disables, otherwise 1-65535)".
const std::string kPort = "observability config: Observability.Metrics.Prometheus.Port ";
// Reused because a missing endpoint and an endpoint of only spaces fail the same way.
const std::string kNoTraceEndpoint =
    "observability config: Observability.Tracing.Enabled is true but no OTLP.Endpoint is set (tracing has no pull "
    "endpoint)";

// Type errors fail at decoding: a port given as a string, as 80.0, as 8e1 or beyond int32; a
// string for a bool; numbers as labels. Value checks give full messages. An endpoint is quoted
// with JSON escapes (a\tb is shown as "a\\tb") and then repeated raw after "address", and it is
// checked even when tracing is disabled. The last group fixes the order of checks: metrics before
// tracing, and within metrics port, path, semconv, labels, then endpoint. In tracing, the ratio
// comes before the endpoint.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseConfigErrorTest,
    ::testing::Values(
        ErrorCase{"malformed", "{", "invalid observability JSON: ..."},
        ErrorCase{"trailing", "{} {}", "invalid observability JSON: ..."},
        ErrorCase{"not_an_object", "[]", "invalid observability JSON: ..."},
        ErrorCase{"port_as_string", R"({"Metrics":{"Prometheus":{"Port":"9105"}}})", "invalid observability JSON: ..."},
        ErrorCase{"port_fraction", R"({"Metrics":{"Prometheus":{"Port":80.0}}})", "invalid observability JSON: ..."},
        ErrorCase{"port_exponent", R"({"Metrics":{"Prometheus":{"Port":8e1}}})", "invalid observability JSON: ..."},
        ErrorCase{"port_past_int32", R"({"Metrics":{"Prometheus":{"Port":2147483648}}})",
                  "invalid observability JSON: ..."},
        ErrorCase{"enabled_as_string", R"({"metrics":{"enabled":"false"}})", "invalid observability JSON: ..."},
        ErrorCase{"labels_not_strings", R"({"Metrics":{"CustomLabels":[1]}})", "invalid observability JSON: ..."},
        ErrorCase{"port_65536", R"({"Metrics":{"Prometheus":{"Port":65536}}})",
                  kPort + "65536 is invalid (0 disables, otherwise 1-65535)"},
        ErrorCase{"port_negative", R"({"Metrics":{"Prometheus":{"Port":-1}}})",
                  kPort + "-1 is invalid (0 disables, otherwise 1-65535)"},
        ErrorCase{"path", R"({"Metrics":{"Prometheus":{"Path":"/stats"}}})",
                  "observability config: Observability.Metrics.Prometheus.Path \"/stats\" is not configurable; the "
                  "scrape path is fixed at /metrics"},
        ErrorCase{"semconv", R"({"Metrics":{"SemconvSchema":"1.36.0"}})",
                  "observability config: Observability.Metrics.SemconvSchema \"1.36.0\" is not supported (only "
                  "1.37.0 is implemented)"},
        ErrorCase{"custom_labels", R"({"Metrics":{"CustomLabels":["team"]}})",
                  "observability config: Observability.Metrics.CustomLabels is not implemented; remove it (no "
                  "promoted labels are emitted)"},
        ErrorCase{"cardinality_limit_one", R"({"Metrics":{"CardinalityLimit":1}})",
                  "observability config: Observability.Metrics.CardinalityLimit 1 is invalid (2-1000000 series per "
                  "instrument)"},
        ErrorCase{"cardinality_limit_negative", R"({"Metrics":{"CardinalityLimit":-10000}})",
                  "observability config: Observability.Metrics.CardinalityLimit -10000 is invalid (2-1000000 series "
                  "per instrument)"},
        ErrorCase{"cardinality_limit_huge", R"({"Metrics":{"CardinalityLimit":1000001}})",
                  "observability config: Observability.Metrics.CardinalityLimit 1000001 is invalid (2-1000000 series "
                  "per instrument)"},
        ErrorCase{"cardinality_limit_fraction", R"({"Metrics":{"CardinalityLimit":5000.5}})",
                  "invalid observability JSON: ..."},
        ErrorCase{"cardinality_limit_string", R"({"Metrics":{"CardinalityLimit":"5000"}})",
                  "invalid observability JSON: ..."},
        ErrorCase{"endpoint_no_port", R"({"Metrics":{"OTLP":{"Endpoint":"collector"}}})",
                  "observability config: Observability.Metrics.OTLP.Endpoint \"collector\" is invalid (want "
                  "host:port): address collector: missing port in address"},
        ErrorCase{"endpoint_bare_ipv6", R"({"Metrics":{"OTLP":{"Endpoint":"::1:4317"}}})",
                  "observability config: Observability.Metrics.OTLP.Endpoint \"::1:4317\" is invalid (want "
                  "host:port): address ::1:4317: too many colons in address"},
        ErrorCase{"endpoint_unclosed_bracket", R"({"Metrics":{"OTLP":{"Endpoint":"[::1:4317"}}})",
                  "observability config: Observability.Metrics.OTLP.Endpoint \"[::1:4317\" is invalid (want "
                  "host:port): address [::1:4317: missing ']' in address"},
        ErrorCase{"endpoint_stray_open", R"({"Metrics":{"OTLP":{"Endpoint":"a[b:1"}}})",
                  "observability config: Observability.Metrics.OTLP.Endpoint \"a[b:1\" is invalid (want "
                  "host:port): address a[b:1: unexpected '[' in address"},
        ErrorCase{"endpoint_stray_close", R"({"Metrics":{"OTLP":{"Endpoint":"a]:1"}}})",
                  "observability config: Observability.Metrics.OTLP.Endpoint \"a]:1\" is invalid (want "
                  "host:port): address a]:1: unexpected ']' in address"},
        ErrorCase{"endpoint_empty_host", R"({"Metrics":{"OTLP":{"Endpoint":":4317"}}})",
                  "observability config: Observability.Metrics.OTLP.Endpoint \":4317\" is invalid (want host:port)"},
        ErrorCase{"endpoint_empty_port", R"({"Metrics":{"OTLP":{"Endpoint":"collector:"}}})",
                  "observability config: Observability.Metrics.OTLP.Endpoint \"collector:\" is invalid (want "
                  "host:port)"},
        ErrorCase{"endpoint_quoted_with_escapes", R"({"Metrics":{"OTLP":{"Endpoint":"a\tb"}}})",
                  "observability config: Observability.Metrics.OTLP.Endpoint \"a\\tb\" is invalid (want "
                  "host:port): address a\tb: missing port in address"},
        ErrorCase{"ratio_above", R"({"Tracing":{"SampleRatio":1.5}})",
                  "observability config: Observability.Tracing.SampleRatio 1.5 must be in [0,1]"},
        ErrorCase{"ratio_below", R"({"Tracing":{"SampleRatio":-0.1}})",
                  "observability config: Observability.Tracing.SampleRatio -0.1 must be in [0,1]"},
        ErrorCase{"ratio_whole", R"({"Tracing":{"SampleRatio":2}})",
                  "observability config: Observability.Tracing.SampleRatio 2 must be in [0,1]"},
        ErrorCase{"tracing_without_endpoint", R"({"Tracing":{"Enabled":true}})", kNoTraceEndpoint},
        ErrorCase{"tracing_blank_endpoint", R"({"Tracing":{"Enabled":true,"OTLP":{"Endpoint":"  "}}})",
                  kNoTraceEndpoint},
        ErrorCase{"disabled_tracing_still_checks_endpoint",
                  R"({"Tracing":{"Enabled":false,"OTLP":{"Endpoint":"collector"}}})",
                  "observability config: Observability.Tracing.OTLP.Endpoint \"collector\" is invalid (want "
                  "host:port): address collector: missing port in address"},
        // Order of checks: metric checks first, in their own order.
        ErrorCase{"port_before_ratio", R"({"Tracing":{"SampleRatio":7},"Metrics":{"Prometheus":{"Port":70000}}})",
                  kPort + "70000 is invalid (0 disables, otherwise 1-65535)"},
        ErrorCase{"port_before_path", R"({"Metrics":{"Prometheus":{"Port":-5,"Path":"/x"}}})",
                  kPort + "-5 is invalid (0 disables, otherwise 1-65535)"},
        ErrorCase{"path_before_semconv", R"({"Metrics":{"SemconvSchema":"x","Prometheus":{"Path":"/x"}}})",
                  "observability config: Observability.Metrics.Prometheus.Path \"/x\" is not configurable; the "
                  "scrape path is fixed at /metrics"},
        ErrorCase{"semconv_before_labels", R"({"Metrics":{"CustomLabels":["a"],"SemconvSchema":"x"}})",
                  "observability config: Observability.Metrics.SemconvSchema \"x\" is not supported (only 1.37.0 "
                  "is implemented)"},
        ErrorCase{"labels_before_endpoint", R"({"Metrics":{"OTLP":{"Endpoint":"x"},"CustomLabels":["a"]}})",
                  "observability config: Observability.Metrics.CustomLabels is not implemented; remove it (no "
                  "promoted labels are emitted)"},
        ErrorCase{"ratio_before_endpoint", R"({"Tracing":{"OTLP":{"Endpoint":"x"},"SampleRatio":3}})",
                  "observability config: Observability.Tracing.SampleRatio 3 must be in [0,1]"},
        ErrorCase{"metrics_endpoint_before_tracing",
                  R"({"Tracing":{"Enabled":true},"Metrics":{"OTLP":{"Endpoint":":1"}}})",
                  "observability config: Observability.Metrics.OTLP.Endpoint \":1\" is invalid (want host:port)"}),
    [](const auto& test) { return test.param.name; });

// Blank text parses successfully to an empty optional, meaning no config at all, unlike "null" or
// "{}" in the next test.
TEST(ParseConfigTest, BlankTextIsAbsent) {
  for (const char* text : {"", "   ", "\n\t "}) {
    auto got = ParseConfig(text);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_FALSE(got->has_value()) << '"' << text << '"';
  }
}

// Each text gives a present but default Observability, and the helpers then read metrics as on and
// tracing as off.
TEST(ParseConfigTest, NullAndEmptyObjectHaveNeitherSection) {
  for (const char* text : {"null", "{}", " { } ", R"({"Metrics":null,"Tracing":null})"}) {
    auto got = ParseConfig(text);
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_TRUE(got->has_value()) << text;
    // got holds a result whose value is an optional, hence the two dereferences.
    EXPECT_EQ(**got, Observability{}) << text;
    EXPECT_TRUE(MetricsEnabled((*got)->Metrics));
    EXPECT_FALSE(TracingEnabled((*got)->Tracing));
  }
}

struct OkCase {
  std::string name;
  std::string json;
  Observability want;
};

void PrintTo(const OkCase& c, std::ostream* os) { *os << c.name; }

class ParseConfigOkTest : public ::testing::TestWithParam<OkCase> {};

// Success and a present value are asserted before the comparison, so an error or an absent result
// fails with a clear message.
TEST_P(ParseConfigOkTest, Parses) {
  const OkCase& c = GetParam();
  auto got = ParseConfig(c.json);
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, c.want);
}

// Builds a Metrics with only the given fields set; a port is wrapped in a Prometheus block, and
// with no port Prometheus stays unset.
Metrics M(std::optional<bool> enabled = std::nullopt, std::optional<int32_t> port = std::nullopt,
          std::optional<OTLPExport> otlp = std::nullopt) {
  Metrics m;
  m.Enabled = enabled;
  if (port) m.Prometheus = MetricsPrometheus{*port};
  m.OTLP = otlp;
  return m;
}

// Member names match in any case and unknown members are skipped anywhere, though a Tracing object
// holding only unknown members still makes Tracing present. For a repeated member the later one
// wins, so CardinalityLimit 2 then 1000000 keeps 1000000, and Enabled false then null leaves it
// absent. Repeated Metrics objects merge, while a null between them clears what came before. Path
// "/metrics", SemconvSchema "1.37.0" and null or empty CustomLabels leave the result unchanged. An
// endpoint of only spaces drops the whole OTLP block, Insecure included; any other endpoint is
// kept exactly as written.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseConfigOkTest,
    ::testing::Values(
        OkCase{"lower_case_members", R"({"metrics":{"enabled":false}})", {.Metrics = M(false)}},
        OkCase{
            "upper_case_members", R"({"METRICS":{"ENABLED":true,"PROMETHEUS":{"PORT":1}}})", {.Metrics = M(true, 1)}},
        OkCase{"unknown_members_anywhere",
               R"({"x":1,"Metrics":{"y":[1,{"z":null}],"Prometheus":{"w":"v","Port":2}},"Tracing":{"q":true}})",
               {.Metrics = M(std::nullopt, 2), .Tracing = Tracing{}}},
        OkCase{"cardinality_limit",
               R"({"metrics":{"cardinalitylimit":50000}})",
               {.Metrics = Metrics{.CardinalityLimit = 50000}}},
        OkCase{"cardinality_limit_bounds",
               R"({"Metrics":{"CardinalityLimit":2,"CardinalityLimit":1000000}})",
               {.Metrics = Metrics{.CardinalityLimit = 1000000}}},
        OkCase{"null_enabled_is_absent", R"({"Metrics":{"Enabled":false,"Enabled":null}})", {.Metrics = M()}},
        OkCase{"later_member_wins", R"({"Metrics":{"Prometheus":{"Port":1,"Port":2}}})", {.Metrics = M({}, 2)}},
        OkCase{"repeated_objects_merge",
               R"({"Metrics":{"Prometheus":{"Port":7}},"Metrics":{"OTLP":{"Endpoint":"c:1"}},
                   "metrics":{"otlp":{"insecure":true}}})",
               {.Metrics = M({}, 7, OTLPExport{"c:1", true})}},
        OkCase{"null_section_then_again",
               R"({"Metrics":{"Enabled":false},"Metrics":null,"Metrics":{}})",
               {.Metrics = M()}},
        OkCase{"port_zero", R"({"Metrics":{"Prometheus":{"Port":0}}})", {.Metrics = M({}, 0)}},
        OkCase{"port_max", R"({"Metrics":{"Prometheus":{"Port":65535}}})", {.Metrics = M({}, 65535)}},
        OkCase{"empty_prometheus_keeps_default", R"({"Metrics":{"Prometheus":{}}})", {.Metrics = M()}},
        OkCase{"fixed_path_keeps_default", R"({"Metrics":{"Prometheus":{"Path":"/metrics"}}})", {.Metrics = M()}},
        OkCase{"empty_path", R"({"Metrics":{"Prometheus":{"Path":"","Port":9}}})", {.Metrics = M({}, 9)}},
        OkCase{"semconv_accepted", R"({"Metrics":{"SemconvSchema":"1.37.0"}})", {.Metrics = M()}},
        OkCase{"semconv_empty", R"({"Metrics":{"SemconvSchema":""}})", {.Metrics = M()}},
        OkCase{"labels_empty", R"({"Metrics":{"CustomLabels":[]}})", {.Metrics = M()}},
        OkCase{"labels_null", R"({"Metrics":{"CustomLabels":null}})", {.Metrics = M()}},
        OkCase{"endpoint_host_port",
               R"({"Metrics":{"OTLP":{"Endpoint":"collector:4317"}}})",
               {.Metrics = M({}, {}, OTLPExport{"collector:4317", false})}},
        OkCase{"endpoint_ipv6",
               R"({"Metrics":{"OTLP":{"Endpoint":"[::1]:4317","Insecure":true}}})",
               {.Metrics = M({}, {}, OTLPExport{"[::1]:4317", true})}},
        OkCase{"endpoint_spaces_only", R"({"Metrics":{"OTLP":{"Endpoint":"   ","Insecure":true}}})", {.Metrics = M()}},
        OkCase{"endpoint_kept_as_written",
               R"({"Metrics":{"OTLP":{"Endpoint":" c:1 "}}})",
               {.Metrics = M({}, {}, OTLPExport{" c:1 ", false})}},
        OkCase{"tracing_full",
               R"({"tracing":{"enabled":true,"otlp":{"endpoint":"t:4317"},"sampleRatio":0.25,"captureContent":true}})",
               {.Tracing = Tracing{true, OTLPExport{"t:4317", false}, 0.25, true}}},
        OkCase{"ratio_bounds", R"({"Tracing":{"SampleRatio":1}})", {.Tracing = Tracing{false, {}, 1, false}}},
        OkCase{"ratio_zero", R"({"Tracing":{"SampleRatio":0}})", {.Tracing = Tracing{}}},
        OkCase{"tracing_disabled_without_endpoint",
               R"({"Tracing":{"Enabled":false,"SampleRatio":0.5}})",
               {.Tracing = Tracing{false, {}, 0.5, false}}}),
    [](const auto& test) { return test.param.name; });

// MetricsEnabled is true unless Enabled is explicitly false, even when there is no Metrics
// section; TracingEnabled is true only for a present section with Enabled set.
TEST(ParseConfigTest, EnabledHelpers) {
  EXPECT_TRUE(MetricsEnabled(std::nullopt));
  EXPECT_TRUE(MetricsEnabled(M()));
  EXPECT_TRUE(MetricsEnabled(M(true)));
  EXPECT_FALSE(MetricsEnabled(M(false)));
  EXPECT_FALSE(TracingEnabled(std::nullopt));
  EXPECT_FALSE(TracingEnabled(Tracing{}));
  EXPECT_TRUE(TracingEnabled(Tracing{.Enabled = true}));
}

// The cases fix the rule: a number gets as many digits as it needs (1234567 keeps all seven),
// takes exponent form when its decimal exponent is below -4 or at least 6, and the exponent is
// signed with at least two digits. So 0.0001 stays plain, 0.00001 becomes 1e-05 and 1e6 becomes
// 1e+06.
TEST(FormatFloatVTest, MatchesTheErrorTextForm) {
  const std::pair<double, const char*> cases[] = {{1.5, "1.5"},       {-0.1, "-0.1"},     {2, "2"},
                                                  {1e6, "1e+06"},     {123456, "123456"}, {1234567, "1.234567e+06"},
                                                  {0.0001, "0.0001"}, {0.00001, "1e-05"}, {-1e300, "-1e+300"},
                                                  {0, "0"},           {100, "100"},       {1.25e-7, "1.25e-07"}};
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatFloatV(d), want) << d;
}

}  // namespace
}  // namespace gw::telemetry::config
