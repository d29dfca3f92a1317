#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "json/notes.h"
#include "pipeline/pii.h"

// Scanning every text of a chat body, in place.
//
// A model reads far more of a body than its message contents: participant
// names, tool-call arguments, tool descriptions and their parameter schemas,
// refusals, reasoning text, error messages, members the gateway does not
// know. So the rule is the other way round: every string value and every
// member name of the body is a text and is scanned, except the few members
// whose values are the body's own vocabulary (model, roles, types, ids,
// function names, finish reasons: see the tables in textscan.cc), which a
// redaction could only break. Those are recognised by their exact name at
// their place; a member spelled otherwise is scanned like any text.
//
// A text that is itself a JSON document (tool-call arguments) is also
// walked as one: its strings are decoded, so an escaped spelling does not
// hide a value, and its numbers are scanned too (a card number is a number
// in arguments). The result stays a valid JSON string.
//
// Only the texts the engine changes are written anew; every other byte of
// the body, member order, numbers and nulls included, stays as sent.

namespace gw::pipeline {

// What scanning a body found.
struct TextScan {
  // The rewritten body; absent when it stands as received. For a request
  // with a blocking find it is absent too: the request is refused.
  std::optional<std::string> Out;
  std::vector<Detection> Detected;   // by name, ascending, one per name
  std::vector<std::string> Blocked;  // ascending, no repeats
};

// Scans every text a provider reads in a canonical request body. Fails when
// the body is not JSON.
Result<TextScan> scanRequestTexts(std::string_view body, const PIIEngine& engine);

// Which texts of a request body its read notes for the scan: all but the
// vocabulary, as scanRequestTexts walks them. Shared and immutable.
const json::TextFilter& requestTextFilter();

// scanRequestTexts from the texts a read of `body` noted under
// requestTextFilter, without reading the body again. `notes` must be
// complete; the result is then what scanRequestTexts(body, engine) gives.
TextScan scanNotedRequestTexts(std::string_view body, const json::TextNotes& notes, const PIIEngine& engine);

// Scans every text of a canonical answer: a whole response or an error
// envelope. A choice in which a blocking detector matched is withheld: its
// message becomes the withheld notice, its finish reason "content_filter",
// and every other member but its index null. A blocking find outside the
// choices replaces that one text with the notice. A choice whose text was
// redacted loses its log probabilities (null), which would spell the text
// out token by token. Fails when the body is not JSON.
Result<TextScan> scanAnswerTexts(std::string_view body, const PIIEngine& engine);

}  // namespace gw::pipeline
