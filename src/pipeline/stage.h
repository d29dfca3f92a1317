#pragma once

#include <chrono>
#include <string_view>

#include "errors/error.h"
#include "telemetry/metrics.h"
#include "telemetry/tracer.h"

namespace gw::pipeline {

// Stage is one named step of the pipeline: a span opened on construction
// and a stage-duration record. End closes both; it runs exactly once
// whichever path leaves the step (the destructor ends a stage nobody ended,
// without an error), so no early return can leak an open span.
class Stage {
 public:
  Stage(const telemetry::Telemetry& tel, const telemetry::Context& ctx, std::string_view name)
      : metrics_(tel.Metrics), name_(name), started_(std::chrono::steady_clock::now()) {
    telemetry::Started s = tel.Tracer.Stage(ctx, name);
    ctx_ = std::move(s.Context);
    span_ = std::move(s.Span);
  }
  ~Stage() { End(); }

  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;

  // The context to use inside the stage: it carries the stage's span.
  const telemetry::Context& context() const { return ctx_; }

  // Records the duration and ends the span with `err` (none: success).
  // Only the first call does anything.
  void End(const Error* err = nullptr) {
    if (ended_) return;
    ended_ = true;
    metrics_.StageCompleted(ctx_, name_, std::chrono::steady_clock::now() - started_);
    span_.End(err);
  }

  // Ends the stage with the outcome of `result` and hands the result on.
  template <typename T>
  Result<T> Finish(Result<T> result) {
    End(result.ok() ? nullptr : &result.error());
    return result;
  }

 private:
  const telemetry::Metrics& metrics_;
  std::string_view name_;
  std::chrono::steady_clock::time_point started_;
  telemetry::Context ctx_;
  telemetry::Span span_;
  bool ended_ = false;
};

}  // namespace gw::pipeline
