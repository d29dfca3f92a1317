/*
 * Reads what Envoy's external-processing exchange sends (header maps, response heads and
 * per-filter attribute Structs) and builds the ProcessingResponse messages answered back. Metadata
 * lookups run from an attribute entry through field, to namespaceOf, which handles both the Struct
 * form and the text form; the text form goes through a per-thread cache before the strict protobuf
 * text parser. Backend, provider, model and listener-policy readers are layered on that lookup,
 * and the host's namespace takes precedence over the cluster's. The only shared state is that
 * thread_local cache; every builder returns a fresh message, so the order of calls does not
 * matter.
 */
#include "extproc/headers.h"

#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/text_format.h>

#include <charconv>
#include <unordered_map>

#include "json/escape.h"

namespace gw::extproc {
namespace {

using google::protobuf::Struct;
using google::protobuf::Value;

// Parse errors of metadata text are expected (Envoy's "NULL") and never
// reported; without a collector protobuf would print them.
class SilentErrors final : public google::protobuf::io::ErrorCollector {
 public:
  void AddError(int, google::protobuf::io::ColumnNumber, const std::string&) override {}
  void AddWarning(int, google::protobuf::io::ColumnNumber, const std::string&) override {}
};

// A null Struct or an absent key both give nullptr. Otherwise the pointer aims into `s`'s own map
// and stays valid only while `s` lives unchanged.
const Value* field(const Struct* s, std::string_view key) {
  if (s == nullptr) return nullptr;
  const auto it = s->fields().find(std::string(key));
  return it == s->fields().end() ? nullptr : &it->second;
}

const Struct* structField(const Struct& s, std::string_view key) {
  const Value* v = field(&s, key);
  // Only a Struct-kind value qualifies; a string, null or number under `key` gives nullptr, just
  // like a missing key.
  return v != nullptr && v->kind_case() == Value::kStructValue ? &v->struct_value() : nullptr;
}

// The namespace from the text form of envoy.config.core.v3.Metadata,
// parsed strictly.
std::optional<Struct> parseTextNamespace(const std::string& text, std::string_view ns) {
  core::Metadata parsed;
  SilentErrors errors;
  google::protobuf::TextFormat::Parser parser;
  parser.RecordErrorsTo(&errors);
  // Any parse failure, including Envoy's "NULL", yields nothing, and the errors go quietly to the
  // silent collector.
  if (!parser.ParseFromString(text, &parsed)) return std::nullopt;
  const auto it = parsed.filter_metadata().find(std::string(ns));
  if (it == parsed.filter_metadata().end()) return std::nullopt;
  // The namespace is copied out so that it outlives the local `parsed` message.
  return it->second;
}

// Parsing the text form is the costliest step of reading the attributes,
// and the texts repeat: every stream to one cluster, or on one listener,
// carries the same one. Each thread keeps what it found in its most recent
// texts; both the number of entries and the size of a text kept are
// bounded, and a full cache starts over.
std::optional<Struct> cachedTextNamespace(const std::string& text, std::string_view ns) {
  constexpr size_t kMaxEntries = 32;
  constexpr size_t kMaxText = 8 << 10;
  // A text above 8192 bytes (8 << 10) is parsed on every call and never stored, so one large text
  // cannot hold cache memory.
  if (text.size() > kMaxText) return parseTextNamespace(text, ns);
  // The NUL between the namespace and the text keeps keys apart: ns "a" with text "bc" becomes
  // "a\0bc", while ns "ab" with text "c" becomes "ab\0c".
  thread_local std::unordered_map<std::string, std::optional<Struct>> cache;  // ns, NUL, text
  std::string key;
  key.reserve(ns.size() + 1 + text.size());
  key.append(ns).push_back('\0');
  key.append(text);
  // A hit returns a copy, and that includes a cached nullopt, so text that fails to parse is not
  // parsed again either.
  if (const auto it = cache.find(key); it != cache.end()) return it->second;
  // There is no eviction order: the 33rd distinct text empties the whole map first, so it never
  // holds more than 32 entries.
  if (cache.size() >= kMaxEntries) cache.clear();
  std::optional<Struct> found = parseTextNamespace(text, ns);
  cache.emplace(std::move(key), found);
  return found;
}

// The namespace from one metadata value, in either of its two forms.
std::optional<Struct> namespaceOf(const Value& metadata, std::string_view ns) {
  // In the Struct form the namespace is looked for as a direct field first and only then under
  // "filter_metadata"; the direct field wins when both exist.
  if (metadata.kind_case() == Value::kStructValue) {
    const Struct& s = metadata.struct_value();
    if (const Struct* direct = structField(s, ns)) return *direct;
    if (const Struct* fm = structField(s, "filter_metadata")) {
      if (const Struct* nested = structField(*fm, ns)) return *nested;
    }
    return std::nullopt;
  }
  // Null, number, bool and list values carry no metadata.
  if (metadata.kind_case() != Value::kStringValue) return std::nullopt;
  const std::string& text = metadata.string_value();
  // Empty text and Envoy's "NULL" return early, so they neither reach the parser nor take a cache
  // slot.
  if (text.empty() || text == "NULL") return std::nullopt;
  return cachedTextNamespace(text, ns);
}

// Creates the header_mutation if it is absent, so callers can add to it directly.
pb::HeaderMutation* commonMutation(pb::CommonResponse* common) { return common->mutable_header_mutation(); }

// The integer `text` spells in decimal, all of it; nothing otherwise.
std::optional<int> parseInt(std::string_view text) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed: "12a" and " 12" give nothing, "007" gives 7 and "-3" gives
  // -3. Overflow reports result_out_of_range and also gives nothing.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<int> attemptCount(const Headers& headers) {
  const std::optional<int> attempt = parseInt(headerValue(headers, kAttemptCountHeader));
  // Zero and negative counts are rejected; a missing header arrives here as an empty view and has
  // already failed parseInt.
  if (!attempt || *attempt <= 0) return std::nullopt;
  return attempt;
}

ResponseHead readResponseHead(const pb::HttpHeaders& message) {
  ResponseHead head;
  if (!message.has_headers()) return head;
  for (const core::HeaderValue& h : message.headers().headers()) {
    // Names are lowered before being compared, so ":STATUS" and "Content-Type" also match.
    const std::string name = lowerASCII(h.key());
    const std::string_view value = h.raw_value().empty() ? h.value() : h.raw_value();
    if (name == kStatusHeader) {
      // A non-decimal :status leaves any earlier value in place; a later valid one replaces it.
      if (auto status = parseInt(value)) head.status = *status;
    } else if (name == kContentTypeHeader) {
      // Each content-type header reassigns the flag, so the last one decides, even back to false.
      // A substring match lets "text/event-stream; charset=utf-8" count.
      head.eventStream = value.find(kEventStreamContentType) != std::string_view::npos;
    }
  }
  return head;
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only the 26 ASCII capitals change; bytes 0x80 and above are left alone.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Headers headersToMap(const core::HeaderMap* headers) {
  Headers out;
  if (headers == nullptr) return out;
  for (const core::HeaderValue& h : headers->headers()) {
    // operator[] overwrites, so the last duplicate of a name wins.
    out[lowerASCII(h.key())] = h.raw_value().empty() ? h.value() : h.raw_value();
  }
  return out;
}

EndpointVerdict endpointFor(std::string_view method, std::string_view path) {
  // The path is checked before the method, so GET on an unknown path is 404 rather than 405.
  if (path != kChatCompletionsPath) return EndpointVerdict::kUnknownPath;
  if (method != kServedMethod) return EndpointVerdict::kMethodNotAllowed;
  return EndpointVerdict::kServed;
}

bool providerHeaderAllowed(std::string_view name) {
  // Every pseudo-header passes, whatever its name.
  if (name.starts_with(':')) return true;
  for (std::string_view allowed : kProviderHeaders) {
    // The comparison is exact and case-sensitive, so `name` must already be lower-case.
    if (name == allowed) return true;
  }
  return false;
}

std::vector<std::string> providerHeaderRemovals(const Headers& headers) {
  std::vector<std::string> names;
  for (const auto& [name, value] : headers) {
    if (!providerHeaderAllowed(name)) names.push_back(name);
  }
  return names;
}

std::string_view headerValue(const Headers& headers, std::string_view name) {
  const auto it = headers.find(name);
  // The view points into the map's string and is valid only while that entry is unchanged.
  return it == headers.end() ? std::string_view() : std::string_view(it->second);
}

std::string structString(const Struct* s, std::string_view key) {
  const Value* v = field(s, key);
  // An absent key, a non-string value and an empty string all give the same empty result.
  return v != nullptr && v->kind_case() == Value::kStringValue ? v->string_value() : std::string();
}

bool structBool(const Struct* s, std::string_view key) {
  const Value* v = field(s, key);
  return v != nullptr && v->kind_case() == Value::kBoolValue && v->bool_value();
}

std::optional<Struct> ostrelMetadataNamespace(const Attributes& attributes, std::string_view attribute,
                                              std::string_view ns) {
  // Entries are visited in protobuf Map iteration order, which is unspecified, so "first" means
  // first in that order.
  for (const auto& [name, entry] : attributes) {
    const Value* metadata = field(&entry, attribute);
    if (metadata == nullptr) continue;
    // An entry whose metadata lacks the namespace does not end the search; the next entry is
    // tried.
    if (auto found = namespaceOf(*metadata, ns)) return found;
  }
  return std::nullopt;
}

std::optional<Struct> ostrelInferenceMetadata(const Attributes& attributes, std::string_view attribute) {
  return ostrelMetadataNamespace(attributes, attribute, kInferenceNamespace);
}

std::optional<Struct> selectedBackendMetadata(const Attributes& attributes) {
  // Any host namespace decides, even one without an adapter; the cluster is consulted only when
  // the host yields none.
  if (auto host = ostrelInferenceMetadata(attributes, kUpstreamHostMetadataAttr)) return host;
  return ostrelInferenceMetadata(attributes, kClusterMetadataAttr);
}

providers::RouteMeta backendRoute(const Struct* backend) {
  providers::RouteMeta route;
  if (backend == nullptr) return route;
  for (const auto& [name, value] : backend->fields()) {
    // These two are skipped because providerFromClusterMetadata and modelFromClusterMetadata read
    // them separately.
    if (name == "adapter" || name == "model") continue;
    switch (value.kind_case()) {
      case Value::kStringValue:
        route.Backend.emplace(name, value.string_value());
        break;
      case Value::kNumberValue: {
        char buf[32];
        // to_chars with no format gives the shortest round-trip form: 8192.0 becomes "8192" and
        // 0.5 becomes "0.5". On failure the field is left out.
        const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value.number_value());
        if (ec == std::errc()) route.Backend.emplace(name, std::string(buf, end));
        break;
      }
      case Value::kBoolValue:
        route.Backend.emplace(name, value.bool_value() ? "true" : "false");
        break;
      // Null, Struct and list values are left out.
      default:
        break;
    }
  }
  return route;
}

ProviderMetadata providerFromClusterMetadata(const Attributes& attributes) {
  const auto backend = selectedBackendMetadata(attributes);
  ProviderMetadata out;
  out.adapter = structString(backend ? &*backend : nullptr, "adapter");
  // `found` follows from the adapter text, so an empty adapter string counts as not found.
  out.found = !out.adapter.empty();
  return out;
}

std::string modelFromClusterMetadata(const Attributes& attributes) {
  const auto backend = selectedBackendMetadata(attributes);
  return structString(backend ? &*backend : nullptr, "model");
}

std::string clusterNameFromAttributes(const Attributes& attributes) {
  for (const auto& [name, entry] : attributes) {
    std::string cluster = structString(&entry, kClusterNameAttr);
    // Entries with an empty or missing cluster name are skipped.
    if (!cluster.empty()) return cluster;
  }
  return {};
}

bool hasUpstreamHostAttribute(const Attributes& attributes) {
  for (const auto& [name, entry] : attributes) {
    // Only presence counts, so a "NULL" value still returns true.
    if (field(&entry, kUpstreamHostMetadataAttr) != nullptr) return true;
  }
  return false;
}

ListenerPolicy policyFromListenerMetadata(const Attributes& attributes) {
  const auto ns = ostrelMetadataNamespace(attributes, kListenerMetadataAttr, kPolicyNamespace);
  // Without the namespace the defaults apply, with found false.
  if (!ns) return {};
  // The positional order is pii, bodyModelRouting, found and then limits, so it must follow
  // ListenerPolicy's field order.
  return ListenerPolicy{structString(&*ns, "pii"), structBool(&*ns, "body_model_routing"), true,
                        structString(&*ns, "limits")};
}

std::string errorEnvelope(std::string_view message, std::string_view type) {
  std::string out = "{\"error\":{\"message\":";
  json::AppendString(out, message);
  out += ",\"type\":";
  json::AppendString(out, type);
  out += "}}";
  return out;
}

core::HeaderValueOption overwriteHeader(std::string_view name, std::string_view value) {
  core::HeaderValueOption option;
  option.mutable_header()->set_key(std::string(name));
  option.mutable_header()->set_raw_value(std::string(value));
  // Replaces any existing header of this name instead of appending a second one.
  option.set_append_action(core::HeaderValueOption::OVERWRITE_IF_EXISTS_OR_ADD);
  return option;
}

core::HeaderValueOption contentLengthHeader(size_t length) {
  return overwriteHeader(kContentLengthHeader, std::to_string(length));
}

core::HeaderValueOption contentTypeHeader() { return overwriteHeader(kContentTypeHeader, kJSONContentType); }

core::HeaderValueOption pathHeader(std::string_view path) { return overwriteHeader(kPathHeader, path); }

core::HeaderValueOption modelHeader(std::string_view model) { return overwriteHeader(kModelHeader, model); }

pb::ProcessingResponse immediateResponse(int status, std::string_view body) {
  pb::ProcessingResponse response;
  pb::ImmediateResponse* immediate = response.mutable_immediate_response();
  immediate->mutable_status()->set_code(static_cast<::envoy::type::v3::StatusCode>(status));
  *immediate->mutable_headers()->add_set_headers() = contentTypeHeader();
  immediate->set_body(std::string(body));
  return response;
}

int immediateStatus(const pb::ProcessingResponse* response) {
  // Each missing level, from a null pointer through to an absent status, gives 0.
  if (response == nullptr || !response->has_immediate_response() || !response->immediate_response().has_status()) {
    return 0;
  }
  return static_cast<int>(response->immediate_response().status().code());
}

pb::ProcessingResponse continueRequestHeaders() {
  pb::ProcessingResponse response;
  // The empty message still sets the response oneof, which marks which phase is being answered; no
  // mutation is attached.
  response.mutable_request_headers();
  return response;
}

pb::ProcessingResponse continueResponseHeaders() {
  pb::ProcessingResponse response;
  response.mutable_response_headers();
  return response;
}

pb::ProcessingResponse dropContentLengthResponseHeaders() {
  pb::ProcessingResponse response;
  // The mutable_ calls create the nested messages along the way, so the response is fully formed
  // even from empty.
  commonMutation(response.mutable_response_headers()->mutable_response())
      ->add_remove_headers(std::string(kContentLengthHeader));
  return response;
}

pb::ProcessingResponse streamResponseHeaders() {
  pb::ProcessingResponse response = dropContentLengthResponseHeaders();
  // The override changes only the response body mode, and only for this stream.
  response.mutable_mode_override()->set_response_body_mode(
      ::envoy::extensions::filters::http::ext_proc::v3::ProcessingMode::STREAMED);
  return response;
}

pb::ProcessingResponse continueResponseBody() {
  pb::ProcessingResponse response;
  response.mutable_response_body();
  return response;
}

pb::ProcessingResponse transformedResponseBody(std::string body) {
  pb::ProcessingResponse response;
  // An empty `body` is set as-is and replaces the chunk with nothing.
  response.mutable_response_body()->mutable_response()->mutable_body_mutation()->set_body(std::move(body));
  return response;
}

}  // namespace gw::extproc
