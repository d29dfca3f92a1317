/*
 * Tests for the OTLP trace exporter and for tracing setup. They cover how spans are serialized
 * into ExportTraceServiceRequest protobufs, how Export reports and retries gRPC failures, and how
 * SetupTracing turns a config::Tracing and an environment lookup into a tracer and shutdown hook.
 * The serialization tests parse the exporter's bytes back with the generated protobuf classes. The
 * export tests run a real gRPC server on a loopback port through ScriptedCollector, and the setup
 * tests read log lines from a CaptureSink. Env supplies an injected environment so the process
 * environment is not consulted, except for SSL_CERT_FILE.
 */
#include "telemetry/export/otlp_trace_exporter.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "support/capture_sink.h"
#include "telemetry/export/trace_setup.h"

namespace gw::telemetry {
namespace {

using Clock = std::chrono::steady_clock;
using opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest;
using namespace std::chrono_literals;

// The map is captured by value, so the lookup stays valid after the caller's map is gone. An
// unknown name gives nullopt, as an unset variable would.
EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The same UTF-8 repair is checked on every text reaching the wire: span name, string attribute,
// string inside an array attribute, status message and resource attribute. Valid input is kept
// byte for byte. Each case's expected value gives the number of replacement sequences its
// malformed bytes become.
TEST(SerializeTraceRequestTest, EveryTextIsValidUtf8) {
  struct Case {
    std::string name, in, want;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"ascii", "plain", "plain"},
      {"valid multi-byte", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"stray continuation", "a\x80z", "a" + fffd + "z"},
      {"truncated at the end", "ab\xE2\x82", "ab" + fffd + fffd},
      {"overlong slash", "\xC0\xAF", fffd + fffd},
      {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"0xff", "tenant-\xff", "tenant-" + fffd},
  };
  for (const Case& c : cases) {
    SpanData d;
    d.Name = c.in;
    d.Attributes.Set("k", c.in, 8);
    d.Attributes.Set("list", std::vector<std::string>{c.in}, 8);
    d.Status = {StatusCode::kError, c.in};
    ExportTraceServiceRequest req;
    // The span's attributes keep insertion order, so index 0 is "k" and index 1 is "list". The
    // resource's only attribute is service.name.
    ASSERT_TRUE(req.ParseFromString(SerializeTraceRequest({d}, Resource({{"service.name", c.in}}), "scope")));
    const auto& span = req.resource_spans(0).scope_spans(0).spans(0);
    EXPECT_EQ(span.name(), c.want) << c.name;
    EXPECT_EQ(span.attributes(0).value().string_value(), c.want) << c.name;
    EXPECT_EQ(span.attributes(1).value().array_value().values(0).string_value(), c.want) << c.name;
    EXPECT_EQ(span.status().message(), c.want) << c.name;
    EXPECT_EQ(req.resource_spans(0).resource().attributes(0).value().string_value(), c.want) << c.name;
  }
}

// The wire flags keep the context's trace flags in the low byte, with two more bits for the
// parent. 0x100 means the parent's locality is known, and 0x200 means it is remote. A root span
// sends an empty parent_span_id, not eight zero bytes.
TEST(SerializeTraceRequestTest, ParentAndRemoteFlags) {
  SpanData root, child;
  root.Context.Flags = 1;
  child.Context.Flags = 1;
  child.ParentSpanID = {1, 2, 3, 4, 5, 6, 7, 8};
  child.ParentRemote = true;
  ExportTraceServiceRequest req;
  ASSERT_TRUE(req.ParseFromString(SerializeTraceRequest({root, child}, Resource(), "scope")));
  const auto& spans = req.resource_spans(0).scope_spans(0).spans();
  EXPECT_EQ(req.resource_spans(0).scope_spans(0).scope().name(), "scope");
  EXPECT_TRUE(spans[0].parent_span_id().empty());
  EXPECT_EQ(spans[0].flags(), 0x101u);  // sampled, parent known to be local
  EXPECT_EQ(spans[1].parent_span_id(), std::string("\x01\x02\x03\x04\x05\x06\x07\x08"));
  EXPECT_EQ(spans[1].flags(), 0x301u);  // sampled, parent remote
}

// A refused connection surfaces as an rpc error within the 2 s deadline. After Shutdown, every
// Export fails with a fixed message instead of an rpc error.
TEST(OTLPTraceExporterTest, AnUnreachableCollectorFailsWithinTheDeadline) {
  OTLPTraceExporterOptions options;
  options.Endpoint = "127.0.0.1:1";  // nothing listens on port 1
  options.Insecure = true;
  auto exporter = NewOTLPTraceExporter(options);
  ASSERT_TRUE(exporter.ok());
  std::vector<SpanData> batch(1);
  Status st = (*exporter)->Export(batch, Clock::now() + 2s);
  ASSERT_FALSE(st.ok());
  // rfind at position 0 returning 0 is a starts-with check, since the text after the code varies
  // with the gRPC failure.
  EXPECT_EQ(st.error().message().rfind("otlp trace export: rpc error: code = ", 0), 0u) << st.error().message();
  ASSERT_TRUE((*exporter)->Shutdown(Clock::now() + 1s).ok());
  st = (*exporter)->Export(batch, Clock::now() + 1s);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "otlp trace export: exporter is shut down");
}

// A collector on 127.0.0.1 that answers each export with the next scripted
// status (OK once the script is used up) and counts the calls.
class ScriptedCollector final : public opentelemetry::proto::collector::trace::v1::TraceService::Service {
 public:
  // Binding port 0 lets the OS pick a free port, and BuildAndStart writes the chosen one into
  // port_. When rejected is positive, each OK answer given after the script runs out carries a
  // partial-success rejection of that many spans.
  explicit ScriptedCollector(std::deque<grpc::Status> script, int64_t rejected = 0)
      : script_(std::move(script)), rejected_(rejected) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
  }
  // A deadline of now cancels any call still in progress instead of waiting for it.
  ~ScriptedCollector() override { server_->Shutdown(std::chrono::system_clock::now()); }

  // Runs on gRPC's threads, so the lock keeps script_ and calls_ consistent with calls() on the
  // test thread. Every call is counted, including scripted failures.
  grpc::Status Export(grpc::ServerContext*, const ExportTraceServiceRequest*,
                      opentelemetry::proto::collector::trace::v1::ExportTraceServiceResponse* resp) override {
    std::lock_guard lock(mu_);
    ++calls_;
    if (script_.empty()) {
      if (rejected_ > 0) {
        resp->mutable_partial_success()->set_rejected_spans(rejected_);
        resp->mutable_partial_success()->set_error_message("too old");
      }
      return grpc::Status::OK;
    }
    grpc::Status st = script_.front();
    script_.pop_front();
    return st;
  }

  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::deque<grpc::Status> script_;
  int64_t rejected_;
  int calls_ = 0;
  // Written once by BuildAndStart in the constructor and only read afterwards, so endpoint() does
  // not lock.
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

// A google.rpc.Status with one RetryInfo detail (a delay of 1 s), as a
// collector attaches it to RESOURCE_EXHAUSTED when waiting helps.
std::string RetryInfoDetails() {
  const std::string type_url = "type.googleapis.com/google.rpc.RetryInfo";
  const std::string retry_info = "\x0a\x02\x08\x01";  // retry_delay { seconds: 1 }
  // Each part is preceded by its size as a single byte, which encodes only sizes below 128, so the
  // URL and message must stay that short.
  std::string any = "\x0a" + std::string(1, static_cast<char>(type_url.size())) + type_url + "\x12" +
                    std::string(1, static_cast<char>(retry_info.size())) + retry_info;
  // The outer message wraps the Any with the same one-byte size. The result goes into a
  // grpc::Status as its binary error details.
  return "\x08\x08\x1a" + std::string(1, static_cast<char>(any.size())) + any;
}

// UNAVAILABLE and ABORTED are retried, and so is RESOURCE_EXHAUSTED when it carries retry
// information. Bare RESOURCE_EXHAUSTED, INVALID_ARGUMENT and a partial-success rejection fail
// after one call. want_calls counts attempts: two ABORTED answers then OK take three.
TEST(OTLPTraceExporterTest, RetriesOnlyWhatTheCollectorSaysMaySucceed) {
  struct Case {
    std::string name;
    std::deque<grpc::Status> script;
    int64_t rejected;
    std::string want_error;  // empty: the export succeeds
    int want_calls;
  };
  const std::vector<Case> cases = {
      {"accepted", {}, 0, "", 1},
      {"unavailable, then accepted", {grpc::Status(grpc::StatusCode::UNAVAILABLE, "restarting")}, 0, "", 2},
      {"aborted twice, then accepted",
       {grpc::Status(grpc::StatusCode::ABORTED, "a"), grpc::Status(grpc::StatusCode::ABORTED, "a")},
       0,
       "",
       3},
      {"out of a resource, with retry information",
       {grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "busy", RetryInfoDetails())},
       0,
       "",
       2},
      {"out of a resource, nothing said",
       {grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "batch too large")},
       0,
       "otlp trace export: rpc error: code = ResourceExhausted desc = batch too large",
       1},
      {"bad request",
       {grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "bad span")},
       0,
       "otlp trace export: rpc error: code = InvalidArgument desc = bad span",
       1},
      {"partly rejected", {}, 2, "otlp trace export: collector rejected 2 spans: too old", 1},
  };
  for (const Case& c : cases) {
    // A new collector and exporter per case, so scripts and call counts never carry over between
    // cases.
    ScriptedCollector collector(c.script, c.rejected);
    OTLPTraceExporterOptions options;
    options.Endpoint = collector.endpoint();
    options.Insecure = true;
    // A 10ms first backoff keeps the retrying cases fast, well inside the 10 s deadline.
    options.FirstBackoff = 10ms;
    auto exporter = NewOTLPTraceExporter(options);
    ASSERT_TRUE(exporter.ok()) << c.name;
    Status st = (*exporter)->Export(std::vector<SpanData>(1), Clock::now() + 10s);
    // Success is mapped to the empty string so one comparison covers both outcomes.
    EXPECT_EQ(st.ok() ? "" : st.error().message(), c.want_error) << c.name;
    EXPECT_EQ(collector.calls(), c.want_calls) << c.name;
  }
}

TEST(OTLPTraceExporterTest, ARetryNeverOutlivesTheExport) {
  // Always unavailable; the next wait would end after the deadline, so the
  // export gives up instead of waiting.
  ScriptedCollector collector(
      {grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"), grpc::Status(grpc::StatusCode::UNAVAILABLE, "down")});
  OTLPTraceExporterOptions options;
  options.Endpoint = collector.endpoint();
  options.Insecure = true;
  // An hour-long first backoff is far past the 10 s deadline, so the first UNAVAILABLE is returned
  // at once. The second scripted status is never used.
  options.FirstBackoff = 1h;
  auto exporter = NewOTLPTraceExporter(options);
  ASSERT_TRUE(exporter.ok());
  Status st = (*exporter)->Export(std::vector<SpanData>(1), Clock::now() + 10s);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "otlp trace export: rpc error: code = Unavailable desc = down");
  EXPECT_EQ(collector.calls(), 1);
}

// An absent tracing block and a default-constructed one are both treated as disabled. The tracer
// still has state but is off and captures no content, no shutdown hook is set, and nothing is
// logged.
TEST(SetupTracingTest, DisabledTracingGivesAnInertTracerAndNothingToStop) {
  // The shared_ptr built on the next line owns the sink. The raw pointer is kept only to read
  // lines while the logger lives.
  testing::CaptureSink* sink = new testing::CaptureSink;
  log::Logger logger(std::shared_ptr<log::Sink>(sink), log::kDebug);
  for (const std::optional<config::Tracing>& tracing :
       {std::optional<config::Tracing>(), std::optional<config::Tracing>(config::Tracing{})}) {
    Result<TraceSetup> setup = SetupTracing(tracing, Resource(), "svc", logger, Env({}));
    ASSERT_TRUE(setup.ok());
    EXPECT_NE(setup->Tracer.state(), nullptr);
    EXPECT_FALSE(setup->Tracer.on());
    EXPECT_FALSE(setup->Tracer.CaptureContent());
    EXPECT_FALSE(setup->Shutdown);
  }
  EXPECT_TRUE(sink->Lines().empty());
}

// A missing OTLP record and an empty endpoint fail with the same message, since tracing can only
// push through OTLP.
TEST(SetupTracingTest, SetUpErrors) {
  struct Case {
    std::string name;
    config::Tracing tracing;
    std::map<std::string, std::string> env;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no collector record",
       config::Tracing{true, std::nullopt, 1, false},
       {},
       "observability: tracing is enabled but no OTLP endpoint is set (tracing has no pull endpoint)"},
      {"empty endpoint",
       config::Tracing{true, config::OTLPExport{"", true}, 1, false},
       {},
       "observability: tracing is enabled but no OTLP endpoint is set (tracing has no pull endpoint)"},
  };
  log::Logger logger(std::make_shared<testing::CaptureSink>(), log::kDebug);
  for (const Case& c : cases) {
    Result<TraceSetup> setup = SetupTracing(c.tracing, Resource(), "svc", logger, Env(c.env));
    ASSERT_FALSE(setup.ok()) << c.name;
    EXPECT_EQ(setup.error().message(), c.want) << c.name;
  }
}

// The trust store path comes from the real environment rather than from Env, so the test sets
// SSL_CERT_FILE itself. It restores the old value before any assertion, so a failure cannot leave
// the bad path set for later tests.
TEST(SetupTracingTest, AnUnreadableTrustStoreFailsTheExporter) {
  const char* old = std::getenv("SSL_CERT_FILE");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("SSL_CERT_FILE", "/nonexistent/roots.pem", 1);
  log::Logger logger(std::make_shared<testing::CaptureSink>(), log::kDebug);
  Result<TraceSetup> setup = SetupTracing(config::Tracing{true, config::OTLPExport{"collector:4317", false}, 1, false},
                                          Resource(), "svc", logger, Env({}));
  if (saved) {
    setenv("SSL_CERT_FILE", saved->c_str(), 1);
  } else {
    unsetenv("SSL_CERT_FILE");
  }
  ASSERT_FALSE(setup.ok());
  EXPECT_EQ(setup.error().message(),
            "observability: build otlp trace exporter: read trust store \"/nonexistent/roots.pem\": missing or empty");
}

// Setup logs one "tracing enabled" line with endpoint, sample ratio and capture flag. It logs one
// "telemetry setting ignored" line naming OTEL_BSP_SCHEDULE_DELAY, which was set through Env to
// "soon".
TEST(SetupTracingTest, EnabledTracingLogsItsSettingsAndStops) {
  auto sink = std::make_shared<testing::CaptureSink>();
  log::Logger logger(sink, log::kDebug);
  Result<TraceSetup> setup = SetupTracing(config::Tracing{true, config::OTLPExport{"127.0.0.1:1", true}, 0.25, true},
                                          Resource(), "svc", logger, Env({{"OTEL_BSP_SCHEDULE_DELAY", "soon"}}));
  ASSERT_TRUE(setup.ok());
  EXPECT_TRUE(setup->Tracer.on());
  EXPECT_TRUE(setup->Tracer.CaptureContent());
  auto enabled = sink->WithMessage("tracing enabled");
  ASSERT_EQ(enabled.size(), 1u);
  EXPECT_NE(enabled[0].find(R"("endpoint":"127.0.0.1:1","sample_ratio":0.25,"capture_content":true)"),
            std::string::npos)
      << enabled[0];
  auto ignored = sink->WithMessage("telemetry setting ignored");
  ASSERT_EQ(ignored.size(), 1u);
  EXPECT_NE(ignored[0].find("OTEL_BSP_SCHEDULE_DELAY"), std::string::npos);
  // Nothing was recorded, so the shutdown has nothing to send and succeeds.
  ASSERT_TRUE(setup->Shutdown);
  EXPECT_TRUE(setup->Shutdown(Clock::now() + 5s).ok());
}

}  // namespace
}  // namespace gw::telemetry
