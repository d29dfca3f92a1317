#pragma once

// Internal to the telemetry folder: what every copy of a tracer shares.

#include <memory>
#include <string>

#include "telemetry/sdk/trace/trace_pipeline.h"

namespace gw::telemetry::internal {

class TracerState {
 public:
  std::shared_ptr<const TracePipeline> pipeline;  // absent when tracing is off
  bool enabled = false;
  std::string processor;  // stamped as mesh.extproc.processor when not empty
  bool capture_content = false;
};

}  // namespace gw::telemetry::internal
