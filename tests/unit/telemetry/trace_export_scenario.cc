// Drives one chat request's span work through the real trace pipeline (the
// set-up, the batch processor and the OTLP/gRPC exporter) against the
// collector given on the command line, then shuts the pipeline down. The
// process test tests/process/test_trace_export.py runs it against a receiver
// of its own and checks what arrives.
//
//   telemetry_trace_scenario ENDPOINT SAMPLE_RATIO [INBOUND_TRACEPARENT]
//
// Writes the gateway's log lines, then one JSON line describing what it did:
// {"downstream":"<trace>-<span>","upstream":"<trace>-<span>","shutdown":"<error or empty>"}

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "log/logger.h"
#include "telemetry/config.h"
#include "telemetry/export/trace_setup.h"
#include "telemetry/sdk/error_handler.h"
#include "telemetry/sdk/resource.h"

using namespace gw;
using namespace gw::telemetry;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s ENDPOINT SAMPLE_RATIO [INBOUND_TRACEPARENT]\n", argv[0]);
    return 2;
  }
  log::Logger logger(log::StdoutSink(), log::kDebug);
  InstallErrorHandler(logger);
  config::Tracing tracing;
  tracing.Enabled = true;
  tracing.OTLP = config::OTLPExport{argv[1], true};
  tracing.SampleRatio = std::strtod(argv[2], nullptr);
  Resource resource = ServiceResource("trace-scenario", "1.2.3", "", ProcessEnv());
  Result<TraceSetup> setup =
      SetupTracing(tracing, resource, "trace-scenario", logger.With({{"component", "observability"}}));
  if (!setup) {
    std::fprintf(stderr, "%s\n", setup.error().message().c_str());
    return 1;
  }
  const Tracer& tracer = setup->Tracer;

  // The downstream stream: the client's request, maybe with a traceparent.
  StreamStart down{"downstream", "req-1", {}, "", "", "tenant-\xff"};
  if (argc > 3) down.Headers["traceparent"] = argv[3];
  Started ds = tracer.StartStream(Context(), down);
  Started pii = tracer.Stage(ds.Context, "pii_request");
  pii.Span.End(Error("pii: detector \"email\": blocked"));
  ChatRequestMetadata request;
  request.MessageCount = 2;
  request.Roles = {"system", "user"};
  request.Streaming = true;
  request.Temperature = 0.5;
  tracer.ObserveChatRequest(ds.Context, request);
  auto stamped = tracer.TraceHeaders(ds.Context).value_or(std::map<std::string, std::string>{});

  // The upstream stream: Envoy started a new trace for the provider request,
  // so the stream span is linked to the downstream one instead.
  StreamStart up{"upstream", "req-1", {}, "openai", "cluster-a", "tenant-a"};
  if (auto it = stamped.find("x-ai-traceparent"); it != stamped.end()) up.Headers["x-ai-traceparent"] = it->second;
  Started us = tracer.StartStream(Context(), up);
  Started call = tracer.ProviderCall(us.Context, {"openai", "auto", "gpt-4o", "cluster-a"});
  call.Span.ObserveStreaming(true);
  ProviderExchangeResult result;
  result.ServedModel = "gpt-4o-2024-08-06";
  result.PromptTokens = 12;
  result.CompletionTokens = 30;
  result.TotalTokens = 42;
  result.ResponseID = "chatcmpl-abc";
  result.FinishReason = "stop";
  result.FirstTokenAt = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000250));
  call.Span.EndProviderCall(result);
  us.Span.EndStream("served", 200);
  ds.Span.EndStream("served", 200);

  Status shutdown = setup->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  auto id = [](const Span& s) { return s.context().TraceIDHex() + "-" + s.context().SpanIDHex(); };
  std::printf("{\"downstream\":\"%s\",\"upstream\":\"%s\",\"shutdown\":\"%s\"}\n", id(ds.Span).c_str(),
              id(us.Span).c_str(), shutdown.ok() ? "" : shutdown.error().message().c_str());
  std::fflush(stdout);
  return 0;
}
