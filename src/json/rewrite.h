#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/error.h"
#include "json/value.h"

// Rewriting a JSON document in place.
//
// The rewriter walks a document's own text and lets a visitor replace
// texts (string values, member names, numbers) or whole values. Every byte
// the visitor does not replace stays as sent: member order, duplicates,
// white space, number spellings, escapes and unknown members alike. A
// document nobody changed comes back as "unchanged", not as a copy.

namespace gw::json {

// One step of the way from the root to a value: a member name (decoded) or
// an array position.
struct PathStep {
  std::string_view name;  // the member's name; empty for an array element
  size_t index = 0;       // the element's position; 0 for a member
  bool element = false;   // true for an array element

  bool Is(std::string_view member) const { return !element && name == member; }
};

// The steps from the root to the value being visited. Valid only during the
// visitor call that receives it.
using Path = std::vector<PathStep>;

// What to do with a value the walk is about to enter.
struct Entry {
  enum Action { kVisit, kKeep, kReplace };
  Action action = kVisit;
  std::string raw;  // for kReplace: the JSON text written instead (not checked)

  static Entry Visit() { return {}; }
  // Leaves the value and everything inside it as sent, unvisited.
  static Entry Keep() { return {kKeep, {}}; }
  static Entry Replace(std::string raw) { return {kReplace, std::move(raw)}; }
};

// RewriteVisitor decides, value by value, what the rewritten document holds.
class RewriteVisitor {
 public:
  virtual ~RewriteVisitor() = default;

  // Called before every value, the root included, with its JSON type.
  virtual Entry Enter(const Path& path, Kind kind) {
    (void)path;
    (void)kind;
    return Entry::Visit();
  }

  // A string value, decoded. A new text is written in its place (encoded
  // with the writer's escaping); absent keeps the literal as sent.
  virtual std::optional<std::string> String(const Path& path, std::string_view text) = 0;

  // The name of a member of the object at `path`, decoded; answered like
  // String.
  virtual std::optional<std::string> Name(const Path& path, std::string_view name) {
    (void)path;
    (void)name;
    return std::nullopt;
  }

  // A number, as spelled in the document. A new JSON text is written in its
  // place as given (not checked); absent keeps it.
  virtual std::optional<std::string> Number(const Path& path, std::string_view literal) {
    (void)path;
    (void)literal;
    return std::nullopt;
  }
};

// Walks `doc` (one JSON value, white space around it allowed) in document
// order and applies `visitor`. Returns the rewritten text, or absent when
// nothing changed. A string or name that holds invalid UTF-8 or an escaped
// unpaired surrogate is always written anew, with U+FFFD in their place, so
// whoever reads the result reads exactly the text the visitor saw. Fails,
// without calling the visitor further, on text that is not valid JSON or
// nests deeper than 512 levels.
Result<std::optional<std::string>> Rewrite(std::string_view doc, RewriteVisitor& visitor);

}  // namespace gw::json
