#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "json/raw.h"
#include "json/value.h"
#include "json/writer.h"
#include "llm/chat.h"
#include "providers/gemini/wire.h"

// Function calling between the canonical format and Gemini's: tool
// declarations and the calling mode on the way out, function calls on the
// way back, and the tool-call ids that tie a client's next turn to the call
// it answers.
//
// A tool-call id the client sees is "<core>" or "<core>~ts~<signature>".
// The core is the id Gemini gave the call, or, when it gave none, one the
// gateway made up: "gmcall_" and 16 hex digits of a hash of the call's
// name, arguments and place, so the same answer always yields the same
// ids. The signature is the thought signature Gemini attached to the call;
// the client sends the id back unchanged with its next turn, and the
// signature goes back to Gemini in the part it came with.

namespace gw::providers::gemini {

// The prefix of the ids the gateway makes up.
inline constexpr std::string_view kSyntheticCallPrefix = "gmcall_";
// What separates an id's core from the thought signature it carries.
inline constexpr std::string_view kSignatureSeparator = "~ts~";

// What a client's tool-call id says about the Gemini call it names.
struct CallRef {
  std::string GeminiID;   // the id Gemini issued; empty when the gateway made it up
  std::string Signature;  // the thought signature to send back; may be empty
};

// The client-facing id of a call: Gemini's id (or a made-up one from the
// name, arguments, candidate and call index), with the signature appended.
std::string toolCallID(const WireFunctionCall& call, std::string_view signature, int64_t candidate, int64_t index);

// Reads an id made by toolCallID (or any other text, which then names a
// call Gemini issued under that id).
CallRef parseToolCallID(std::string_view id);

// The call's arguments as a compact JSON text; "{}" when there are none.
Result<std::string> callArguments(const WireFunctionCall& call);

// Appends one canonical tool call ({"id","type":"function","function":
// {"name","arguments"}}), with "index" first when `index` is not negative
// (the form of a stream delta).
Status writeCanonicalCall(json::Writer& w, const WireFunctionCall& call, std::string_view signature, int64_t candidate,
                          int64_t index, bool withIndex);

// Writes "tools":[{"functionDeclarations":[...]}] for the request's
// function tools. Schemas are made acceptable to Gemini: keywords that only
// tighten validation are dropped, `const` becomes a one-value `enum`,
// `oneOf` becomes `anyOf`, null types become `nullable`; a schema that needs
// what Gemini cannot express (`$ref`, `allOf`, `not`, several non-null
// types, non-text `enum` or `const` values) fails the request.
Status writeFunctionDeclarations(json::Writer& w, const std::vector<llm::Tool>& tools);

// Writes "toolConfig" for a tool choice ("none", "auto", "required" or
// {"type":"function","function":{"name":...}}); nothing when the choice
// is absent or null. Any other choice fails the request.
Status writeToolConfig(json::Writer& w, const json::RawJSON& choice);

// The schema Gemini accepts for a JSON Schema object (see
// writeFunctionDeclarations); errors name the offending keyword.
Result<json::Object> geminiSchema(const json::Object& schema);

}  // namespace gw::providers::gemini
