#include "pipeline/transform.h"

#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "json/reader.h"
#include "json/text.h"
#include "json/writer.h"
#include "llm/chat.h"
#include "pipeline/pipeline.h"

namespace gw::pipeline {
namespace {

// The first character of a raw value tells its JSON type; raw values carry
// no surrounding white space, but tolerate some all the same.
char rawKind(std::string_view raw) {
  const size_t at = raw.find_first_not_of(" \t\r\n");
  return at == std::string_view::npos ? '\0' : raw[at];
}

bool rawIsString(const json::RawJSON& raw) { return rawKind(raw.text) == '"'; }
bool rawIsTrue(const json::RawJSON& raw) { return json::TrimSpace(raw.text) == "true"; }

// The member `name` of `object`, or null. Exact names only: these rewrites
// touch the members the gateway itself writes.
const json::RawJSON* member(const json::RawObject& object, std::string_view name) {
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &it->second;
}

// A raw value the reader took from the body, read as text. A string without
// escapes is its own inside, and needs no parse of its own.
Result<std::string> rawText(const json::RawJSON& raw) {
  const std::string_view text = raw.text;
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"' && text.find('\\') == std::string_view::npos) {
    return std::string(text.substr(1, text.size() - 2));
  }
  return json::Decode<std::string>(text);
}

// The same, read as a boolean.
Result<bool> rawBool(const json::RawJSON& raw) {
  if (raw.text == "true") return true;
  if (raw.text == "false") return false;
  return json::Decode<bool>(raw.text);
}

// A member of text type, or "" when it is missing or of another type.
std::string stringMember(const json::RawObject& object, std::string_view name) {
  const json::RawJSON* raw = member(object, name);
  if (raw == nullptr || !rawIsString(*raw)) return "";
  Result<std::string> text = rawText(*raw);
  return text.ok() ? std::move(*text) : "";
}

bool namesModel(std::string_view model) { return !model.empty() && model != llm::kAutoModel; }

// True when no two of `names` name the same member without regard to case,
// and none but "model" itself names "model". A reader then binds each field
// from one member whatever their order, so a body re-written with its
// members sorted, and with "model" set, reads as the body itself with only
// its model changed.
template <typename Names>
bool plainMemberNames(const Names& names) {
  for (auto a = names.begin(); a != names.end(); ++a) {
    const std::string_view name = *a;
    if (name != "model" && json::MemberNameFolds(name, "model")) return false;
    for (auto b = std::next(a); b != names.end(); ++b) {
      if (json::MemberNameFolds(name, *b)) return false;
    }
  }
  return true;
}

std::vector<std::string_view> keysOf(const json::RawObject& object) {
  std::vector<std::string_view> keys;
  keys.reserve(object.size());
  for (const auto& [name, raw] : object) keys.push_back(name);
  return keys;
}

// The routing members of an object read member by member, when its names
// are plain; absent otherwise, or when a member is of the wrong type.
std::optional<RoutingFields> routingFieldsOf(const json::RawObject& object) {
  if (!plainMemberNames(keysOf(object))) return std::nullopt;
  RoutingFields fields;
  if (const json::RawJSON* raw = member(object, "model")) {
    Result<std::string> model = rawText(*raw);
    if (!model.ok()) return std::nullopt;
    fields.Model = std::move(*model);
  }
  if (const json::RawJSON* raw = member(object, "stream")) {
    Result<bool> stream = rawBool(*raw);
    if (!stream.ok()) return std::nullopt;
    fields.Stream = *stream;
  }
  if (const json::RawJSON* raw = member(object, "stream_options")) {
    Result<std::optional<llm::StreamOptions>> options = json::Decode<std::optional<llm::StreamOptions>>(raw->text);
    if (!options.ok()) return std::nullopt;
    fields.StreamOptions = std::move(*options);
  }
  return fields;
}

// The member an error envelope is recognised by.
struct ErrorProbe {
  json::RawJSON Error;
};

Status ReadInto(json::Reader& r, ErrorProbe& v) {
  return json::StaticBinding<ErrorProbe>([](auto& b) { b.Field("error", &ErrorProbe::Error); }).Read(r, v);
}

}  // namespace

Status ReadInto(json::Reader& r, RoutingFields& v) {
  return json::StaticBinding<RoutingFields>([](auto& b) {
           b.Field("model", &RoutingFields::Model)
               .Field("stream", &RoutingFields::Stream)
               .Field("stream_options", &RoutingFields::StreamOptions);
         })
      .Read(r, v);
}

namespace {
// Sets "model" to the route's model whatever the object named: the
// provider serves the model the route was chosen for, and every record says
// so. Other spellings of the member ("Model") go too, so that no reader
// after us binds one of them instead. False when the object stands.
Result<bool> rewriteModelIn(json::RawObject& object, std::string_view model) {
  const size_t variants = std::erase_if(
      object, [](const auto& m) { return m.first != "model" && json::MemberNameFolds(m.first, "model"); });
  if (variants == 0 && stringMember(object, "model") == model) return false;
  Result<std::string> name = json::Encode(model);
  if (!name.ok()) return name.error();
  object["model"] = json::RawJSON(std::move(*name));
  return true;
}

// The text of an object whose values a read took from the body, or the
// writer wrote: both are valid JSON already, so they are not checked again.
std::string writeParsed(const json::RawObject& object) {
  std::string out;
  json::Writer w(out);
  json::WriteParsed(w, object);
  return out;
}

// Turns on stream_options.include_usage for a streaming request that did
// not ask for it; false when the object stands.
Result<bool> forceUsageIn(json::RawObject& object) {
  const json::RawJSON* stream = member(object, "stream");
  if (stream == nullptr || !rawIsTrue(*stream)) return false;

  json::RawObject options;
  if (const json::RawJSON* raw = member(object, "stream_options"); raw != nullptr && rawKind(raw->text) == '{') {
    Result<json::RawObject> read = json::Decode<json::RawObject>(raw->text);
    if (!read.ok()) return read.error();
    options = std::move(*read);
  }
  if (const json::RawJSON* usage = member(options, "include_usage"); usage != nullptr && rawIsTrue(*usage)) {
    return false;
  }
  options["include_usage"] = json::RawJSON("true");
  object["stream_options"] = json::RawJSON(writeParsed(options));
  return true;
}

// Reads a body, lets `change` edit it, and writes it back when it did.
template <typename F>
Result<std::optional<std::string>> rewrite(std::string_view body, F&& change) {
  Result<json::RawObject> object = json::Decode<json::RawObject>(body);
  if (!object.ok()) return object.error();
  Result<bool> changed = change(*object);
  if (!changed.ok()) return changed.error();
  if (!*changed) return std::optional<std::string>();
  return std::optional<std::string>(writeParsed(*object));
}

}  // namespace

Result<std::optional<std::string>> rewriteModelIfAuto(std::string_view body, std::string_view model) {
  return rewrite(body, [&](json::RawObject& object) { return rewriteModelIn(object, model); });
}

Result<std::optional<std::string>> forceOpenAIStreamUsage(std::string_view body) {
  return rewrite(body, [](json::RawObject& object) { return forceUsageIn(object); });
}

Result<std::optional<std::string>> rewriteOpenAIRequest(std::string_view body, std::string_view backendModel,
                                                        std::optional<RoutingFields>& routing, bool forceUsage) {
  routing.reset();
  return rewrite(body, [&](json::RawObject& object) -> Result<bool> {
    bool modelRewritten = false;
    if (namesModel(backendModel)) {
      // A model that cannot be written leaves the body for the next step.
      Result<bool> rewritten = rewriteModelIn(object, backendModel);
      modelRewritten = rewritten.ok() && *rewritten;
    }
    // The decision reads the body between the two rewrites.
    routing = routingFieldsOf(object);
    // Like the two rewrites in turn, a failure to force usage keeps the
    // model rewrite.
    if (!forceUsage) return modelRewritten;
    Result<bool> forced = forceUsageIn(object);
    return modelRewritten || (forced.ok() && *forced);
  });
}

Result<std::string> Transform(const telemetry::Context& ctx, std::string_view provider, std::string_view body,
                              const providers::AdapterSource& adapters) {
  std::optional<RoutingFields> routing;
  return translateRequest(ctx, provider, body, adapters, "", providers::RouteMeta{}, routing);
}

namespace {

// The part of translateRequest after the body was read.
Result<std::string> translateRead(const providers::Adapter& adapter, llm::ChatRequest& request,
                                  std::string_view backendModel, const providers::RouteMeta& route,
                                  std::optional<RoutingFields>& routing) {
  if (namesModel(backendModel)) request.Model = std::string(backendModel);
  routing = RoutingFields{request.Model, request.Stream, request.StreamOptions};
  // The gateway settles usage from the provider's own report, so streams
  // always ask for one; the decoder hides it from clients that did not.
  if (request.Stream) request.StreamOptions = llm::StreamOptions{.IncludeUsage = true};
  Result<std::string> out = adapter.TransformRequest(request, route);
  if (!out.ok()) return Error::Wrap("pipeline: transform", out.error());
  return out;
}

}  // namespace

Result<std::string> translateRequest(const telemetry::Context& ctx, std::string_view provider, std::string_view body,
                                     const providers::AdapterSource& adapters, std::string_view backendModel,
                                     const providers::RouteMeta& route, std::optional<RoutingFields>& routing) {
  (void)ctx;  // adapters translate without tracing of their own
  routing.reset();
  auto adapter = adapters.Get(provider);
  if (!adapter.ok()) return Error::Wrap("pipeline: transform", adapter.error());
  Result<llm::ChatRequest> request = llm::ReadChatRequest(body);
  if (!request.ok()) return Error::Wrap("pipeline: transform: parse body", request.error());
  return translateRead(**adapter, *request, backendModel, route, routing);
}

Result<std::string> translateInPlace(const telemetry::Context& ctx, std::string_view provider, std::string_view body,
                                     const providers::AdapterSource& adapters, std::string_view backendModel,
                                     const providers::RouteMeta& route, std::optional<RoutingFields>& routing) {
  (void)ctx;  // adapters translate without tracing of their own
  routing.reset();
  auto adapter = adapters.Get(provider);
  if (!adapter.ok()) return Error::Wrap("pipeline: transform", adapter.error());
  // The request and the spelling of its members come from one parse.
  json::RootMembers members;
  Result<llm::ChatRequest> request = json::DecodeNoting<llm::ChatRequest>(body, members);
  if (!request.ok()) return Error::Wrap("pipeline: transform: parse body", request.error());
  if (!members.Object || !plainMemberNames(members.Names)) {
    return Error("pipeline: transform: member names are not plain");
  }
  return translateRead(**adapter, *request, backendModel, route, routing);
}

void resolveStreaming(RoutingDecision& decision, std::string_view body, std::string_view backendModel,
                      const providers::RouteMeta& route, const providers::AdapterSource& adapters) {
  Result<RoutingFields> fields = json::Decode<RoutingFields>(body);
  if (fields.ok()) completeDecision(decision, *fields, backendModel, route, adapters);
}

void completeDecision(RoutingDecision& decision, const RoutingFields& fields, std::string_view backendModel,
                      const providers::RouteMeta& route, const providers::AdapterSource& adapters) {
  decision.Model = namesModel(backendModel) ? std::string(backendModel) : fields.Model;
  decision.Streaming = fields.Stream;
  if (fields.Stream) {
    decision.StripForcedUsage = !fields.StreamOptions.has_value() || !fields.StreamOptions->IncludeUsage;
  }
  auto adapter = adapters.Get(decision.Provider);
  if (adapter.ok()) decision.UpstreamPath = (*adapter)->UpstreamPath(decision.Model, decision.Streaming, route);
}

bool hasErrorEnvelope(std::string_view body) {
  Result<ErrorProbe> probe = json::Decode<ErrorProbe>(body);
  return probe.ok() && !probe->Error.empty() && json::TrimSpace(probe->Error.text) != "null";
}

Result<std::string> TransformResponse(const telemetry::Context& ctx, std::string_view provider, std::string_view model,
                                      std::string_view body, const providers::AdapterSource& adapters) {
  (void)ctx;  // adapters translate without tracing of their own
  auto adapter = adapters.Get(provider);
  if (!adapter.ok()) return Error::Wrap("pipeline: transform response", adapter.error());
  Result<llm::ChatResponse> response = (*adapter)->TransformResponse(model, body);
  if (!response.ok()) return Error::Wrap("pipeline: transform response", response.error());
  Result<std::string> out = llm::WriteJSON(*response);
  if (!out.ok()) return Error::Wrap("pipeline: transform response: marshal", out.error());
  return out;
}

}  // namespace gw::pipeline
