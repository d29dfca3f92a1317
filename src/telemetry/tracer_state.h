#pragma once

// Internal to the telemetry folder: what every copy of a tracer shares.

#include <memory>
#include <string>

#include "telemetry/sdk/trace/trace_pipeline.h"

namespace gw::telemetry::internal {

class TracerState {
 public:
  std::shared_ptr<const TracePipeline> Pipeline;  // absent when tracing is off
  bool Enabled = false;
  std::string Processor;  // stamped as mesh.extproc.processor when not empty
  bool CaptureContent = false;
};

}  // namespace gw::telemetry::internal
