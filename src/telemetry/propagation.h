#pragma once

// W3C Trace Context: the `traceparent` and `tracestate` request headers.
// Parsing never fails loudly: an unusable header simply yields no parent,
// and the caller starts a new trace.

#include <map>
#include <string>
#include <string_view>

#include "telemetry/tracer.h"

namespace gw::telemetry {

// Parses one `traceparent` value: version 00 exactly as the format defines
// it, later versions by their version-00 prefix; lower-case hex only;
// version ff and all-zero ids are unusable. Surrounding spaces and tabs are
// ignored. Only the sampled flag is kept. Returns an invalid SpanContext
// (IsValid() false) for an unusable value; a usable one is marked remote.
SpanContext ParseTraceparent(std::string_view value);

// Validates a `tracestate` value and returns it normalised (members joined
// by ",", empty members and surrounding spaces removed). A value that breaks
// any rule (key or value syntax, a repeated key, more than 32 members) is
// dropped whole: the result is empty.
std::string ParseTracestate(std::string_view value);

// "00-<trace id>-<span id>-<flags>" with only the sampled flag.
std::string FormatTraceparent(const SpanContext& sc);

// The remote parent carried by request headers (lower-case names), with
// its tracestate; invalid when there is no usable `traceparent`.
SpanContext ExtractTraceContext(const std::map<std::string, std::string>& headers);

// Writes "traceparent", and "tracestate" when `sc` carries one, into
// `headers`. Nothing is written for an invalid span context.
void InjectTraceContext(const SpanContext& sc, std::map<std::string, std::string>& headers);

}  // namespace gw::telemetry
