/*
 * Turns the tracing configuration into a tracer: either a disabled one, or one backed by an OTLP
 * span exporter behind a batch span processor. The returned shutdown function holds the processor
 * and is what stops the pipeline at exit.
 */
#include "telemetry/export/trace_setup.h"

#include <memory>
#include <string>
#include <vector>

#include "telemetry/export/otlp_trace_exporter.h"
#include "telemetry/sdk/error_handler.h"
#include "telemetry/sdk/trace/batch_span_processor.h"
#include "telemetry/tracing.h"

namespace gw::telemetry {

namespace {
constexpr std::chrono::seconds kExportTimeout{30};
}  // namespace

Result<TraceSetup> SetupTracing(const std::optional<config::Tracing>& tracing, const Resource& resource,
                                std::string_view service, const log::Logger& logger, const EnvLookup& env) {
  // A disabled tracer has no pipeline, so its shutdown function is null.
  if (!config::TracingEnabled(tracing)) return TraceSetup{NewDisabledTracer(std::string(service)), nullptr};
  // Spans can only be pushed, so enabling tracing without an endpoint is a configuration error
  // rather than a silent no-op.
  if (!tracing->OTLP || tracing->OTLP->Endpoint.empty()) {
    return Error("observability: tracing is enabled but no OTLP endpoint is set (tracing has no pull endpoint)");
  }
  const config::OTLPExport& otlp = *tracing->OTLP;

  OTLPTraceExporterOptions exporter_options;
  exporter_options.Endpoint = otlp.Endpoint;
  exporter_options.Insecure = otlp.Insecure;
  exporter_options.Timeout = kExportTimeout;
  exporter_options.Resource = resource;
  exporter_options.ScopeName = std::string(kInstrumentationScope);
  Result<std::unique_ptr<SpanExporter>> exporter = NewOTLPTraceExporter(std::move(exporter_options));
  if (!exporter) return Error::Wrap("observability: build otlp trace exporter", exporter.error());

  std::vector<std::string> problems;
  // Bad environment values are collected in `problems` instead of failing set-up; each is logged
  // as a warning below and set-up goes on.
  BatchOptions batch = BatchOptions::FromEnvironment(env, &problems);
  // The queue, the batch and the delay follow the environment; a batch's
  // export time is fixed, as it is for the exporter.
  batch.ExportTimeout = kExportTimeout;
  for (const std::string& problem : problems) logger.Warn("telemetry setting ignored", {{"error", problem}});
  auto processor =
      std::make_shared<BatchSpanProcessor>(std::move(*exporter), batch, [](const Error& err) { ReportError(err); });

  TraceSetup setup;
  setup.Tracer = NewTracer(processor, Sampler(tracing->SampleRatio), std::string(service), tracing->CaptureContent);
  // Capturing the shared processor keeps it alive until the provider's shutdown runs.
  setup.Shutdown = [processor](std::chrono::steady_clock::time_point deadline) {
    return processor->Shutdown(deadline);
  };
  logger.Info("tracing enabled", {{"endpoint", otlp.Endpoint},
                                  {"sample_ratio", tracing->SampleRatio},
                                  {"capture_content", tracing->CaptureContent}});
  return setup;
}

}  // namespace gw::telemetry
