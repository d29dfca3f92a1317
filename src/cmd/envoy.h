#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cmd/context.h"
#include "errors/error.h"
#include "log/logger.h"

namespace gw::cmd {

// EnvoyRunner starts Envoy as a child process and ties the two lifetimes
// together: Envoy's exit, for any reason, is an error for the gateway, and a
// cancelled context stops Envoy with SIGTERM and, if it lingers, SIGKILL.
// Read-only after construction.
struct EnvoyRunner {
  std::string BootstrapPath;
  std::string EnvoyBin;
  std::string EnvoyLogLevel;  // empty: no --log-level is passed
  std::vector<std::string> ExtraArgs;
  // Replaces EnvoyArgs when set.
  std::function<std::vector<std::string>(const std::string& bootstrap)> BuildArgs;
  log::Logger Logger;
  // How long Envoy gets after SIGTERM before SIGKILL.
  std::chrono::nanoseconds KillAfter = std::chrono::seconds(10);

  // "-c <bootstrap>", then "--log-level <level>" when set, then ExtraArgs.
  std::vector<std::string> EnvoyArgs(const std::string& bootstrap) const;

  // Runs Envoy for its whole life; see Run.
  Status Start(const std::shared_ptr<Context>& ctx) const;

  // Spawns Envoy and waits for its exit or for cancellation. Returns
  // "start envoy: ..." when it cannot be started, "envoy exited: ..." or
  // "envoy exited unexpectedly" when it exits on its own, and success when
  // it was stopped because `ctx` was cancelled.
  Status Run(const std::shared_ptr<Context>& ctx, const std::string& bootstrap) const;
};

// NewEnvoyRunner returns no runner when `bootstrap_path` is empty. No
// defaulting or validation happens here.
std::unique_ptr<EnvoyRunner> NewEnvoyRunner(std::string bootstrap_path, std::string envoy_bin,
                                            std::string envoy_log_level, std::vector<std::string> extra_args,
                                            log::Logger logger);

}  // namespace gw::cmd
