#pragma once

// The process-wide handler of asynchronous telemetry errors: failures that
// exporters and background readers meet after start-up, which never reach
// the request path.

#include <cstdint>

#include "errors/error.h"
#include "log/logger.h"

namespace gw::telemetry {

// Installs the handler, once per process: only the first call takes effect,
// with that call's logger. Later calls are ignored and return false.
bool InstallErrorHandler(const log::Logger& logger);

// Hands `err` to the handler, which logs WARN "telemetry export error" with
// `error`. Before any handler is installed the error is dropped. Safe from
// any thread.
void ReportError(const Error& err);

// How many errors ReportError has been handed since the process started,
// whether or not a handler was installed to log them. Safe from any thread.
int64_t ReportedErrors();

}  // namespace gw::telemetry
