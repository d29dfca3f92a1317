#pragma once

// Internal to the telemetry folder: the state behind an enabled tracer and
// a started span.

namespace gw::telemetry::internal {

class TracerState {};
class SpanState {};

}  // namespace gw::telemetry::internal
