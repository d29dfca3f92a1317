#include "cmd/assemble.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "limits/redis_store.h"
#include "limits/telemetry_metrics.h"
#include "metering/metrics_meter.h"
#include "pipeline/pii.h"
#include "providers/anthropic/adapter.h"
#include "providers/azure/adapter.h"
#include "providers/gemini/adapter.h"
#include "providers/openai/adapter.h"
#include "version/version.h"

namespace gw::cmd {
namespace {

log::Logger componentLogger(const log::Logger& root, std::string_view component) {
  return root.With({{"component", std::string(component)}});
}

// The shared counter store -limits-redis names, its secrets from the
// environment, every call bounded by -limits-deadline (whole milliseconds,
// rounded up).
Result<std::shared_ptr<limits::CounterStore>> newRedisCounters(const Options& opts, const AssemblyHooks& hooks) {
  limits::RedisOptions ro;
  ro.Address = opts.limitsRedis;
  const auto millis = std::chrono::ceil<std::chrono::milliseconds>(opts.limitsDeadline);
  ro.Deadline = std::max(millis, std::chrono::milliseconds(1));
  const std::function<const char*(const char*)> getenv =
      hooks.getenv ? hooks.getenv : [](const char* name) -> const char* { return std::getenv(name); };
  if (Status st = limits::RedisSecretsFromEnvironment(ro, getenv); !st.ok()) return st.error();
  return limits::NewRedisStore(std::move(ro));
}

}  // namespace

Result<Components> assemble(const Options& opts, const log::Logger& root, const AssemblyHooks& hooks) {
  Components c;

  // 1. Providers, each under its own name.
  c.registry = providers::NewRegistry();
  c.registry->Register(providers::openai::NewAdapter());
  c.registry->Register(providers::gemini::NewAdapter());
  c.registry->Register(providers::anthropic::NewAdapter());
  c.registry->Register(providers::azure::NewAdapter());

  // 2. The observability configuration; blank text means the defaults.
  Result<std::optional<telemetry::config::Observability>> obs = telemetry::config::ParseConfig(opts.observabilityJSON);
  if (!obs) {
    root.Error("failed to parse -observability-json", {{"error", obs.error()}});
    return obs.error();
  }
  c.observability = std::move(*obs);

  // 3. Telemetry, first of what records: everything built after it gets it
  // at construction and never changes it.
  const version::Info& ver = version::Current();
  const TelemetryFactory newTelemetry = hooks.newTelemetry ? hooks.newTelemetry : TelemetryFactory(telemetry::New);
  Result<std::unique_ptr<telemetry::Provider>> provider =
      newTelemetry(c.observability, kServiceName, ver.String(), ver.GitCommit, componentLogger(root, "observability"));
  if (!provider) {
    root.Error("failed to initialize telemetry", {{"error", provider.error()}});
    return provider.error();
  }
  c.telemetry = std::move(*provider);
  const telemetry::Telemetry& tel = c.telemetry->Telemetry();

  // 4. The pipeline: no PII engine until the store installs one.
  c.pipeline = pipeline::Pipeline::New(c.registry, root, tel);

  // 5. The policy store compiles each new listener policy and installs the
  // engine into this pipeline. The pipeline outlives every stream, so the
  // install function may hold it.
  c.store = policy::NewStore(
      root, pipeline::NewPIIEngine,
      [p = c.pipeline](std::shared_ptr<const pipeline::PIIEngine> engine) { p->SetPIIEngine(std::move(engine)); },
      policy::StoreMetricsOf(tel.Metrics));

  // 6. Settled usage goes to the no-op meter, then to the metrics.
  c.meter = metering::Fanout::Of({std::make_shared<metering::NopMeter>(), metering::NewMetricsMeter(tel.Metrics)});

  // 6b. Limits: counters in this process, or in the shared Redis server.
  std::shared_ptr<limits::CounterStore> counters = limits::NewMemoryStore();
  if (!opts.limitsRedis.empty()) {
    Result<std::shared_ptr<limits::CounterStore>> redis = newRedisCounters(opts, hooks);
    if (!redis) {
      root.Error("failed to configure the limits store", {{"error", redis.error()}});
      return redis.error();
    }
    counters = *std::move(redis);
  }
  const std::shared_ptr<const limits::Metrics> limitsMetrics = limits::NewTelemetryMetrics(tel.Metrics);
  c.limits = limits::NewStore(root, limitsMetrics);
  c.limiter = std::make_shared<limits::Limiter>(limits::LimiterOptions{counters, limitsMetrics, root, {}});

  // 7. Header fallback exactly when asked for.
  c.resolver = identity::NewResolver(identity::Config{.AllowHeaderFallback = opts.allowHeaderFallback,
                                                      .ServiceAccountPartition = opts.serviceAccountPartition});

  // 8. The ext_proc server.
  std::vector<extproc::Server::Option> options{
      extproc::WithResolver(c.resolver),
      extproc::WithPolicyStore(c.store),
      extproc::WithTelemetry(tel),
      extproc::WithLimits(c.limits, c.limiter),
  };
  options.insert(options.end(), hooks.serverOptions.begin(), hooks.serverOptions.end());
  c.server = extproc::NewServer(c.pipeline, c.meter, componentLogger(root, "extproc"), options);

  // 9. The admin endpoint, only when there is something to scrape. It is
  // always ready: the gateway serves as soon as it listens.
  c.admin = telemetry::NewAdminServer(
      c.telemetry.get(), [] { return Status{}; }, componentLogger(root, "observability"));

  return c;
}

}  // namespace gw::cmd
