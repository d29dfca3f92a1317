/*
 * Tests assemble, which turns Options and a root logger into Components, using AssemblyHooks so
 * each test can replace the telemetry provider constructor and the environment lookup. The
 * fixture's run builds Options from an observability JSON string and the header-fallback flag. It
 * installs hooks that count the telemetry calls and record their service, version and commit, then
 * build a real provider. Every log record lands in one CaptureSink behind the fixture's root
 * logger, so tests compare record counts taken before and after a call. The cases cover when the
 * admin endpoint exists, how parse, telemetry and limits-store failures are logged and returned,
 * and whether the server shares the assembled resolver, pipeline, meter, policy store and adapter
 * registry.
 */
#include "cmd/assemble.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/capture_sink.h"
#include "version/version.h"

namespace gw::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// The provider is built from a fixed environment, so OTEL_* variables of
// the machine running the tests cannot change what is asserted.
struct TelemetryCall {
  // calls counts every call to the hook across a test, while the three strings keep only the last
  // call's arguments, copied out of the string_views, which may not outlive the call.
  int calls = 0;
  std::string service, version, commit;
};

// The lambda keeps the raw pointer, so the TelemetryCall must outlive every assembly made with
// these hooks; the fixture's member does.
AssemblyHooks recordingHooks(TelemetryCall* seen) {
  AssemblyHooks hooks;
  hooks.newTelemetry = [seen](const std::optional<telemetry::config::Observability>& cfg, std::string_view service,
                              std::string_view version, std::string_view commit, const log::Logger& logger) {
    ++seen->calls;
    seen->service = service;
    seen->version = version;
    seen->commit = commit;
    // The provider is returned unchanged, so assemble works with a real one while the test still
    // sees each call.
    return telemetry::newProvider(cfg, service, version, commit, logger, false,
                                  [](const char*) { return std::optional<std::string>(); });
  };
  return hooks;
}

class AssembleTest : public ::testing::Test {
 protected:
  // Each call builds fresh hooks around the same seen, so seen.calls adds up over several runs in
  // one test. The empty default JSON selects the default observability.
  Result<Components> run(std::string observability = "", bool fallback = false) {
    Options opts;
    opts.observabilityJSON = std::move(observability);
    opts.allowHeaderFallback = fallback;
    return assemble(opts, root, recordingHooks(&seen));
  }

  std::shared_ptr<testing::CaptureSink> sink = std::make_shared<testing::CaptureSink>();
  log::Logger root{sink, log::kDebug};
  TelemetryCall seen;
};

// The admin endpoint exists only when metrics are on and the Prometheus port is not 0: metrics
// disabled or port 0 both give none. A blank or whitespace-only block counts as absent.
TEST_F(AssembleTest, AdminEndpointExistsExactlyWhenThereIsSomethingToScrape) {
  const struct {
    std::string json;
    bool admin;
  } cases[] = {
      {"", true},  // the defaults: metrics on, pulled on the default port
      {" \n\t ", true},
      {R"({"metrics":{"prometheus":{"port":9300}}})", true},
      {R"({"metrics":{"enabled":false}})", false},
      {R"({"metrics":{"prometheus":{"port":0}}})", false},
  };
  for (const auto& c : cases) {
    Result<Components> got = run(c.json);
    ASSERT_TRUE(got.ok()) << c.json << ": " << got.error().message();
    EXPECT_EQ(got->admin != nullptr, c.admin) << c.json;
    // A provider is built even when there is no admin endpoint.
    ASSERT_NE(got->telemetry, nullptr);
    if (c.admin) {
      EXPECT_EQ(got->telemetry->Path(), "/metrics") << c.json;
    }
  }
  // None of these blocks, the whitespace-only one included, may be logged as a parse failure.
  EXPECT_THAT(sink->WithMessage("failed to parse -observability-json"), IsEmpty());
}

TEST_F(AssembleTest, InvalidObservabilityStopsBeforeTelemetry) {
  for (const std::string json : {"{", "[1]", R"({"metrics":{"prometheus":{"port":70000}}})"}) {
    // The sink keeps records from earlier iterations, so the count taken before the run lets each
    // input be checked for exactly one new record.
    const size_t before = sink->WithMessage("failed to parse -observability-json").size();
    Result<Components> got = run(json);
    ASSERT_FALSE(got.ok()) << json;
    const auto records = sink->WithMessage("failed to parse -observability-json");
    ASSERT_THAT(records, SizeIs(before + 1)) << json;
    EXPECT_THAT(records.back(), HasSubstr(R"("level":"ERROR")"));
    // Only the first 12 characters of the returned message are sought in the logged error field,
    // which is enough to tie the record to this failure.
    EXPECT_THAT(records.back(), HasSubstr(R"("error":")" + std::string(got.error().message().substr(0, 12))));
    // The root logger: no component bound.
    EXPECT_THAT(records.back(), ::testing::Not(HasSubstr("\"component\"")));
  }
  // A block that fails to parse, such as port 70000 above 65535, stops assembly before the
  // telemetry hook runs, so the count stays 0 after all three inputs.
  EXPECT_EQ(seen.calls, 0);
}

TEST_F(AssembleTest, TelemetryFailureIsLoggedAndReturned) {
  AssemblyHooks hooks;
  // The generic lambda accepts whatever the hook passes and always fails, so the error can be
  // followed back out of assemble.
  hooks.newTelemetry = [](auto&&...) -> Result<std::unique_ptr<telemetry::Provider>> {
    return Error("telemetry: resource: boom");
  };
  // Default Options, with no recording hooks, since only the failure path is checked.
  Result<Components> got = assemble({}, root, hooks);
  ASSERT_FALSE(got.ok());
  // The provider's error is returned word for word, with no prefix added.
  EXPECT_EQ(got.error().message(), "telemetry: resource: boom");
  const auto records = sink->WithMessage("failed to initialize telemetry");
  ASSERT_THAT(records, SizeIs(1));
  EXPECT_THAT(records[0], HasSubstr(R"("level":"ERROR")"));
  EXPECT_THAT(records[0], HasSubstr(R"("error":"telemetry: resource: boom")"));
}

// The limits store: in the process by default; -limits-redis with its
// secrets from the environment (never the command line), and a
// configuration that cannot work stops the assembly.
TEST_F(AssembleTest, LimitsStoreFollowsTheOptionsAndTheEnvironment) {
  Result<Components> plain = run();
  ASSERT_TRUE(plain.ok());
  EXPECT_NE(plain->limiter, nullptr);
  EXPECT_TRUE(static_cast<bool>(plain->limits));

  struct Case {
    std::string address;
    std::map<std::string, std::string> env;
    // Each case gives the Redis address, the environment its getenv hook sees, and a prefix of the
    // expected error.
    std::string wantError;  // a prefix; empty: assembled
  } cases[] = {
      {"unix:/nonexistent/redis.sock", {}, ""},  // nothing is dialled while assembling
      {"127.0.0.1:6379", {{"GATEWAY_LIMITS_REDIS_PASSWORD", "pw"}}, ""},
      {"no-port-here", {}, "limits: redis"},
      {"127.0.0.1:6379",
       {{"GATEWAY_LIMITS_REDIS_PASSWORD", "pw"}, {"GATEWAY_LIMITS_REDIS_PASSWORD_FILE", "/nonexistent"}},
       "limits:"},
      {"127.0.0.1:6379", {{"GATEWAY_LIMITS_REDIS_PASSWORD_FILE", "/nonexistent/password"}}, "limits:"},
  };
  for (const Case& c : cases) {
    Options opts;
    opts.limitsRedis = c.address;
    AssemblyHooks hooks = recordingHooks(&seen);
    // c is captured by reference and lives in the cases array, so the c_str pointers stay valid
    // for the whole of assemble. Names that are not in the map read as unset.
    hooks.getenv = [&c](const char* name) -> const char* {
      const auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    const size_t before = sink->WithMessage("failed to configure the limits store").size();
    Result<Components> got = assemble(opts, root, hooks);
    if (c.wantError.empty()) {
      EXPECT_TRUE(got.ok()) << c.address << ": " << got.error().message();
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.address;
    EXPECT_THAT(got.error().message(), ::testing::StartsWith(c.wantError)) << c.address;
    // Each refused configuration also logs exactly one record.
    EXPECT_THAT(sink->WithMessage("failed to configure the limits store"), SizeIs(before + 1)) << c.address;
  }
}

TEST_F(AssembleTest, TelemetryIsNamedAfterTheGatewayAndThisBuild) {
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(seen.calls, 1);
  // The hook is called once per assembly with the gateway's fixed service name and the version and
  // commit of the running build.
  EXPECT_EQ(seen.service, "ostrel-inference-gateway");
  EXPECT_EQ(seen.version, version::Current().String());
  EXPECT_EQ(seen.commit, version::Current().GitCommit);
}

TEST_F(AssembleTest, ServerResolverFollowsTheHeaderFallbackOption) {
  for (bool fallback : {false, true}) {
    Result<Components> got = run("", fallback);
    ASSERT_TRUE(got.ok());
    // The flag must reach both the resolver kept in Components and the one inside the server's
    // dependencies.
    EXPECT_EQ(got->resolver.config().AllowHeaderFallback, fallback);
    const extproc::Dependencies& deps = got->server->deps();
    EXPECT_EQ(deps.resolver.config().AllowHeaderFallback, fallback);
    // A caller known only by the development headers is admitted exactly
    // when the fallback is on.
    const identity::Headers headers{{"x-namespace", "team"}, {"x-service", "chat"}};
    // With only the development headers and no client certificate, resolution succeeds only when
    // the fallback is on.
    EXPECT_EQ(deps.resolver.Resolve(headers).ok(), fallback);
  }
}

TEST_F(AssembleTest, ServerResolverGivesServiceAccountIdentitiesTheConfiguredPartition) {
  Options opts;
  opts.serviceAccountPartition = "east";
  Result<Components> got = assemble(opts, root, recordingHooks(&seen));
  ASSERT_TRUE(got.ok());
  // The SPIFFE URI's ns and sa segments become Namespace and Service. The partition cannot come
  // from the URI, so it comes from the option.
  const identity::Headers headers{{"x-forwarded-client-cert", "URI=spiffe://cluster.local/ns/team-a/sa/app"}};
  Result<identity::TenantContext> who = got->server->deps().resolver.Resolve(headers);
  ASSERT_TRUE(who.ok()) << who.error().message();
  EXPECT_EQ(who->Partition, "east");
  EXPECT_EQ(who->Namespace, "team-a");
  EXPECT_EQ(who->Service, "app");
}

TEST_F(AssembleTest, ServerSharesTheAssembledComponents) {
  Result<Components> got = run();
  ASSERT_TRUE(got.ok());
  const extproc::Dependencies& deps = got->server->deps();
  // Pointer equality: the server must hold the very pipeline and meter objects that were
  // assembled.
  EXPECT_EQ(deps.proc, got->pipeline);
  EXPECT_EQ(deps.meter, got->meter);
  EXPECT_TRUE(static_cast<bool>(deps.policy));
  EXPECT_TRUE(deps.tel.Metrics.on());
  // The three adapters must be registered, each under its own name.
  for (const char* name : {"openai", "gemini", "azure_openai"}) {
    Result<std::shared_ptr<const providers::Adapter>> adapter = got->registry->Get(name);
    ASSERT_TRUE(adapter.ok()) << name;
    EXPECT_EQ((*adapter)->Name(), name);
  }
}

TEST_F(AssembleTest, PolicyStoreInstallsIntoThePipeline) {
  Result<Components> got = run();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->pipeline->PIIEngineInForce(), nullptr);
  // Applying through the server's policy store installs the returned engine in the pipeline, and
  // applying an empty document through the store in Components removes it again. Both stores act
  // on the same pipeline.
  auto engine = got->server->deps().policy.Apply(R"({"Detectors":[{"Name":"email"}],"Scope":"both"})", false);
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(got->pipeline->PIIEngineInForce(), engine);
  got->store.Apply("", false);
  EXPECT_EQ(got->pipeline->PIIEngineInForce(), nullptr);
}

TEST_F(AssembleTest, SettledUsageReachesTheTokenMetric) {
  Result<Components> got = run();
  ASSERT_TRUE(got.ok());
  // One settled record with 11 prompt and 7 completion tokens. The total of 18 is given but never
  // asserted.
  got->meter->MeterRecord(telemetry::Context{},
                          {.RequestID = "r1",
                           .Provider = "gemini",
                           .Cluster = "gemini_flash",
                           .Streamed = true,
                           .RequestedModel = "auto",
                           .ServedModel = "gemini-2.0-flash",
                           .Operation = "chat",
                           .Tenant = "acme/team",
                           .Usage = {.PromptTokens = 11, .CompletionTokens = 7, .TotalTokens = 18}});
  ASSERT_NE(got->telemetry->Handler(), nullptr);
  // The metrics are read the way a scrape would read them, through the provider's handler, as
  // plain text.
  const std::string text = got->telemetry->Handler()->Serve("text/plain").Body;
  EXPECT_THAT(text, HasSubstr("gen_ai_client_token_usage"));
  EXPECT_THAT(text, HasSubstr(R"(gen_ai_token_type="input")"));
  EXPECT_THAT(text, HasSubstr(R"(gen_ai_response_model="gemini-2.0-flash")"));
  // 11 input tokens and 7 output tokens, each one observation.
  EXPECT_THAT(text, HasSubstr("_sum{"));
  // The regex ties each value to the label set that contains its token type, so a sum line for
  // input ending in 11 cannot be matched by the output line.
  EXPECT_THAT(text, ::testing::ContainsRegex(R"(gen_ai_client_token_usage_sum\{[^}]*"input"[^}]*\} 11)"));
  EXPECT_THAT(text, ::testing::ContainsRegex(R"(gen_ai_client_token_usage_sum\{[^}]*"output"[^}]*\} 7)"));
}

}  // namespace
}  // namespace gw::cmd
