#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "envoy/service/ext_proc/v3/external_processor.pb.h"
#include "errors/error.h"
#include "log/logger.h"
#include "metering/meter.h"

namespace gw::extproc {

namespace pb = ::envoy::service::ext_proc::v3;

// Which of Envoy's two ext_proc filters a stream serves; learnt from the
// first request-headers message.
enum class streamRole : int {
  unclassified = 0,  // no request headers seen yet
  downstream = 1,    // the filter in front of Envoy's router
  upstream = 2,      // the filter on the selected provider cluster
};

std::string_view phaseLabel(streamRole role);

// The end of Envoy's sending side of a stream.
const Error& ErrEndOfStream();

// True when `err` is, or wraps, the cancellation error, or carries the RPC
// status CANCELLED or UNAVAILABLE.
bool isStreamCanceled(const Error& err);

// StreamHandler is what the stream server drives for one ext_proc stream:
// each received message goes to Handle, and Finish runs exactly once when
// the stream ends, however it ends.
class StreamHandler {
 public:
  virtual ~StreamHandler() = default;

  // Answers one message. An error ends the stream with INTERNAL.
  virtual Result<pb::ProcessingResponse> Handle(const pb::ProcessingRequest& request) = 0;

  // Completes the exchange. Called once, after the last Handle.
  virtual void Finish() = 0;

  // Records what ended the stream (end of stream, cancellation, a failure).
  virtual void SetTerminationError(const Error& err) = 0;

  // The stream's role, for metric and log labels.
  virtual std::string_view PhaseLabel() const = 0;

  // The stream's logger.
  virtual const log::Logger& Log() const = 0;
};

// dispatcher holds the state of one exchange on one stream and routes each
// message to its phase handler. It is used by one thread at a time.
class dispatcher final : public StreamHandler {
 public:
  dispatcher(std::shared_ptr<metering::Meter> meter, log::Logger logger);

  Result<pb::ProcessingResponse> Handle(const pb::ProcessingRequest& request) override;
  void Finish() override;
  void SetTerminationError(const Error& err) override { terminationErr = err; }
  std::string_view PhaseLabel() const override { return phaseLabel(role); }
  const log::Logger& Log() const override { return log; }

  std::shared_ptr<metering::Meter> meter;
  log::Logger logger;  // the server's logger, unchanged for the stream
  log::Logger log;     // the stream's logger; gains request attributes
  streamRole role = streamRole::unclassified;
  std::chrono::steady_clock::time_point startedAt;
  std::chrono::nanoseconds handlerTime{0};
  std::optional<Error> terminationErr;
  bool finished = false;
};

}  // namespace gw::extproc
