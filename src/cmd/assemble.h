#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "cmd/flags.h"
#include "errors/error.h"
#include "extproc/server.h"
#include "identity/resolver.h"
#include "limits/limiter.h"
#include "limits/store.h"
#include "log/logger.h"
#include "metering/meter.h"
#include "pipeline/pipeline.h"
#include "policy/store.h"
#include "providers/registry.h"
#include "telemetry/config.h"
#include "telemetry/export/admin.h"
#include "telemetry/export/provider.h"

namespace gw::cmd {

// The service name the gateway reports in its telemetry.
inline constexpr std::string_view kServiceName = "ostrel-inference-gateway";

// Components are the gateway's long-lived objects, built once before any
// listener is opened and shared by every ext_proc stream until the process
// exits. Only the pipeline's PII engine and the policy store's state change
// afterwards, through the store.
struct Components {
  std::shared_ptr<providers::Registry> registry;
  std::shared_ptr<pipeline::Pipeline> pipeline;
  // Absent when -observability-json is empty or blank: the defaults apply.
  std::optional<telemetry::config::Observability> observability;
  policy::Store store;
  std::unique_ptr<telemetry::Provider> telemetry;
  // Token budgets and rate limits: the listener's limits text in force and
  // the limiter over the counter store (in this process, or the Redis
  // server -limits-redis names).
  limits::Store limits;
  std::shared_ptr<limits::Limiter> limiter;
  std::shared_ptr<metering::Meter> meter;
  identity::Resolver resolver{identity::Config{}};
  std::unique_ptr<extproc::Server> server;
  // Absent when the telemetry has no scrape address (metrics off, or the
  // Prometheus port is 0): then there are no probe endpoints either.
  std::unique_ptr<telemetry::AdminServer> admin;
};

// Builds the telemetry provider from the configuration, the service name,
// the display version, the commit and the "observability" logger.
using TelemetryFactory = std::function<Result<std::unique_ptr<telemetry::Provider>>(
    const std::optional<telemetry::config::Observability>& cfg, std::string_view service, std::string_view version,
    std::string_view commit, const log::Logger& logger)>;

struct AssemblyHooks {
  // Empty: the process environment (the limits store's secrets).
  std::function<const char*(const char*)> getenv;
  // Empty: telemetry::New, which reads OTEL_* variables from the process
  // environment.
  TelemetryFactory newTelemetry;
  // Options applied to the ext_proc server after the assembly's own
  // (the process adds its stream guards here).
  std::vector<extproc::Server::Option> serverOptions;
};

// assemble builds the gateway's components from the options, in a fixed
// order: provider registry ("openai", "gemini", "anthropic", then
// "azure_openai"), observability configuration, telemetry provider, pipeline (recording through the
// telemetry), policy store (compiling with NewPIIEngine, installing into
// the pipeline, recording through the telemetry's metrics), usage meter,
// identity resolver, ext_proc server, admin server. Component loggers are `root`
// with `component` bound.
//
// It fails in three ways, each logged at error on `root` with `error`
// before returning: "failed to parse -observability-json", "failed to
// initialize telemetry" and "failed to configure the limits store". Nothing is listening either way: assembly opens
// no socket.
Result<Components> assemble(const Options& opts, const log::Logger& root, const AssemblyHooks& hooks = {});

}  // namespace gw::cmd
