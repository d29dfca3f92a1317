#pragma once

// The usage-metering sink: one Record per settled exchange that reported
// token usage, handed to a Meter together with the caller's context (the
// dispatcher's "meter" step, so a sink can attach to its span).

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "telemetry/tracer.h"

namespace gw::metering {

// Token counts of one settled exchange.
struct Usage {
  int32_t PromptTokens = 0;
  int32_t CompletionTokens = 0;
  int32_t TotalTokens = 0;

  friend bool operator==(const Usage&, const Usage&) = default;
};

// One settled exchange that reported usage, or whose usage was estimated.
struct Record {
  std::string RequestID;
  std::string Provider;
  std::string Cluster;
  bool Streamed = false;
  std::string RequestedModel;
  std::string ServedModel;
  std::string Operation;  // always "chat" today
  std::string Tenant;
  metering::Usage Usage;
  // Usage is the gateway's estimate: the provider reported none after it
  // began to answer (the client left before the usage chunk, or the
  // provider reset mid-answer).
  bool UsageEstimated = false;

  friend bool operator==(const Record&, const Record&) = default;
};

// Meter receives settled usage together with the caller's context.
// Implementations are safe for concurrent use and cannot fail the caller:
// the operation has no result. (It cannot share the class's name in C++,
// hence MeterRecord.)
class Meter {
 public:
  virtual ~Meter() = default;
  virtual void MeterRecord(const telemetry::Context& ctx, const Record& record) = 0;
};

// NopMeter discards every record.
class NopMeter final : public metering::Meter {
 public:
  void MeterRecord(const telemetry::Context&, const Record&) override {}
};

// The fan-out meter hands each of its meters, in order, the same context
// and an identical copy of every record. It holds no mutable state. Absent
// meters are dropped when it is built.
class Fanout final : public metering::Meter {
 public:
  explicit Fanout(std::vector<std::shared_ptr<metering::Meter>> meters) {
    for (auto& m : meters) {
      if (m) meters_.push_back(std::move(m));
    }
  }

  // The meters that were not absent, in order; an empty list gives a meter
  // that does nothing. With exactly one left, that meter itself is returned
  // rather than a fan-out of one.
  static std::shared_ptr<metering::Meter> Of(std::vector<std::shared_ptr<metering::Meter>> meters) {
    auto fan = std::make_shared<Fanout>(std::move(meters));
    if (fan->meters_.size() == 1) return fan->meters_.front();
    return fan;
  }

  void MeterRecord(const telemetry::Context& ctx, const Record& record) override {
    for (const auto& m : meters_) {
      const Record copy = record;
      m->MeterRecord(ctx, copy);
    }
  }

  size_t size() const { return meters_.size(); }

 private:
  std::vector<std::shared_ptr<metering::Meter>> meters_;
};

}  // namespace gw::metering
