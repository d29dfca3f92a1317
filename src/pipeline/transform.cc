#include "pipeline/transform.h"

#include <map>
#include <set>
#include <utility>

#include "json/reader.h"
#include "json/text.h"
#include "json/writer.h"
#include "llm/chat.h"
#include "pipeline/pipeline.h"

namespace gw::pipeline {
namespace {

constexpr std::string_view kAutoModel = "auto";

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

// A member of text type, or "" when it is missing or of another type.
std::string stringMember(const json::RawObject& object, std::string_view name) {
  const json::RawJSON* raw = member(object, name);
  if (raw == nullptr || !rawIsString(*raw)) return "";
  Result<std::string> text = json::Decode<std::string>(raw->text);
  return text.ok() ? std::move(*text) : "";
}

bool namesModel(std::string_view model) { return !model.empty() && model != kAutoModel; }

// The request members resolveStreaming looks at.
struct routingFields {
  std::string Model;
  bool Stream = false;
  std::optional<llm::StreamOptions> StreamOptions;
};

Status ReadInto(json::Reader& r, routingFields& v) {
  return json::StaticBinding<routingFields>([](auto& b) {
           b.Field("model", &routingFields::Model)
               .Field("stream", &routingFields::Stream)
               .Field("stream_options", &routingFields::StreamOptions);
         })
      .Read(r, v);
}

// The member an error envelope is recognised by.
struct errorProbe {
  json::RawJSON Error;
};

Status ReadInto(json::Reader& r, errorProbe& v) {
  return json::StaticBinding<errorProbe>([](auto& b) { b.Field("error", &errorProbe::Error); }).Read(r, v);
}

}  // namespace

Result<MessageScan> applyPIIToMessages(std::string_view body, const PIIEngine& engine) {
  Result<json::RawObject> object = json::Decode<json::RawObject>(body);
  if (!object.ok()) return object.error();

  using MessageList = std::vector<std::optional<json::RawObject>>;
  std::vector<std::pair<json::RawJSON*, MessageList>> lists;
  std::map<std::string, std::string, std::less<>> found;
  std::set<std::string, std::less<>> blocked;

  for (auto& [name, raw] : *object) {
    if (!json::MemberNameFolds(name, "messages")) continue;
    Result<MessageList> messages = json::Decode<MessageList>(raw.text);
    if (!messages.ok()) return messages.error();
    for (std::optional<json::RawObject>& message : *messages) {
      if (!message.has_value()) continue;
      for (auto& [key, content] : *message) {
        if (!json::MemberNameFolds(key, "content") || !rawIsString(content)) continue;
        Result<std::string> text = json::Decode<std::string>(content.text);
        if (!text.ok()) return text.error();
        PIIResult scanned = engine.Apply(*text);
        for (Detection& d : scanned.Detected) found[d.Name] = std::move(d.Action);
        blocked.insert(scanned.Blocked.begin(), scanned.Blocked.end());
        Result<std::string> encoded = json::Encode(scanned.Out);
        if (!encoded.ok()) return encoded.error();
        content.text = std::move(*encoded);
      }
    }
    lists.emplace_back(&raw, std::move(*messages));
  }

  MessageScan scan;
  if (found.empty()) return scan;
  for (auto& [name, action] : found) scan.Detected.push_back(Detection{name, std::move(action)});
  scan.Blocked.assign(blocked.begin(), blocked.end());

  for (auto& [raw, messages] : lists) {
    Result<std::string> list = json::Encode(messages);
    if (!list.ok()) return list.error();
    raw->text = std::move(*list);
  }
  Result<std::string> out = json::Encode(*object);
  if (!out.ok()) return out.error();
  scan.Out = std::move(*out);
  return scan;
}

Result<std::optional<std::string>> rewriteModelIfAuto(std::string_view body, std::string_view model) {
  Result<json::RawObject> object = json::Decode<json::RawObject>(body);
  if (!object.ok()) return object.error();
  if (namesModel(stringMember(*object, "model"))) return std::optional<std::string>();

  Result<std::string> name = json::Encode(model);
  if (!name.ok()) return name.error();
  (*object)["model"] = json::RawJSON(std::move(*name));
  Result<std::string> out = json::Encode(*object);
  if (!out.ok()) return out.error();
  return std::optional<std::string>(std::move(*out));
}

Result<std::optional<std::string>> forceOpenAIStreamUsage(std::string_view body) {
  Result<json::RawObject> object = json::Decode<json::RawObject>(body);
  if (!object.ok()) return object.error();
  const json::RawJSON* stream = member(*object, "stream");
  if (stream == nullptr || !rawIsTrue(*stream)) return std::optional<std::string>();

  json::RawObject options;
  if (const json::RawJSON* raw = member(*object, "stream_options"); raw != nullptr && rawKind(raw->text) == '{') {
    Result<json::RawObject> read = json::Decode<json::RawObject>(raw->text);
    if (!read.ok()) return read.error();
    options = std::move(*read);
  }
  if (const json::RawJSON* usage = member(options, "include_usage"); usage != nullptr && rawIsTrue(*usage)) {
    return std::optional<std::string>();
  }
  options["include_usage"] = json::RawJSON("true");
  Result<std::string> written = json::Encode(options);
  if (!written.ok()) return written.error();
  (*object)["stream_options"] = json::RawJSON(std::move(*written));
  Result<std::string> out = json::Encode(*object);
  if (!out.ok()) return out.error();
  return std::optional<std::string>(std::move(*out));
}

Result<std::string> Transform(const telemetry::Context& ctx, std::string_view provider, std::string_view body,
                              const providers::AdapterSource& adapters) {
  (void)ctx;  // adapters translate without tracing of their own
  auto adapter = adapters.Get(provider);
  if (!adapter.ok()) return Error::Wrap("pipeline: transform", adapter.error());
  Result<llm::ChatRequest> request = llm::ReadChatRequest(body);
  if (!request.ok()) return Error::Wrap("pipeline: transform: parse body", request.error());
  // The gateway settles usage from the provider's own report, so streams
  // always ask for one; the decoder hides it from clients that did not.
  if (request->Stream) request->StreamOptions = llm::StreamOptions{.IncludeUsage = true};
  Result<std::string> out = (*adapter)->TransformRequest(*request, providers::RouteMeta{});
  if (!out.ok()) return Error::Wrap("pipeline: transform", out.error());
  return out;
}

void resolveStreaming(RoutingDecision& decision, std::string_view body, std::string_view backendModel,
                      const providers::AdapterSource& adapters) {
  Result<routingFields> fields = json::Decode<routingFields>(body);
  if (!fields.ok()) return;
  decision.Model = namesModel(backendModel) ? std::string(backendModel) : std::move(fields->Model);
  decision.Streaming = fields->Stream;
  if (fields->Stream) {
    decision.StripForcedUsage = !fields->StreamOptions.has_value() || !fields->StreamOptions->IncludeUsage;
  }
  auto adapter = adapters.Get(decision.Provider);
  if (!adapter.ok()) return;
  decision.UpstreamPath = (*adapter)->UpstreamPath(decision.Model, decision.Streaming);
}

bool hasErrorEnvelope(std::string_view body) {
  Result<errorProbe> probe = json::Decode<errorProbe>(body);
  return probe.ok() && !probe->Error.empty() && json::TrimSpace(probe->Error.text) != "null";
}

Result<std::string> TransformResponse(const telemetry::Context& ctx, std::string_view provider,
                                      std::string_view model, std::string_view body,
                                      const providers::AdapterSource& adapters) {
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
