#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "extproc/stream_handler.h"
#include "log/logger.h"
#include "metering/meter.h"
#include "pipeline/processor.h"
#include "telemetry/metrics.h"
#include "telemetry/tracer.h"

namespace gw::extproc {

// Which of Envoy's two ext_proc filters a stream serves; learnt from the
// first request-headers message.
enum class streamRole : int {
  unclassified = 0,  // no request headers seen yet
  downstream = 1,    // the filter in front of Envoy's router
  upstream = 2,      // the filter on the selected provider cluster
};

std::string_view phaseLabel(streamRole role);

// Dependencies are the collaborators every stream shares, built once by the
// server and read-only afterwards. Each is safe for concurrent use.
struct Dependencies {
  std::shared_ptr<const pipeline::RequestProcessor> proc;
  std::shared_ptr<metering::Meter> meter;
  log::Logger logger;  // component "extproc"
  telemetry::Telemetry tel;
};

// dispatcher holds the state of one exchange on one stream and routes each
// message to its phase handler. It is used by one thread at a time.
class dispatcher final : public StreamHandler {
 public:
  explicit dispatcher(std::shared_ptr<const Dependencies> deps);

  Result<pb::ProcessingResponse> Handle(const pb::ProcessingRequest& request) override;
  void Finish(const Error& streamEnd) noexcept override;
  std::string_view PhaseLabel() const override { return phaseLabel(role); }
  const log::Logger& Log() const override { return log; }
  const telemetry::Context& StreamContext() const override { return streamCtx; }

  std::shared_ptr<const Dependencies> deps;
  log::Logger log;  // the stream's logger; gains request attributes
  streamRole role = streamRole::unclassified;
  telemetry::Context streamCtx;
  std::chrono::steady_clock::time_point startedAt;
  std::chrono::nanoseconds handlerTime{0};
  std::optional<Error> terminationErr;
  bool finished = false;
};

}  // namespace gw::extproc
