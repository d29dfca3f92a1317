// The request-body phase: the downstream answer checks the client's body,
// stamps the correlation headers and decides how Envoy routes it; the
// upstream answer translates the body for the provider Envoy routed to.

#include "extproc/correlation.h"
#include "extproc/dispatcher.h"
#include "pipeline/pipeline.h"
#include "providers/common.h"

namespace gw::extproc {
namespace {

// Error type of the client-side refusals raised by the request checks here.
constexpr std::string_view kInvalidRequest = "invalid_request";
// The model name meaning no concrete model: promoteModelRequestBody sets no model header for it.
constexpr std::string_view kAutoModel = "auto";

}  // namespace

pb::ProcessingResponse dispatcher::handleRequestBody(const telemetry::Context& ctx, const pb::HttpBody* message) {
  // Only one final message is accepted; a non-final piece is refused with 400 before the body is
  // read, since it must be handled whole.
  if (message != nullptr && !message->end_of_stream()) {
    log.Warn("request body streamed across chunks; expected requestBodyMode: BUFFERED",
             {{"role", static_cast<int>(role)}});
    return refuse(400, "body_streaming", errorEnvelope("request body streaming not supported", kInvalidRequest));
  }
  // A missing message counts as an empty body.
  const std::string_view body = message != nullptr ? std::string_view(message->body()) : std::string_view();
  const telemetry::Context& wctx = spanContext(ctx);

  // Upstream: the provider span starts here, and the transform's routing decision overwrites
  // request.model, stripUsage and streaming, which the response phases read later.
  if (role == streamRole::upstream) {
    request.dispatchedAt = Clock::now();
    telemetry::Started call =
        tracer.ProviderCall(wctx, {request.provider, requestedModel(), request.model, request.cluster});
    providerSpan = std::move(call.Span);
    deps->proc->ObserveUpstreamChat(call.Context, body);
    Result<pipeline::TransformedRequest> out =
        deps->proc->TransformRequest(wctx, request.provider, request.model, body, request.route);
    // A transform failure becomes an immediate answer through errorResponse, so nothing is sent
    // upstream.
    if (!out) return errorResponse(out.error());
    const pipeline::RoutingDecision& decision = out->Decision;
    request.model = decision.Model;
    request.stripUsage = decision.StripForcedUsage;
    request.streaming = decision.Streaming;
    log.Debug("upstream request", {{"provider", request.provider},
                                   {"cluster", request.cluster},
                                   {"model", decision.Model},
                                   {"streaming", decision.Streaming},
                                   {"path", decision.UpstreamPath}});
    // The provider gets the transformed body at the decision's path.
    return dispatchNativeBody(decision.UpstreamPath, std::move(out->Body));
  }

  // Downstream, and a body that came without request headers.
  metrics.RequestBodySize(wctx, static_cast<int64_t>(body.size()));
  // Downstream, the client's body is checked and rewritten by the pipeline, with request.pii
  // passed along.
  Result<pipeline::PreparedRequest> prepared =
      deps->proc->PrepareRequest(wctx, body, request.headers, request.pii.get());
  if (!prepared) {
    pb::ProcessingResponse answer = errorResponse(prepared.error());
    // The refusal's status is also kept in request.denyStatus.
    request.denyStatus = immediateStatus(&answer);
    return answer;
  }
  request.model = prepared->Model;
  log.Debug("downstream request", {{"model", request.model}});

  // A specialization header routes by itself: the body is promoted as "auto", so no model header
  // is set and the route cache is left alone.
  if (request.headers.find(kSpecializationHeader) != request.headers.end()) {
    return promoteModelRequestBody(kAutoModel, std::move(prepared->Body), stampedHeaders(wctx));
  }
  // Without that header, routing needs body-model routing on and a concrete model, else 400 with
  // reason no_route or no_model.
  if (!request.bodyModelRouting) {
    log.Warn("no x-inference-specialization header; body-model routing is not enabled", {{"model", request.model}});
    return refuse(400, "no_route",
                  errorEnvelope("send an x-inference-specialization header \xe2\x80\x94 body-model routing is not "
                                "enabled on this gateway",
                                kInvalidRequest));
  }
  // An empty model and "auto" are both refused; e.g. {"model":"auto"} names no route.
  if (request.model.empty() || request.model == kAutoModel) {
    log.Warn("body-model routing is on but no concrete model in the body", {{"model", request.model}});
    return refuse(400, "no_model",
                  errorEnvelope("specify a concrete model in the request body, or send an "
                                "x-inference-specialization header",
                                kInvalidRequest));
  }
  log.Debug("body-model routing: promoting model to x-inference-model", {{"model", request.model}});
  // The body's model becomes the routing header.
  return promoteModelRequestBody(request.model, std::move(prepared->Body), stampedHeaders(wctx));
}

// Builds the downstream body answer; content-length is reset to the rewritten body's size, since
// the pipeline may change its length.
pb::ProcessingResponse dispatcher::promoteModelRequestBody(std::string_view model, std::string body,
                                                           const Headers& stamped) {
  pb::ProcessingResponse answer;
  pb::CommonResponse* common = answer.mutable_request_body()->mutable_response();
  auto* mutation = common->mutable_header_mutation();
  *mutation->add_set_headers() = contentLengthHeader(body.size());
  // Setting the model header also clears Envoy's route cache, so the route is chosen again with
  // it; for "auto" or an empty model neither happens.
  if (!model.empty() && model != kAutoModel) {
    *mutation->add_set_headers() = modelHeader(model);
    common->set_clear_route_cache(true);
  }
  // Stamped headers go out in kStampedHeaderOrder; names with an empty value are skipped rather
  // than set empty.
  for (std::string_view name : kStampedHeaderOrder) {
    if (std::string_view value = headerValue(stamped, name); !value.empty()) {
      *mutation->add_set_headers() = overwriteHeader(name, value);
    }
  }
  common->mutable_body_mutation()->set_body(std::move(body));
  return answer;
}

// The upstream body answer: content length for the translated body, the provider path when the
// decision gives one, and removal of every kInternalHeaders name before the request reaches the
// provider.
pb::ProcessingResponse dispatcher::dispatchNativeBody(std::string_view path, std::string body) {
  pb::ProcessingResponse answer;
  pb::CommonResponse* common = answer.mutable_request_body()->mutable_response();
  auto* mutation = common->mutable_header_mutation();
  *mutation->add_set_headers() = contentLengthHeader(body.size());
  if (!path.empty()) *mutation->add_set_headers() = pathHeader(path);
  for (std::string_view name : kInternalHeaders) mutation->add_remove_headers(std::string(name));
  common->mutable_body_mutation()->set_body(std::move(body));
  return answer;
}

// Maps a pipeline error to status, type, message and refusal reason; an unrecognized error is a
// 502 gateway_error.
pb::ProcessingResponse dispatcher::errorResponse(const Error& err) {
  struct Class {
    int status;
    std::string_view type;
    std::string_view message;
    std::string_view reason;  // as a refusal is counted
  };
  Class c{502, "gateway_error", "gateway error processing request", "gateway_error"};
  if (err.Is(pipeline::ErrMissingModel())) {
    c = {400, kInvalidRequest, "missing required field \"model\"", "missing_model"};
  } else if (err.Is(pipeline::ErrInvalidBody())) {
    c = {400, kInvalidRequest, "invalid request body", "invalid_body"};
  } else if (err.Is(pipeline::ErrPIIBlocked())) {
    c = {403, "pii_blocked", "request blocked by content policy", "pii_blocked"};
  }
  // A request the provider's format cannot carry (n above 1 for a provider
  // with one choice): the client is told why, and nothing is sent upstream.
  const std::string unsupported = providers::UnsupportedRequestReason(err);
  // Checked last, so an unsupported-request reason overrides any earlier match.
  if (!unsupported.empty()) c = {400, "invalid_request_error", unsupported, "unsupported_request"};
  // denyReason is recorded for every error, including the default gateway_error.
  request.denyReason = c.reason;
  log.Warn("request error", {{"kind", c.type}, {"provider", request.provider}, {"error", err}});
  return immediateResponse(c.status, errorEnvelope(c.message, c.type));
}

}  // namespace gw::extproc
