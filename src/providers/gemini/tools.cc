/*
 * Translates function calling between the canonical chat format and Gemini's. geminiSchema
 * rewrites a JSON Schema object keyword by keyword, recursing through items, properties and
 * anyOf/oneOf members, and writeFunctionDeclarations places each result in the request's "tools"
 * member, turning schema errors into the client's refusal. writeToolConfig maps the client's tool
 * choice to a Gemini calling mode. On the way back, toolCallID builds the id a client sees from
 * Gemini's id or an FNV-1a hash of the call, with any thought signature appended; parseToolCallID
 * splits such an id again, and writeCanonicalCall writes one call under it.
 */
#include "providers/gemini/tools.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "errors/quote.h"
#include "json/reader.h"
#include "json/text.h"
#include "providers/common.h"

namespace gw::providers::gemini {

namespace {

// Schema keywords Gemini reads and that keep their meaning as they are.
constexpr std::array<std::string_view, 19> kKeptKeywords = {
    "title",   "description", "nullable",      "minItems",      "maxItems", "minLength", "maxLength",
    "pattern", "required",    "minProperties", "maxProperties", "minimum",  "maximum",   "propertyOrdering",
    "default", "example",     "items",         "properties",    "anyOf"};

// Keywords whose meaning Gemini cannot express: dropping them would let the
// model produce what the client's schema forbids in a way it does not
// expect, so the request is refused instead.
constexpr std::array<std::string_view, 6> kRefusedKeywords = {"$ref", "$defs", "definitions", "allOf", "not", "if"};

bool isKept(std::string_view key) {
  for (std::string_view k : kKeptKeywords) {
    if (k == key) return true;
  }
  return false;
}

bool isRefused(std::string_view key) {
  for (std::string_view k : kRefusedKeywords) {
    if (k == key) return true;
  }
  return false;
}

// Why a schema cannot go to Gemini; the caller makes it the client's
// refusal.
Error schemaError(std::string_view what) { return Error(std::string(what)); }

// True only for an object whose "type" is exactly the text "null"; any other members such a schema
// has are dropped with it.
bool isNullSchema(const json::Value& v) {
  const json::Object* o = v.if_object();
  if (o == nullptr) return false;
  auto it = o->find("type");
  return it != o->end() && it->second.if_string() != nullptr && *it->second.if_string() == "null";
}

// A nested schema. It is returned as an object, not a Value: g++ 12 at -O3
// takes a Result<Value> made from a fresh Value for possibly uninitialised.
Result<json::Object> schemaValue(const json::Value& v) {
  // A non-object nested schema, such as a bare true or false, is refused rather than dropped.
  const json::Object* o = v.if_object();
  if (o == nullptr) return schemaError("a schema must be an object");
  return geminiSchema(*o);
}

// Rewrites a list of member schemas (anyOf, oneOf); null members make the
// whole value nullable instead.
Result<json::Array> memberSchemas(const json::Value& list, bool& nullable) {
  // Example: [{"type":"string"},{"type":"null"}] yields [{"type":"string"}] with nullable set; a
  // list of only null members yields an empty array, which geminiSchema then leaves out.
  const json::Array* members = list.if_array();
  if (members == nullptr) return schemaError("anyOf must be an array");
  json::Array out;
  for (const json::Value& m : *members) {
    if (isNullSchema(m)) {
      nullable = true;
      continue;
    }
    Result<json::Object> s = schemaValue(m);
    if (!s.ok()) return s.error();
    out.emplace_back(std::move(*s));
  }
  return out;
}

// Sets "type" from a JSON Schema type: a text, or a list of texts of which
// at most one is not "null".
Status applyType(const json::Value& type, json::Object& out, bool& nullable) {
  // A lone "null" type writes no "type" at all and only marks the schema nullable.
  if (const std::string* t = type.if_string()) {
    if (*t == "null") {
      nullable = true;
      return {};
    }
    out["type"] = json::Value(*t);
    return {};
  }
  const json::Array* types = type.if_array();
  if (types == nullptr) return schemaError("type must be a text or a list of texts");
  // ["string","null"] gives "type":"string" plus nullable; ["string","integer"] is refused at the
  // second name; ["null"] or [] writes no "type".
  std::string chosen;
  for (const json::Value& t : *types) {
    const std::string* name = t.if_string();
    if (name == nullptr) return schemaError("type must be a text or a list of texts");
    if (*name == "null") {
      nullable = true;
      continue;
    }
    if (!chosen.empty()) return schemaError("a type list with more than one non-null type is not supported");
    chosen = *name;
  }
  if (!chosen.empty()) out["type"] = json::Value(chosen);
  return {};
}

Status applyEnum(const json::Value& values, json::Object& out) {
  const json::Array* list = values.if_array();
  if (list == nullptr) return schemaError("enum must be an array");
  // One non-text value refuses the whole schema; when all are texts, the array is copied
  // unchanged.
  for (const json::Value& v : *list) {
    if (v.if_string() == nullptr) return schemaError("enum values must be texts");
  }
  out["enum"] = values;
  return {};
}

// Takes the running hash as input, so successive calls chain over several pieces as if they were
// one byte sequence.
uint64_t fnv1a(uint64_t h, std::string_view bytes) {
  for (const char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001B3ULL;
  }
  return h;
}

}  // namespace

Result<json::Object> geminiSchema(const json::Object& schema) {
  json::Object out;
  bool nullable = false;
  // Keys writing the same output member overwrite each other, so with both "enum" and "const", or
  // both "anyOf" and "oneOf", the one visited later wins.
  for (const auto& [key, value] : schema) {
    // Checked before any other handling, so a refused keyword fails the schema even when other
    // keywords are valid.
    if (isRefused(key)) return schemaError("keyword " + Quote(key) + " is not supported");
    if (key == "type") {
      if (Status st = applyType(value, out, nullable); !st.ok()) return st.error();
    } else if (key == "enum") {
      if (Status st = applyEnum(value, out); !st.ok()) return st.error();
    } else if (key == "const") {
      if (value.if_string() == nullptr) return schemaError("a const value must be a text");
      // Example: "const":"red" becomes "enum":["red"].
      out["enum"] = json::Value(json::Array{value});
    } else if (key == "format") {
      // Gemini reads only these two formats; any other is only a hint.
      const std::string* f = value.if_string();
      // Any other format text, or a non-text format, is dropped.
      if (f != nullptr && (*f == "enum" || *f == "date-time")) out["format"] = value;
    } else if (key == "anyOf" || key == "oneOf") {
      Result<json::Array> members = memberSchemas(value, nullable);
      if (!members.ok()) return members.error();
      // An empty member list, such as one made only of null schemas, writes no "anyOf".
      if (!members->empty()) out["anyOf"] = json::Value(std::move(*members));
    } else if (key == "items") {
      Result<json::Object> items = schemaValue(value);
      if (!items.ok()) return items.error();
      out["items"] = json::Value(std::move(*items));
    } else if (key == "properties") {
      const json::Object* props = value.if_object();
      if (props == nullptr) return schemaError("properties must be an object");
      json::Object converted;
      // Each property schema is converted recursively; an error in any one of them fails the whole
      // schema.
      for (const auto& [name, sub] : *props) {
        Result<json::Object> s = schemaValue(sub);
        if (!s.ok()) return s.error();
        converted[name] = json::Value(std::move(*s));
      }
      out["properties"] = json::Value(std::move(converted));
    } else if (key == "nullable") {
      // Only a literal true counts; false or a non-boolean value is ignored.
      if (const bool* b = value.if_bool(); b != nullptr && *b) nullable = true;
    } else if (isKept(key)) {
      out[key] = value;
    }
    // Every other keyword (additionalProperties, $schema, multipleOf,
    // exclusiveMinimum, uniqueItems, ...) only narrows what is valid; the
    // client still checks the arguments it receives.
  }
  // Written once at the end, whichever of type, anyOf/oneOf or nullable set it.
  if (nullable) out["nullable"] = json::Value(true);
  return out;
}

std::string toolCallID(const WireFunctionCall& call, std::string_view signature, int64_t candidate, int64_t index) {
  std::string id;
  if (!call.ID.empty()) {
    // Gemini's own id is used verbatim, so no hash is computed.
    id = call.ID;
  } else {
    uint64_t h = 0xCBF29CE484222325ULL;
    h = fnv1a(h, call.Name);
    // A NUL byte separates the name from the arguments in the hashed bytes.
    h = fnv1a(h, std::string_view("\0", 1));
    // Arguments are trimmed first, so whitespace around them does not change the id.
    h = fnv1a(h, json::TrimSpace(call.Args.text));
    // The candidate and call index, each after a 0x1f byte, give identical calls at different
    // places different ids.
    h = fnv1a(h, fmt::format("\x1f{}\x1f{}", candidate, index));
    // The hash is written as 16 zero-padded lowercase hex digits after the prefix.
    id = fmt::format("{}{:016x}", kSyntheticCallPrefix, h);
  }
  if (!signature.empty()) {
    id += kSignatureSeparator;
    id += signature;
  }
  return id;
}

CallRef parseToolCallID(std::string_view id) {
  CallRef ref;
  std::string_view core = id;
  // Everything after the first separator is taken as the signature.
  if (const size_t at = id.find(kSignatureSeparator); at != std::string_view::npos) {
    core = id.substr(0, at);
    ref.Signature = std::string(id.substr(at + kSignatureSeparator.size()));
  }
  // A core without the synthetic prefix, including text that toolCallID never produced, is taken
  // to be Gemini's id.
  if (!core.starts_with(kSyntheticCallPrefix)) ref.GeminiID = std::string(core);
  return ref;
}

Result<std::string> callArguments(const WireFunctionCall& call) {
  const std::string_view args = json::TrimSpace(call.Args.text);
  // Absent, blank or null arguments become an empty object.
  if (args.empty() || args == "null") return std::string("{}");
  std::string out;
  json::Writer w(out);
  // The argument text is re-emitted through the writer; a writer failure is wrapped and returned.
  w.Raw(args);
  if (!w.status().ok()) return Error::Wrap("gemini: function call arguments", w.status().error());
  return out;
}

Status writeCanonicalCall(json::Writer& w, const WireFunctionCall& call, std::string_view signature, int64_t candidate,
                          int64_t index, bool withIndex) {
  Result<std::string> args = callArguments(call);
  if (!args.ok()) return args.error();
  // The index is written only when withIndex is set; the id is still computed from it either way.
  WriteToolCall(w, withIndex ? std::optional<int64_t>(index) : std::nullopt,
                toolCallID(call, signature, candidate, index), call.Name, *args);
  return {};
}

Status writeFunctionDeclarations(json::Writer& w, const std::vector<llm::Tool>& tools) {
  // The tools wrapper is opened at the first accepted tool, so an empty list writes nothing.
  bool any = false;
  for (const llm::Tool& t : tools) {
    // One non-function tool refuses the whole request.
    if (t.Type != "function") {
      return UnsupportedRequest("tool type " + Quote(t.Type) + " is not supported by this provider");
    }
    if (t.Function.Name.empty()) return UnsupportedRequest("a function tool needs a name");
    if (!any) {
      w.Key("tools");
      w.BeginArray();
      w.BeginObject();
      w.Key("functionDeclarations");
      w.BeginArray();
      any = true;
    }
    w.BeginObject();
    w.Key("name");
    w.String(t.Function.Name);
    if (!t.Function.Description.empty()) {
      w.Key("description");
      w.String(t.Function.Description);
    }
    // Empty parameters are left out instead of being converted.
    if (!t.Function.Parameters.empty()) {
      Result<json::Object> schema = geminiSchema(t.Function.Parameters);
      if (!schema.ok()) {
        return UnsupportedRequest("the parameters of tool " + Quote(t.Function.Name) +
                                  " are not supported by this provider: " + schema.error().message());
      }
      w.Key("parameters");
      w.Generic(*schema);
    }
    w.EndObject();
  }
  // The three containers are closed only if the first tool opened them.
  if (any) {
    w.EndArray();
    w.EndObject();
    w.EndArray();
  }
  return {};
}

namespace {

struct NamedFunction {
  std::string Name;
};

struct FunctionChoice {
  std::string Type;
  std::optional<NamedFunction> Function;
};

Status ReadInto(json::Reader& r, NamedFunction& v) {
  return json::StaticBinding<NamedFunction>([](auto& b) { b.Field("name", &NamedFunction::Name); }).Read(r, v);
}

Status ReadInto(json::Reader& r, FunctionChoice& v) {
  return json::StaticBinding<FunctionChoice>(
             [](auto& b) { b.Field("type", &FunctionChoice::Type).Field("function", &FunctionChoice::Function); })
      .Read(r, v);
}

// A non-empty `allowed` adds a one-name allowedFunctionNames list.
void writeMode(json::Writer& w, std::string_view mode, std::string_view allowed) {
  w.Key("toolConfig");
  w.BeginObject();
  w.Key("functionCallingConfig");
  w.BeginObject();
  w.Key("mode");
  w.String(mode);
  if (!allowed.empty()) {
    w.Key("allowedFunctionNames");
    w.BeginArray();
    w.String(allowed);
    w.EndArray();
  }
  w.EndObject();
  w.EndObject();
}

}  // namespace

Status writeToolConfig(json::Writer& w, const json::RawJSON& choice) {
  const std::string_view raw = json::TrimSpace(choice.text);
  // An absent or null tool choice leaves Gemini's default mode in place.
  if (raw.empty() || raw == "null") return {};
  // A leading quote means the text form; "required" maps to ANY.
  if (raw.front() == '"') {
    Result<std::string> mode = json::Decode<std::string>(raw);
    if (!mode.ok()) return UnsupportedRequest("tool_choice is not valid JSON");
    if (*mode == "none") {
      writeMode(w, "NONE", "");
    } else if (*mode == "auto") {
      writeMode(w, "AUTO", "");
    } else if (*mode == "required") {
      writeMode(w, "ANY", "");
    } else {
      return UnsupportedRequest("tool_choice " + Quote(*mode) + " is not supported by this provider");
    }
    return {};
  }
  // Example: {"type":"function","function":{"name":"lookup"}} writes mode ANY with
  // allowedFunctionNames ["lookup"]; a missing function or empty name is refused.
  Result<FunctionChoice> named = json::Decode<FunctionChoice>(raw);
  if (!named.ok() || named->Type != "function" || !named->Function.has_value() || named->Function->Name.empty()) {
    return UnsupportedRequest("tool_choice must name a function");
  }
  writeMode(w, "ANY", named->Function->Name);
  return {};
}

}  // namespace gw::providers::gemini
