#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/rewrite.h"
#include "json/value.h"

// The texts of a document, noted by the read that binds it.
//
// A body that is both read into a record and rewritten text by text would
// otherwise be parsed twice: once by the reader, once by the rewriter's
// walk. A read can note, as it goes, every string value and member name it
// meets with the place of its literal; the rewrite then works from those
// notes without reading the document again. The notes hold exactly what
// the walk would visit under the same filter, or say that they do not.

namespace gw::json {

// TextFilter decides which parts of a document a read notes.
class TextFilter {
 public:
  virtual ~TextFilter() = default;

  // Called before every value, the root included, with its place and JSON
  // type, as RewriteVisitor::Enter is. False leaves the value and
  // everything inside it unnoted, as Entry::Keep leaves it unvisited.
  virtual bool Notes(const Path& path, Kind kind) const = 0;
};

// One string value or member name a read met.
struct NotedText {
  size_t Begin = 0;      // the literal's opening quote, as an offset in the document
  size_t End = 0;        // just past its closing quote
  bool Name = false;     // a member name rather than a string value
  bool Escaped = false;  // the literal holds escapes and the text is Decoded
  std::string Decoded;   // the decoded text when Escaped, else empty
};

// What a read noted of a document's texts, in document order.
struct TextNotes {
  std::vector<NotedText> Texts;
  // True when Texts are exactly the string values and member names a
  // Rewrite of the document's own text would pass to a visitor whose Enter
  // answers as the filter did, and that walk would succeed with no text
  // written anew for being invalid (see Rewrite). False when the read
  // cannot vouch for that: it read a repaired copy of the input (invalid
  // UTF-8, escaped unpaired surrogates), a value lies as deep as the
  // rewriter refuses, or the read failed. Walk the text itself then.
  bool Complete = false;

  // The decoded text of `text`, a note of the document `doc`. A text without
  // escapes is read from `doc`, which must be the text that was read.
  static std::string_view TextOf(std::string_view doc, const NotedText& text);
};

// Answers a new text for a noted one (its note and decoded text), or absent
// to keep its literal as sent.
using NotedChange = std::function<std::optional<std::string>(const NotedText&, std::string_view)>;

// `doc` with every noted text that `change` answers for written anew (with
// the writer's escaping) in its literal's place, as Rewrite writes a text a
// visitor replaces; every other byte stays as sent. Absent when nothing
// changed. `notes` must be complete notes of `doc`.
std::optional<std::string> RewriteNoted(std::string_view doc, const TextNotes& notes, const NotedChange& change);

}  // namespace gw::json
