#include "telemetry/sdk/error_handler.h"

#include <atomic>
#include <mutex>

namespace gw::telemetry {
namespace {

// Written once, before the pointer is published; never freed, because
// exporter threads may still report while the process exits.
std::atomic<const log::Logger*> g_handler{nullptr};
std::once_flag g_install;
std::atomic<int64_t> g_reported{0};

}  // namespace

bool InstallErrorHandler(const log::Logger& logger) {
  bool installed = false;
  std::call_once(g_install, [&] {
    g_handler.store(new log::Logger(logger), std::memory_order_release);
    installed = true;
  });
  return installed;
}

void ReportError(const Error& err) {
  g_reported.fetch_add(1, std::memory_order_relaxed);
  const log::Logger* logger = g_handler.load(std::memory_order_acquire);
  if (logger != nullptr) logger->Warn("telemetry export error", {{"error", err}});
}

int64_t ReportedErrors() { return g_reported.load(std::memory_order_relaxed); }

}  // namespace gw::telemetry
