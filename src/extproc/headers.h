#pragma once

// The vocabulary the gateway shares with the Envoy configuration rendered
// for it: header names, filter-metadata namespaces and the readers of the
// attributes and headers Envoy sends, and the builders of every answer the
// exchange gives. Everything here is a pure function of its arguments.

#include <google/protobuf/map.h>
#include <google/protobuf/struct.pb.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "envoy/config/core/v3/base.pb.h"
#include "envoy/service/ext_proc/v3/external_processor.pb.h"
#include "pipeline/processor.h"
#include "providers/provider.h"

namespace gw::extproc {

namespace pb = ::envoy::service::ext_proc::v3;
namespace core = ::envoy::config::core::v3;

// Request headers by lower-case name.
using Headers = pipeline::Headers;

// The `attributes` of a request-headers message: per filter, a Struct whose
// fields are named after Envoy attributes.
using Attributes = google::protobuf::Map<std::string, google::protobuf::Struct>;

// Header names.
inline constexpr std::string_view kRequestIDHeader = "x-request-id";
inline constexpr std::string_view kAIRequestIDHeader = "x-ai-request-id";
inline constexpr std::string_view kTenantHeader = "x-ai-tenant";
inline constexpr std::string_view kRequestedModelHeader = "x-ai-requested-model";
inline constexpr std::string_view kModelHeader = "x-inference-model";
inline constexpr std::string_view kClusterHeader = "x-inference-cluster";
inline constexpr std::string_view kSpecializationHeader = "x-inference-specialization";
inline constexpr std::string_view kAITraceparentHeader = "x-ai-traceparent";
// The reservation an admitted request holds against its caller's budget,
// from the downstream hop to the upstream one. The gateway mints it; a
// client's copy is removed.
inline constexpr std::string_view kLimitsReservationHeader = "x-ai-limits-reservation";
inline constexpr std::string_view kAttemptCountHeader = "x-envoy-attempt-count";
inline constexpr std::string_view kExpectedTimeoutHeader = "x-envoy-expected-rq-timeout-ms";
inline constexpr std::string_view kContentLengthHeader = "content-length";
inline constexpr std::string_view kContentTypeHeader = "content-type";
inline constexpr std::string_view kPathHeader = ":path";
inline constexpr std::string_view kMethodHeader = ":method";
inline constexpr std::string_view kAllowHeader = "allow";
inline constexpr std::string_view kStatusHeader = ":status";
inline constexpr std::string_view kJSONContentType = "application/json";
inline constexpr std::string_view kEventStreamContentType = "text/event-stream";

// Envoy attributes read from the request-headers message.
inline constexpr std::string_view kUpstreamHostMetadataAttr = "xds.upstream_host_metadata";
inline constexpr std::string_view kClusterMetadataAttr = "xds.cluster_metadata";
inline constexpr std::string_view kListenerMetadataAttr = "xds.listener_metadata";
inline constexpr std::string_view kClusterNameAttr = "xds.cluster_name";

// Filter-metadata namespaces and their members.
inline constexpr std::string_view kInferenceNamespace = "ostrel.inference";
inline constexpr std::string_view kPolicyNamespace = "ostrel.inference.policy";

// Headers removed from every admitted client request, in this order: a
// client must not pick a cluster directly or pose as the gateway.
inline constexpr std::array<std::string_view, 6> kStripRoutingHeaders = {
    kModelHeader, kClusterHeader, kAIRequestIDHeader, kTenantHeader, kRequestedModelHeader, kAITraceparentHeader};

// Headers removed before a request leaves for its provider, in this order.
inline constexpr std::array<std::string_view, 3> kInternalHeaders = {kAITraceparentHeader, kTenantHeader,
                                                                     kRequestedModelHeader};

// The one endpoint the gateway serves. Anything else an admitted caller
// asks for would reach the provider with the operator's key.
inline constexpr std::string_view kChatCompletionsPath = "/v1/chat/completions";
inline constexpr std::string_view kServedMethod = "POST";

enum class EndpointVerdict {
  kServed,
  kUnknownPath,       // 404: not exactly the served path
  kMethodNotAllowed,  // 405: the served path with another method
};

// endpointFor decides a request by its :method and :path. The request
// target must be exactly the served path, byte for byte: a query string,
// another letter case, a trailing slash, doubled slashes, dot segments or
// escapes are other targets, because whatever reads the target after us
// (Envoy's route table, a provider) may decode or normalise it differently.
// On the served path only POST is served (method names are case
// sensitive).
EndpointVerdict endpointFor(std::string_view method, std::string_view path);

// Headers a request may carry to its provider, besides the pseudo-headers
// (":authority" among them) that Envoy builds the request line from. What
// Envoy adds after the gateway's upstream filter (the provider key) comes
// after these removals and stays; a retry's stream may see it, and the
// filter that added it adds it again. Everything else a caller or Envoy
// put on the request (the caller's certificate header, the gateway's own
// correlation and routing headers, provider account selectors, forwarding
// headers, cookies, encodings the gateway could not read back) is removed.
inline constexpr std::array<std::string_view, 7> kProviderHeaders = {
    "accept", "content-length", "content-type", "traceparent", "tracestate", "user-agent", "x-request-id"};

// Whether a request header (lower-case name) may reach a provider.
bool providerHeaderAllowed(std::string_view name);

// The names in `headers` that may not reach a provider, in map order.
std::vector<std::string> providerHeaderRemovals(const Headers& headers);

// headersToMap reads a header map into lower-case names; a header's value
// is its raw_value when not empty, else its value. A later header replaces
// an earlier one of the same name. Absent: an empty map.
Headers headersToMap(const core::HeaderMap* headers);

// The value of `name` in `headers`, or empty.
std::string_view headerValue(const Headers& headers, std::string_view name);

// Envoy's attempt count (x-envoy-attempt-count) when it is a decimal
// integer above 0: 1 for the first try, more for a retry. Nothing when the
// header is missing or spells anything else.
std::optional<int> attemptCount(const Headers& headers);

// What a response-headers message says about the answer.
struct ResponseHead {
  std::optional<int> status;  // the last :status that is a decimal integer
  bool eventStream = false;   // the last content-type names text/event-stream
};
// readResponseHead reads :status and content-type (names compared
// lower-cased; a header's value is its raw_value when not empty, else its
// value). The content type is matched case-sensitively, parameters allowed.
ResponseHead readResponseHead(const pb::HttpHeaders& message);

// `s` with ASCII upper-case letters lowered (header names compare so);
// other bytes are kept as they are, whatever the locale.
std::string lowerASCII(std::string_view s);

// The text of field `key` when it is a text value, else empty.
std::string structString(const google::protobuf::Struct* s, std::string_view key);
// The value of field `key` when it is a boolean value, else false.
bool structBool(const google::protobuf::Struct* s, std::string_view key);

// ostrelMetadataNamespace finds namespace `ns` in the metadata attribute
// `attribute` of any attribute entry. The metadata may be a Struct (the
// namespace as a field, or inside "filter_metadata") or the text format of
// Envoy's Metadata message, parsed strictly; text that does not parse
// (Envoy sends "NULL" for an endpoint without metadata) counts as no
// metadata. The first entry that yields the namespace wins.
std::optional<google::protobuf::Struct> ostrelMetadataNamespace(const Attributes& attributes,
                                                                std::string_view attribute, std::string_view ns);

// ostrelMetadataNamespace with the namespace "ostrel.inference".
std::optional<google::protobuf::Struct> ostrelInferenceMetadata(const Attributes& attributes,
                                                                std::string_view attribute);

// The backend's metadata: the upstream host's "ostrel.inference" namespace
// when the host has one (it alone decides then, even without an adapter),
// else the cluster's.
std::optional<google::protobuf::Struct> selectedBackendMetadata(const Attributes& attributes);

struct ProviderMetadata {
  std::string adapter;  // empty: not found
  bool found = false;
};
// The selected backend's settings other than "adapter" and "model", for the
// adapter: texts as they stand, numbers in their shortest decimal form
// (8192, 0.5), booleans as true/false; other kinds are left out.
providers::RouteMeta backendRoute(const google::protobuf::Struct* backend);

// The adapter named by the selected backend's metadata.
ProviderMetadata providerFromClusterMetadata(const Attributes& attributes);
// The model named by the selected backend's metadata; may be empty.
std::string modelFromClusterMetadata(const Attributes& attributes);

// The first non-empty xds.cluster_name over the attribute entries.
std::string clusterNameFromAttributes(const Attributes& attributes);

// Whether any attribute entry carries xds.upstream_host_metadata, whatever
// its value. Envoy has it only once its router picked a host, that is on
// the upstream filter; it sends "NULL" for a host without metadata.
bool hasUpstreamHostAttribute(const Attributes& attributes);

struct ListenerPolicy {
  std::string pii;  // the PII policy as JSON; may be empty
  bool bodyModelRouting = false;
  bool found = false;       // the listener carries the policy namespace
  std::string limits = {};  // the limits as JSON; may be empty
};
// The listener's "ostrel.inference.policy" namespace.
ListenerPolicy policyFromListenerMetadata(const Attributes& attributes);

// The error envelope of every refusal: {"error":{"message":M,"type":T}},
// compact, with the gateway's JSON escaping.
std::string errorEnvelope(std::string_view message, std::string_view type);

// Mutation builders. Every header they set overwrites: key, the value as
// raw_value, OVERWRITE_IF_EXISTS_OR_ADD.
core::HeaderValueOption overwriteHeader(std::string_view name, std::string_view value);
core::HeaderValueOption contentLengthHeader(size_t length);
core::HeaderValueOption contentTypeHeader();
core::HeaderValueOption pathHeader(std::string_view path);
core::HeaderValueOption modelHeader(std::string_view model);

// An immediate response: the status, the single header content-type
// "application/json" and the body; nothing else.
pb::ProcessingResponse immediateResponse(int status, std::string_view body);
// The status of an immediate response; 0 for anything else.
int immediateStatus(const pb::ProcessingResponse* response);

// Request headers continue unchanged.
pb::ProcessingResponse continueRequestHeaders();
// Response headers continue unchanged.
pb::ProcessingResponse continueResponseHeaders();
// Response headers continue without content-length (the body is replaced).
pb::ProcessingResponse dropContentLengthResponseHeaders();
// As dropContentLengthResponseHeaders, and the rest of the response body
// comes in chunks.
pb::ProcessingResponse streamResponseHeaders();
// The response body message passes unchanged.
pb::ProcessingResponse continueResponseBody();
// The response body message is replaced by `body` (empty: by nothing).
pb::ProcessingResponse transformedResponseBody(std::string body);

}  // namespace gw::extproc
