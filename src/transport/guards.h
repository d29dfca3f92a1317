#pragma once

#include <grpcpp/support/status.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "log/logger.h"

namespace gw::transport {

// A stream handler runs one step of a stream: it returns the status that
// ends the stream, or nothing while the stream goes on. Steps of one stream
// run one at a time.
using StreamStep = std::function<std::optional<grpc::Status>()>;

// A stream guard wraps a step and may change how the stream ends. Guards
// compose: the outer guard sees what the inner one returns (or throws).
using StreamGuard = std::function<std::optional<grpc::Status>(std::string_view method, const StreamStep& next)>;

// The full method name of the ext_proc stream.
inline constexpr std::string_view kProcessMethod = "/envoy.service.ext_proc.v3.ExternalProcessor/Process";

// RecoveryGuard turns an exception escaping a step into status INTERNAL
// "recovered: <what>", after one "ext_proc stream panic recovered" error
// record on the process-wide default logger with the method, the message
// and a stack trace. Other streams are unaffected.
StreamGuard RecoveryGuard();

// DisconnectGuard turns an ordinary disconnect into a successful end:
// CANCELLED, and UNAVAILABLE whose message contains "transport is closing",
// become OK with a debug record. Everything else passes through.
StreamGuard DisconnectGuard();

// Chain applies guards outermost first around `step`.
std::optional<grpc::Status> RunGuarded(const std::vector<StreamGuard>& guards, std::string_view method,
                                       const StreamStep& step);

// The stack of the calling thread as text, one frame per line.
std::string CurrentStack();

// Whatever is being thrown, as text. Call only inside a catch block.
std::string DescribeCurrentException();

}  // namespace gw::transport
