#include "telemetry/error_handler.h"

#include <atomic>
#include <mutex>

namespace gw::telemetry {
namespace {

// Written once, before the pointer is published; never freed, because
// exporter threads may still report while the process exits.
std::atomic<const log::Logger*> g_handler{nullptr};
std::once_flag g_install;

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
  const log::Logger* logger = g_handler.load(std::memory_order_acquire);
  if (logger != nullptr) logger->Warn("telemetry export error", {{"error", err}});
}

}  // namespace gw::telemetry
