#pragma once

// Test access to the PII engine, for tests and fuzz targets only.

#include <memory>
#include <optional>

#include "errors/error.h"
#include "pipeline/pii.h"

namespace gw::pipeline {

struct PIIEngineTestAccess {
  // Builds the engine NewPIIEngine(config) builds, except that every
  // detector searches the whole text with its pattern, built-ins included,
  // instead of the built-ins searching only the runs of bytes their matches
  // can lie in. Both engines must write the same output for every text.
  static Result<std::shared_ptr<const PIIEngine>> NewWholeTextEngine(const std::optional<PIIConfig>& config);
};

}  // namespace gw::pipeline
