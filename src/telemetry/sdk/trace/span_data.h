#pragma once

// The record of a finished span as the tracing core hands it to span
// processors and exporters, and the two interfaces between them. Nothing
// here depends on a wire format: an exporter turns SpanData into its own.

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "errors/error.h"
#include "telemetry/sdk/trace/span_context.h"

namespace gw::telemetry {

// Nanoseconds since the Unix epoch; 0 for times before it.
uint64_t UnixNano(std::chrono::system_clock::time_point t);

enum class SpanKind { kInternal, kServer, kClient };

// An attribute value: text, boolean, 64-bit integer, double or a list of
// texts.
using AttrValue = std::variant<std::string, bool, int64_t, double, std::vector<std::string>>;

struct Attribute {
  std::string Key;
  AttrValue Value;
};

// Attributes in the order their keys were first set; setting a key again
// replaces its value in place.
struct Attributes {
  std::vector<Attribute> Items;
  uint32_t Dropped = 0;  // attributes refused because the list was full

  // Replaces the value of `key` or appends it; beyond `limit` distinct keys
  // a new key is counted as dropped instead.
  void Set(std::string_view key, AttrValue value, size_t limit);
  const AttrValue* Find(std::string_view key) const;
};

// Times are nanoseconds since the Unix epoch.
struct SpanEvent {
  std::string Name;
  uint64_t TimeUnixNano = 0;
  telemetry::Attributes Attributes;
};

struct SpanLink {
  SpanContext Context;
  telemetry::Attributes Attributes;
};

enum class StatusCode { kUnset, kOk, kError };

struct SpanStatus {
  StatusCode Code = StatusCode::kUnset;
  std::string Description;  // only with kError
};

struct SpanData {
  SpanContext Context;
  SpanID ParentSpanID{};      // all zero for a root span
  bool ParentRemote = false;  // the parent came from another process
  std::string Name;
  SpanKind Kind = SpanKind::kInternal;
  uint64_t StartUnixNano = 0;
  uint64_t EndUnixNano = 0;
  telemetry::Attributes Attributes;
  std::vector<SpanEvent> Events;
  uint32_t DroppedEvents = 0;
  std::vector<SpanLink> Links;
  uint32_t DroppedLinks = 0;
  SpanStatus Status;
};

// Per-span bounds, the OpenTelemetry defaults: they keep a span's memory
// bounded whatever its owner records on it.
inline constexpr size_t kMaxSpanAttributes = 128;
inline constexpr size_t kMaxSpanEvents = 128;
inline constexpr size_t kMaxSpanLinks = 128;
inline constexpr size_t kMaxEventAttributes = 128;

// Receives every sampled span when it ends. OnEnd runs on the thread that
// ends the span and must not block it.
class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  virtual void OnEnd(SpanData&& span) = 0;
  // Exports what is queued, within the deadline.
  virtual Status ForceFlush(std::chrono::steady_clock::time_point deadline) = 0;
  // Exports what is queued within the deadline and stops; spans ended later
  // are ignored. Only the first call does the work.
  virtual Status Shutdown(std::chrono::steady_clock::time_point deadline) = 0;
};

// Sends batches of finished spans somewhere. Export is called by one thread
// at a time and returns by its deadline. Shutdown may run while an Export is
// in progress on another thread and makes that Export return promptly.
class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  virtual Status Export(const std::vector<SpanData>& batch, std::chrono::steady_clock::time_point deadline) = 0;
  virtual Status Shutdown(std::chrono::steady_clock::time_point deadline) = 0;
};

}  // namespace gw::telemetry
