/*
 * Gives tests an in-memory end for the trace pipeline and readers for recorded attributes.
 * SpanCollector keeps each span passed to OnEnd, in the order the spans ended. A test ends its
 * spans, then reads them back through Spans or Only. StrAttr, IntAttr, BoolAttr and DoubleAttr
 * each yield nullopt when the key is missing or holds another type.
 */
#pragma once

// Test support: a span processor that keeps every ended span, and readers
// for the attributes of a recorded span.

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/sdk/trace/span_data.h"

namespace gw::telemetry::testing {

class SpanCollector final : public SpanProcessor {
 public:
  // Spans may end on several threads at once, so the append is guarded by mu_.
  void OnEnd(SpanData&& span) override {
    std::lock_guard lock(mu_);
    spans_.push_back(std::move(span));
  }
  Status ForceFlush(std::chrono::steady_clock::time_point) override { return {}; }
  Status Shutdown(std::chrono::steady_clock::time_point) override { return {}; }

  // Returns a copy taken under the lock, so a caller can inspect it while other threads keep
  // ending spans.
  std::vector<SpanData> Spans() const {
    std::lock_guard lock(mu_);
    return spans_;
  }
  // The only span ended so far; fails the test when there is not exactly one.
  SpanData Only() const {
    auto spans = Spans();
    if (spans.size() != 1) {
      ADD_FAILURE() << "want exactly one ended span, have " << spans.size();
      // A default SpanData lets the test carry on after the failure has been recorded.
      return {};
    }
    return spans[0];
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  std::vector<SpanData> spans_;
};

inline const AttrValue* FindAttr(const Attributes& attrs, std::string_view key) { return attrs.Find(key); }

inline std::optional<std::string> StrAttr(const Attributes& attrs, std::string_view key) {
  const AttrValue* v = attrs.Find(key);
  if (v == nullptr || !std::holds_alternative<std::string>(*v)) return std::nullopt;
  return std::get<std::string>(*v);
}

inline std::optional<int64_t> IntAttr(const Attributes& attrs, std::string_view key) {
  const AttrValue* v = attrs.Find(key);
  if (v == nullptr || !std::holds_alternative<int64_t>(*v)) return std::nullopt;
  return std::get<int64_t>(*v);
}

inline std::optional<bool> BoolAttr(const Attributes& attrs, std::string_view key) {
  const AttrValue* v = attrs.Find(key);
  if (v == nullptr || !std::holds_alternative<bool>(*v)) return std::nullopt;
  return std::get<bool>(*v);
}

inline std::optional<double> DoubleAttr(const Attributes& attrs, std::string_view key) {
  const AttrValue* v = attrs.Find(key);
  if (v == nullptr || !std::holds_alternative<double>(*v)) return std::nullopt;
  return std::get<double>(*v);
}

}  // namespace gw::telemetry::testing
