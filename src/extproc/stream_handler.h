#pragma once

#include <string_view>

#include "envoy/service/ext_proc/v3/external_processor.pb.h"
#include "errors/error.h"
#include "log/logger.h"
#include "telemetry/tracer.h"

namespace gw::extproc {

namespace pb = ::envoy::service::ext_proc::v3;

// The end of Envoy's sending side of a stream (its half-close).
const Error& ErrEndOfStream();

// True when `err` is, or wraps, the cancellation error, or carries the RPC
// status CANCELLED or UNAVAILABLE.
bool isStreamCanceled(const Error& err);

// StreamHandler is what the stream server drives for one ext_proc stream:
// each received message goes to Handle, strictly one after another, and
// Finish runs exactly once when the stream ends, however it ends. A handler
// is touched by one thread at a time.
class StreamHandler {
 public:
  virtual ~StreamHandler() = default;

  // Answers one message. An error ends the stream with INTERNAL.
  virtual Result<pb::ProcessingResponse> Handle(const pb::ProcessingRequest& request) = 0;

  // Completes the exchange. `streamEnd` is what ended the stream: the end
  // of stream, a cancellation, or the receive, dispatch or send failure.
  // Called once, after the last Handle, before the stream's status is
  // decided. Never throws: what it hands out must be handed out on every
  // path.
  virtual void Finish(const Error& streamEnd) noexcept = 0;

  // The stream's role, for metric and log labels.
  virtual std::string_view PhaseLabel() const = 0;

  // The stream's logger.
  virtual const log::Logger& Log() const = 0;

  // The context carrying the stream's span, for the server's own records.
  virtual const telemetry::Context& StreamContext() const = 0;
};

}  // namespace gw::extproc
