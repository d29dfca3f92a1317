/*
 * Rebuilds a document from the notes a read took of its texts, replacing changed literals without
 * reading the document again.
 */
#include "json/notes.h"

#include "json/escape.h"

namespace gw::json {

std::string_view TextNotes::TextOf(std::string_view doc, const NotedText& text) {
  if (text.Escaped) return text.Decoded;
  // Drops both quotes: Begin 4 and End 9 over "abc" give substr(5, 3).
  return doc.substr(text.Begin + 1, text.End - text.Begin - 2);
}

std::optional<std::string> RewriteNoted(std::string_view doc, const TextNotes& notes, const NotedChange& change) {
  std::string out;
  size_t copied = 0;
  bool changed = false;
  for (const NotedText& text : notes.Texts) {
    std::optional<std::string> replaced = change(text, TextNotes::TextOf(doc, text));
    if (!replaced.has_value()) continue;
    // Copies the bytes since the last replaced literal, which needs Texts in document order.
    out.append(doc.substr(copied, text.Begin - copied));
    AppendString(out, *replaced);
    copied = text.End;
    changed = true;
  }
  if (!changed) return std::nullopt;
  out.append(doc.substr(copied));
  return out;
}

}  // namespace gw::json
