// Builds the telemetry provider from an observability JSON block, records
// one of every instrument kind the gateway uses, and serves the admin
// endpoint, so real consumers (a Prometheus server, an OTLP receiver) can
// read what the gateway exports. The process tests
// tests/process/test_metrics_*.py run it.
//
//   telemetry_metrics_scenario OBSERVABILITY_JSON
//
// Writes the gateway's log lines on stdout, then {"ready":true} once the
// measurements are recorded (and the admin endpoint listens, when there is
// one). A line on stdin (or its end) stops it: the admin endpoint and the
// provider are shut down within 5 seconds (the last metric export happens
// then) and a last line {"shutdown":"<error or empty>"} is written.

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "json/escape.h"
#include "log/logger.h"
#include "telemetry/config.h"
#include "telemetry/export/admin.h"
#include "telemetry/export/provider.h"

using namespace gw;
using namespace gw::telemetry;
using namespace std::chrono_literals;

namespace {

void Record(const Metrics& m) {
  const Context ctx;
  // Counters.
  m.RequestFinished(
      ctx, {.Outcome = "served", .Status = 200, .Provider = "openai", .Model = "gpt-4o-mini", .Tenant = "acme"});
  m.RequestFinished(ctx, {.Outcome = "error", .Status = 429, .Provider = "openai", .Model = "gpt-4o-mini"});
  m.PIIDetected(ctx, "email", "request", "redact");
  // Up-down counter: two admitted, one released.
  m.RequestAdmitted(ctx);
  m.RequestAdmitted(ctx);
  m.RequestReleased(ctx);
  // Double histograms in seconds, an integer histogram in bytes and one in
  // tokens.
  m.StageCompleted(ctx, "classify", 2ms);
  m.StageCompleted(ctx, "classify", 40ms);
  m.RequestBodySize(ctx, 5000);
  m.TokensUsed(ctx, {.PromptTokens = 120,
                     .CompletionTokens = 30,
                     .Operation = "chat",
                     .Provider = "openai",
                     .RequestedModel = "gpt-4o-mini",
                     .ServedModel = "gpt-4o-mini",
                     .Tenant = "acme"});
  // The policy-version gauge exports a series from the first activation.
  m.PolicyActivated(ctx, "listener_metadata", "sha256:0123abcd", 3ms);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OBSERVABILITY_JSON\n", argv[0]);
    return 2;
  }
  log::Logger logger(log::StdoutSink(), log::kDebug);
  Result<std::optional<config::Observability>> cfg = config::ParseConfig(argv[1]);
  if (!cfg) {
    logger.Error("invalid observability configuration", {{"error", cfg.error()}});
    return 1;
  }
  Result<std::unique_ptr<Provider>> provider =
      New(*cfg, "metrics-scenario", "1.2.3-test", "c0ffee", logger.With({{"component", "observability"}}));
  if (!provider) {
    logger.Error("telemetry set-up failed", {{"error", provider.error()}});
    return 1;
  }
  Record((*provider)->Telemetry().MetricsOrNil());

  std::unique_ptr<AdminServer> admin = NewAdminServer(provider->get(), nullptr, logger.With({{"component", "admin"}}));
  std::thread serving;
  if (admin) {
    serving = std::thread([&admin, &logger] {
      if (Status st = admin->Serve(); !st.ok()) logger.Error("admin endpoint failed", {{"error", st.error()}});
    });
    for (int i = 0; i < 500 && admin->port() == 0; ++i) std::this_thread::sleep_for(10ms);
  }
  std::printf("{\"ready\":true}\n");
  std::fflush(stdout);

  std::string line;
  std::getline(std::cin, line);

  const auto deadline = std::chrono::steady_clock::now() + 5s;
  std::string failure;
  if (Status st = Shutdown(admin.get(), deadline); !st.ok()) failure = st.error().message();
  if (serving.joinable()) serving.join();
  if (Status st = (*provider)->Shutdown(deadline); !st.ok()) {
    failure += (failure.empty() ? "" : "\n") + st.error().message();
  }
  std::string out = "{\"shutdown\":";
  json::AppendString(out, failure);
  out += "}\n";
  std::fputs(out.c_str(), stdout);
  return 0;
}
