#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "metering/meter.h"

namespace gw::metering {
namespace {

// Remembers what it was handed, and appends its name to a shared call log.
class recorder final : public Meter {
 public:
  recorder(char name, std::vector<char>* order) : name_(name), order_(order) {}
  void MeterRecord(const telemetry::Context& ctx, const Record& record) override {
    contexts.push_back(&ctx);
    records.push_back(&record);
    values.push_back(record);
    if (order_) order_->push_back(name_);
  }

  std::vector<const telemetry::Context*> contexts;
  std::vector<const Record*> records;
  std::vector<Record> values;

 private:
  char name_;
  std::vector<char>* order_;
};

Record Sample() {
  Record r;
  r.RequestID = "req-1";
  r.Provider = "openai";
  r.Cluster = "c";
  r.Streamed = true;
  r.RequestedModel = "auto";
  r.ServedModel = "gpt";
  r.Operation = "chat";
  r.Tenant = "acme";
  r.Usage = {10, 20, 30};
  return r;
}

TEST(FanoutTest, WhatIsReturned) {
  auto a = std::make_shared<recorder>('a', nullptr);
  auto b = std::make_shared<recorder>('b', nullptr);
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<Meter>> in;
    std::shared_ptr<Meter> itself;  // the meter expected back unwrapped
    size_t fanned;                  // otherwise: a fan-out over this many
  };
  const Case cases[] = {
      {"one", {a}, a, 0},          {"one among absent ones", {nullptr, a, nullptr}, a, 0},
      {"two", {a, b}, nullptr, 2}, {"two and an absent one", {a, nullptr, b}, nullptr, 2},
      {"none", {}, nullptr, 0},    {"only absent", {nullptr, nullptr}, nullptr, 0},
  };
  for (const Case& c : cases) {
    std::shared_ptr<Meter> got = Fanout::Of(c.in);
    ASSERT_NE(got, nullptr) << c.name;
    if (c.itself) {
      EXPECT_EQ(got, c.itself) << c.name;
      continue;
    }
    auto* fan = dynamic_cast<Fanout*>(got.get());
    ASSERT_NE(fan, nullptr) << c.name;
    EXPECT_EQ(fan->size(), c.fanned) << c.name;
    got->MeterRecord(telemetry::Context{}, Sample());  // none or all, never a crash
  }
}

TEST(FanoutTest, EachMeterInOrderGetsTheContextAndItsOwnCopy) {
  std::vector<char> order;
  auto a = std::make_shared<recorder>('a', &order);
  auto b = std::make_shared<recorder>('b', &order);
  auto c = std::make_shared<recorder>('c', &order);
  Fanout fan({a, nullptr, b, c});

  const Record rec = Sample();
  const telemetry::Context ctx;
  fan.MeterRecord(ctx, rec);

  EXPECT_EQ(order, (std::vector<char>{'a', 'b', 'c'}));
  for (const auto& m : {a, b, c}) {
    ASSERT_EQ(m->values.size(), 1u);
    EXPECT_EQ(m->values[0], rec);
    EXPECT_EQ(m->contexts[0], &ctx) << "the caller's context is passed on";
    EXPECT_NE(m->records[0], &rec) << "each meter gets a copy";
  }
}

TEST(NopMeterTest, AcceptsRecords) {
  NopMeter nop;
  nop.MeterRecord(telemetry::Context{}, Sample());
  // A fan-out of the no-op sink and one real sink is two meters, as the
  // process builds it, and the real sink sees the record.
  auto real = std::make_shared<recorder>('r', nullptr);
  std::shared_ptr<Meter> fan = Fanout::Of({std::make_shared<NopMeter>(), real});
  ASSERT_NE(fan, real);
  fan->MeterRecord(telemetry::Context{}, Sample());
  EXPECT_EQ(real->values.size(), 1u);
}

}  // namespace
}  // namespace gw::metering
