#pragma once

// Test support for the pipeline: a pipeline over the real adapters with
// telemetry recording into memory, PII engines built from short policies,
// and readers for what was recorded.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/logger.h"
#include "pipeline/pii.h"
#include "pipeline/pipeline.h"
#include "providers/gemini/adapter.h"
#include "providers/openai/adapter.h"
#include "providers/registry.h"
#include "telemetry/instruments.h"
#include "telemetry/metrics.h"
#include "telemetry/sdk/metrics/meter.h"
#include "telemetry/span_collector.h"
#include "telemetry/tracing.h"

namespace gw::pipeline::testing {

// The production registry: "openai" and "gemini".
inline std::shared_ptr<providers::Registry> BothProviders() {
  auto registry = providers::NewRegistry();
  registry->Register(providers::openai::NewAdapter());
  registry->Register(providers::gemini::NewAdapter());
  return registry;
}

// An engine from detectors given as (name, action) pairs; every detector is
// a built-in. Fails the test when the policy does not compile.
inline std::shared_ptr<const PIIEngine> Engine(std::vector<std::pair<std::string, std::string>> detectors,
                                               std::string scope = "request") {
  PIIConfig config;
  config.Scope = std::move(scope);
  for (auto& [name, action] : detectors) config.Detectors.push_back(PIIDetector{name, "", action});
  Result<std::shared_ptr<const PIIEngine>> built = NewPIIEngine(config);
  EXPECT_TRUE(built.ok()) << (built.ok() ? "" : built.error().message());
  return built.ok() ? *built : nullptr;
}

// The four built-in detectors, each replacing its finds by a placeholder.
inline std::shared_ptr<const PIIEngine> BuiltinEngine(std::string scope) {
  return Engine({{"ssn", ""}, {"credit_card", ""}, {"api_key", ""}, {"email", ""}}, std::move(scope));
}

// A pipeline whose metrics and spans are kept in memory.
struct RecordingPipeline {
  std::shared_ptr<Pipeline> pipeline;
  std::shared_ptr<telemetry::sdk::MeterProvider> meters;
  std::shared_ptr<telemetry::testing::SpanCollector> spans;
  telemetry::Tracer tracer;

  explicit RecordingPipeline(std::shared_ptr<const providers::AdapterSource> adapters = BothProviders()) {
    log::Logger quiet(log::NewFdSink(-1), log::kError + 1);
    meters = std::make_shared<telemetry::sdk::MeterProvider>(telemetry::sdk::MeterProvider::Options{{}, "test", {}});
    auto metrics = telemetry::internal::newInstruments(meters->GetMeter(), meters, "0", "0", true);
    EXPECT_TRUE(metrics.ok());
    spans = std::make_shared<telemetry::testing::SpanCollector>();
    tracer = telemetry::NewTracer(spans, telemetry::Sampler(1), "test", false);
    pipeline = Pipeline::New(std::move(adapters), quiet,
                             telemetry::Telemetry{metrics.ok() ? *metrics : telemetry::Metrics(), tracer});
  }

  // A recording root span's context, as the dispatcher hands one in.
  telemetry::Started Root() const { return tracer.Step(telemetry::Context(), "root"); }

  // gateway.pii.detections by (type, scope, action), in ascending order.
  std::vector<std::pair<std::string, int64_t>> PIICounts() const {
    std::vector<std::pair<std::string, int64_t>> out;
    for (const auto& m : meters->Collect().Metrics) {
      if (m.Name != "gateway.pii.detections") continue;
      for (const auto& p : m.Points) {
        std::string key;
        for (const char* attr : {"type", "scope", "action"}) {
          for (const auto& [k, v] : p.Attributes) {
            if (k == attr) key += (key.empty() ? "" : "/") + v;
          }
        }
        out.emplace_back(key, std::get<int64_t>(p.Value));
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // How many gateway.stage.duration records each stage has, by stage name.
  std::vector<std::pair<std::string, uint64_t>> StageCounts() const {
    std::vector<std::pair<std::string, uint64_t>> out;
    for (const auto& m : meters->Collect().Metrics) {
      if (m.Name != "gateway.stage.duration") continue;
      for (const auto& p : m.Points) {
        for (const auto& [k, v] : p.Attributes) {
          if (k == "stage") out.emplace_back(v, std::get<telemetry::sdk::HistogramPoint>(p.Value).Count);
        }
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Every stage span ended has its one duration record, and no record is
  // without its span: the stage ended exactly once on every path.
  void ExpectStagesBalanced() const {
    std::vector<std::pair<std::string, uint64_t>> fromSpans;
    for (const auto& s : spans->Spans()) {
      auto stage = telemetry::testing::StrAttr(s.Attributes, "stage");
      if (!stage.has_value()) continue;
      auto it = std::find_if(fromSpans.begin(), fromSpans.end(), [&](const auto& e) { return e.first == *stage; });
      if (it == fromSpans.end()) {
        fromSpans.emplace_back(*stage, 1);
      } else {
        ++it->second;
      }
    }
    std::sort(fromSpans.begin(), fromSpans.end());
    EXPECT_EQ(StageCounts(), fromSpans);
  }

  // The ended stage spans as "stage" or "stage!error text", in end order.
  std::vector<std::string> StageSpans() const {
    std::vector<std::string> out;
    for (const auto& s : spans->Spans()) {
      auto stage = telemetry::testing::StrAttr(s.Attributes, "stage");
      if (!stage.has_value()) continue;
      out.push_back(s.Status.Code == telemetry::StatusCode::kError ? *stage + "!" + s.Status.Description : *stage);
    }
    return out;
  }
};

}  // namespace gw::pipeline::testing
