#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace gw::metering {

// Token counts of one settled exchange.
struct Usage {
  int32_t PromptTokens = 0;
  int32_t CompletionTokens = 0;
  int32_t TotalTokens = 0;

  friend bool operator==(const Usage&, const Usage&) = default;
};

// One settled exchange that reported usage.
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
};

// Meter receives settled usage. Implementations are safe for concurrent use.
// (The operation cannot share the class's name in C++, hence MeterRecord.)
class Meter {
 public:
  virtual ~Meter() = default;
  virtual void MeterRecord(const Record& record) = 0;
};

// NopMeter discards every record.
class NopMeter final : public metering::Meter {
 public:
  void MeterRecord(const Record&) override {}
};

// Fanout hands an identical copy of every record to each meter, in order.
class Fanout final : public metering::Meter {
 public:
  explicit Fanout(std::vector<std::shared_ptr<metering::Meter>> meters) : meters_(std::move(meters)) {}
  void MeterRecord(const Record& record) override {
    for (const auto& m : meters_) {
      if (!m) continue;
      Record copy = record;
      m->MeterRecord(copy);
    }
  }

 private:
  std::vector<std::shared_ptr<metering::Meter>> meters_;
};

}  // namespace gw::metering
