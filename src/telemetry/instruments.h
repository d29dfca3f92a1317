#pragma once

// Internal to the telemetry folder: the instrument set behind a Metrics
// handle.

namespace gw::telemetry::internal {

class Instruments {};

}  // namespace gw::telemetry::internal
