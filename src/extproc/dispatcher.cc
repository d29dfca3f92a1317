/*
 * Routes each ext_proc message of one stream to its phase handler and runs the request-headers
 * phase, which fixes the stream's role, request id, policy and caller identity in RequestState for
 * the later phases and Finish. Downstream streams resolve identity, refuse unserved endpoints and
 * strip routing headers, while upstream streams read provider, cluster and model from backend
 * metadata and prune provider-bound headers. Refusals go through refuse, which records the deny
 * status and reason that the completion outcome reads.
 */
#include "extproc/dispatcher.h"

#include <google/protobuf/util/json_util.h>
#include <grpcpp/support/status.h>

#include <map>

#include "extproc/correlation.h"

namespace gw::extproc {

// The switch has no default, so a value outside the enumeration falls through to "unclassified" as
// well.
std::string_view phaseLabel(streamRole role) {
  switch (role) {
    case streamRole::downstream:
      return "downstream";
    case streamRole::upstream:
      return "upstream";
    case streamRole::unclassified:
      break;
  }
  return "unclassified";
}

const Error& ErrEndOfStream() {
  static const Error err("EOF");
  return err;
}

// The CANCELLED and UNAVAILABLE gRPC codes count as the stream being cancelled, which abortReason
// does not count as a transport error.
bool isStreamCanceled(const Error& err) {
  if (err.Is(ErrCanceled())) return true;
  const auto code = err.Code();
  return code && (*code == grpc::StatusCode::CANCELLED || *code == grpc::StatusCode::UNAVAILABLE);
}

void CaptureBuffer::rememberBody(std::string_view chunk) {
  if (overflow || chunk.empty()) return;
  // The total is checked before appending: with the 1,048,576-byte limit, 1,048,000 held plus a
  // 600-byte chunk overflows, drops all held bytes, and the set overflow flag makes later chunks
  // ignored.
  if (bytes.size() + chunk.size() > kCaptureLimit) {
    overflow = true;
    release();
    return;
  }
  bytes.append(chunk);
}

// metrics, tracer and log read deps after it has been moved into the member; this relies on deps
// being declared before them in the class, as it is.
dispatcher::dispatcher(std::shared_ptr<const Dependencies> deps_in)
    : deps(std::move(deps_in)),
      metrics(deps->tel.Metrics),
      tracer(deps->tel.Tracer),
      log(deps->logger),
      startedAt(Clock::now()) {}

Result<pb::ProcessingResponse> dispatcher::Handle(const pb::ProcessingRequest& message) {
  const auto start = Clock::now();
  // The destructor runs on every return path, so each call's time is added to handlerTime, which
  // Finish reports as ext_proc overhead.
  struct AddElapsed {
    Clock::time_point start;
    std::chrono::nanoseconds& total;
    ~AddElapsed() { total += Clock::now() - start; }
  } addElapsed{start, handlerTime};

  // The stream's own gRPC context carries no span; phases that run before
  // the stream span exists work under an empty one.
  const telemetry::Context ctx;
  switch (message.request_case()) {
    case pb::ProcessingRequest::kRequestHeaders:
      return handleRequestHeaders(ctx, &message.request_headers(), message.attributes());
    case pb::ProcessingRequest::kRequestBody:
      return handleRequestBody(ctx, &message.request_body());
    case pb::ProcessingRequest::kResponseHeaders:
      return handleResponseHeaders(ctx, &message.response_headers());
    case pb::ProcessingRequest::kResponseBody:
      return handleResponseBody(ctx, &message.response_body());
    // Any other message kind is answered with an empty response and noted only at debug level.
    default:
      deps->logger.Debug("unhandled processing request type, passing through");
      return pb::ProcessingResponse();
  }
}

// ---- Request headers ----

pb::ProcessingResponse dispatcher::handleRequestHeaders(const telemetry::Context& ctx, const pb::HttpHeaders* message,
                                                        const Attributes& attributes) {
  if (message != nullptr) request.headers = headersToMap(message->has_headers() ? &message->headers() : nullptr);

  const ListenerPolicy listener = policyFromListenerMetadata(attributes);

  // A stream is upstream when its backend names an adapter and Envoy has
  // picked an upstream host. Envoy hands the downstream filter a cluster's
  // metadata whenever the headers alone select a route, if it is asked for
  // the backend attributes; the host attribute exists only behind the
  // router. Requiring both keeps a misconfigured downstream filter under
  // identity checks, redaction and stamping instead of trusting the client.
  const auto backend = selectedBackendMetadata(attributes);
  const std::string adapter = structString(backend ? &*backend : nullptr, "adapter");
  const bool upstream = !adapter.empty() && hasUpstreamHostAttribute(attributes);

  // The role must be decided first: only an upstream stream takes the stamped x-ai-request-id.
  request.requestID = ensureRequestID(request.headers, upstream);
  log = log.With({{"request_id", request.requestID}});

  // Attributes are turned into JSON only when debug logging is on; one that fails to convert is
  // skipped.
  if (!attributes.empty() && deps->logger.Enabled(log::kDebug)) {
    for (const auto& [name, value] : attributes) {
      std::string json;
      if (!google::protobuf::util::MessageToJsonString(value, &json).ok()) continue;
      log.Debug("ext_proc request attribute", {{"name", name}, {"value", json}});
    }
  }

  // Policy applies when a listener policy was found, or on any downstream stream; an upstream
  // stream without listener metadata leaves bodyModelRouting and pii as they were.
  if (deps->policy && (listener.found || !upstream)) {
    request.bodyModelRouting = listener.bodyModelRouting;
    request.pii = deps->policy.Apply(listener.pii, listener.bodyModelRouting);
  }

  // Upstream streams skip the identity and endpoint checks; their header answer only prunes what
  // may not reach the provider.
  if (upstream) {
    role = streamRole::upstream;
    request.tenant = std::string(headerValue(request.headers, kTenantHeader));
    request.provider = adapter;
    request.cluster = clusterNameFromAttributes(attributes);
    request.model = structString(backend ? &*backend : nullptr, "model");
    request.route = backendRoute(backend ? &*backend : nullptr);
    startStreamSpan(ctx);
    log.Debug("upstream ext_proc stream",
              {{"provider", request.provider}, {"cluster", request.cluster}, {"model", request.model}});
    return providerBoundHeaders();
  }

  if (!adapter.empty()) {
    log.Warn("backend metadata on a stream without an upstream host; treating it as downstream",
             {{"provider", adapter}, {"hint", "give the downstream ext_proc filter xds.listener_metadata only"}});
  }
  role = streamRole::downstream;
  startStreamSpan(ctx);
  log.Debug("downstream ext_proc stream");

  // The identity stage is recorded both as a span under streamCtx and as a stage metric; the span
  // ends with the resolver's error when it fails.
  const telemetry::Started stage = tracer.Stage(streamCtx, "identity");
  const auto resolveStart = Clock::now();
  Result<identity::TenantContext> caller = deps->resolver.Resolve(request.headers);
  metrics.StageCompleted(stage.Context, "identity", Clock::now() - resolveStart);
  stage.Span.End(caller.ok() ? nullptr : &caller.error());

  if (!caller) {
    // ErrNoIdentity maps to missing_identity and any other failure to invalid_identity; the reason
    // is used both as the envelope's text and as the deny reason.
    const std::string_view reason =
        caller.error().Is(identity::ErrNoIdentity()) ? "missing_identity" : "invalid_identity";
    log.Warn("identity resolution failed", {{"reason", reason}, {"error", caller.error()}});
    metrics.IdentityResolved(streamCtx, "svid", "failure");
    return refuse(403, reason, errorEnvelope(reason, "forbidden"));
  }

  const identity::TenantContext& who = *caller;
  const std::string_view source = who.FallbackUsed ? "fallback" : "svid";
  metrics.IdentityResolved(streamCtx, source, "success");
  request.tenant = tenantLabel(who.Partition, who.Namespace);
  streamSpan.SetAttrs({"tenant", request.tenant, "spiffe_id", who.SPIFFEID});
  // An unserved endpoint is refused before RequestAdmitted, so such a request never sets inFlight
  // and Finish releases nothing for it.
  if (std::optional<pb::ProcessingResponse> refused = refuseUnservedEndpoint()) return *std::move(refused);
  metrics.RequestAdmitted(streamCtx);
  request.inFlight = true;
  log.Info("request admitted", {{"service", who.Service},
                                {"partition", who.Partition},
                                {"namespace", who.Namespace},
                                {"spiffe_id", who.SPIFFEID},
                                {"identity_source", source}});

  pb::ProcessingResponse answer;
  auto* mutation = answer.mutable_request_headers()->mutable_response()->mutable_header_mutation();
  for (std::string_view name : kStripRoutingHeaders) mutation->add_remove_headers(std::string(name));
  return answer;
}

std::optional<pb::ProcessingResponse> dispatcher::refuseUnservedEndpoint() {
  const std::string_view method = headerValue(request.headers, kMethodHeader);
  const std::string_view path = headerValue(request.headers, kPathHeader);
  const EndpointVerdict verdict = endpointFor(method, path);
  if (verdict == EndpointVerdict::kServed) return std::nullopt;
  // The target is the caller's text: logged cut short, never echoed back.
  constexpr size_t kLoggedTarget = 256;
  // kUnknownPath gives 404; any other non-served verdict gives 405 with an allow header naming the
  // served method.
  const bool unknown = verdict == EndpointVerdict::kUnknownPath;
  log.Warn("endpoint not served", {{"method", method.substr(0, kLoggedTarget)},
                                   {"path", path.substr(0, kLoggedTarget)},
                                   {"status", unknown ? 404 : 405}});
  if (unknown) {
    return refuse(404, "unknown_path",
                  errorEnvelope("unknown path: this gateway serves POST /v1/chat/completions only", "not_found"));
  }
  pb::ProcessingResponse answer = refuse(
      405, "method_not_allowed",
      errorEnvelope("method not allowed: this gateway serves POST /v1/chat/completions only", "method_not_allowed"));
  *answer.mutable_immediate_response()->mutable_headers()->add_set_headers() =
      overwriteHeader(kAllowHeader, kServedMethod);
  return answer;
}

pb::ProcessingResponse dispatcher::providerBoundHeaders() const {
  pb::ProcessingResponse answer;
  const std::vector<std::string> removals = providerHeaderRemovals(request.headers);
  // With nothing to remove, the answer still sets request_headers so that it names the phase it
  // answers, just without a mutation.
  if (removals.empty()) {
    answer.mutable_request_headers();
    return answer;
  }
  auto* mutation = answer.mutable_request_headers()->mutable_response()->mutable_header_mutation();
  for (const std::string& name : removals) mutation->add_remove_headers(name);
  return answer;
}

void dispatcher::startStreamSpan(const telemetry::Context& ctx) {
  telemetry::StreamStart start;
  start.Phase = std::string(phaseLabel(role));
  start.RequestID = request.requestID;
  // The headers only matter to a recording tracer (trace context, links).
  if (tracer.on()) start.Headers = std::map<std::string, std::string>(request.headers.begin(), request.headers.end());
  start.Provider = request.provider;
  start.Cluster = request.cluster;
  start.Tenant = request.tenant;
  telemetry::Started started = tracer.StartStream(ctx, start);
  streamCtx = std::move(started.Context);
  streamSpan = std::move(started.Span);
  if (const std::string traceID = telemetry::TraceIDs(streamCtx).first; !traceID.empty()) {
    log = log.With({{"trace_id", traceID}});
  }
}

// ---- Shared readers ----

const telemetry::Context& dispatcher::spanContext(const telemetry::Context& ctx) const {
  // Before the role is set no stream span exists, so the caller's context is used.
  return role == streamRole::unclassified ? ctx : streamCtx;
}

// The first non-empty value wins: the stamped requested model, then the model header, then
// request.model.
std::string dispatcher::requestedModel() const {
  if (std::string_view m = headerValue(request.headers, kRequestedModelHeader); !m.empty()) return std::string(m);
  if (std::string_view m = headerValue(request.headers, kModelHeader); !m.empty()) return std::string(m);
  return request.model;
}

Headers dispatcher::stampedHeaders(const telemetry::Context& ctx) const {
  Headers stamped;
  // Trace headers go in first, so the correlation entries written afterwards replace any trace
  // header of the same name; tenant and model are left out when empty.
  if (auto trace = tracer.TraceHeaders(ctx)) stamped.insert(trace->begin(), trace->end());
  stamped[std::string(kAIRequestIDHeader)] = request.requestID;
  if (!request.tenant.empty()) stamped[std::string(kTenantHeader)] = request.tenant;
  if (!request.model.empty()) stamped[std::string(kRequestedModelHeader)] = request.model;
  return stamped;
}

// denyStatus is read back from the built answer rather than copied from status, and denyReason
// keeps only a view, so reason must outlive the stream; the callers pass literals.
pb::ProcessingResponse dispatcher::refuse(int status, std::string_view reason, std::string_view body) {
  pb::ProcessingResponse answer = immediateResponse(status, body);
  request.denyReason = reason;
  request.denyStatus = immediateStatus(&answer);
  return answer;
}

}  // namespace gw::extproc
