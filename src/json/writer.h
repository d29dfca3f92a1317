#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "json/list.h"
#include "json/raw.h"
#include "json/value.h"

// Writing JSON.
//
// Everything the gateway writes is compact (no insignificant white space),
// with strings escaped so the output is safe inside HTML ('<', '>', '&' as
// \u003c, \u003e, \u0026; U+2028 and U+2029 escaped; invalid UTF-8 replaced
// by U+FFFD). Records write their members in declaration order through a
// Writer; generic objects in ascending name order; doubles in the shortest
// form that reads back to the same value.

namespace gw::json {

// Writer appends one JSON text to a string. Calls describe the value in
// order: BeginObject, then Key + value for each member, EndObject; arrays
// alike. Commas are placed by the writer. The first failure (a non-finite
// number, invalid raw JSON) is kept in status(); the output is then not to
// be used.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The name of the next member; the next call writes its value.
  void Key(std::string_view name);

  void String(std::string_view s);
  void Bool(bool b);
  void Int(int64_t i);
  void Double(double d);
  void Null();
  // Writes raw JSON compacted, with the string escaping applied. Empty raw
  // text is written as null; text that is not one valid JSON value fails.
  void Raw(std::string_view raw);
  // Writes raw JSON exactly as Raw does, without checking it is valid: for
  // values a successful read just took from a document (RawJSON members of
  // a record read with Decode), which the parser has already checked.
  // Anything else goes through Raw.
  void ParsedRaw(std::string_view raw);
  void Generic(const Value& value);
  void Generic(const Object& object);

  const Status& status() const { return status_; }
  void Fail(Error err) {
    if (status_.ok()) status_ = std::move(err);
  }

 private:
  void separate() {
    if (need_comma_) out_.push_back(',');
  }

  std::string& out_;
  bool need_comma_ = false;
  Status status_;
};

// Write overloads for the field types the conventions cover; records add
// their own `void Write(Writer&, const T&)` in their namespace.
inline void Write(Writer& w, std::string_view s) { w.String(s); }
inline void Write(Writer& w, const std::string& s) { w.String(s); }
inline void Write(Writer& w, bool b) { w.Bool(b); }
inline void Write(Writer& w, int32_t i) { w.Int(i); }
inline void Write(Writer& w, int64_t i) { w.Int(i); }
inline void Write(Writer& w, double d) { w.Double(d); }
inline void Write(Writer& w, const RawJSON& raw) { w.Raw(raw.text); }
inline void Write(Writer& w, const Value& v) { w.Generic(v); }
inline void Write(Writer& w, const Object& o) { w.Generic(o); }

template <typename T>
void Write(Writer& w, const std::optional<T>& v) {
  if (v) {
    Write(w, *v);
  } else {
    w.Null();
  }
}

template <typename T>
void Write(Writer& w, const std::vector<T>& list) {
  w.BeginArray();
  for (const T& item : list) Write(w, item);
  w.EndArray();
}

template <typename T>
void Write(Writer& w, const List<T>& list) {
  if (!list.present()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const T& item : list) Write(w, item);
  w.EndArray();
}

// Appends the JSON text of `value` (through its Write overload) to `out`.
// On failure `out` is left as it was.
template <typename T>
Status Append(std::string& out, const T& value) {
  const size_t mark = out.size();
  Writer w(out);
  Write(w, value);
  if (!w.status().ok()) {
    out.resize(mark);
    return w.status();
  }
  return {};
}

// The JSON text of `value`.
template <typename T>
Result<std::string> Encode(const T& value) {
  std::string out;
  Status st = Append(out, value);
  if (!st.ok()) return st.error();
  return out;
}

// Appends raw JSON text compacted, with the writer's string escaping.
// Fails, leaving `out` as it was, when `raw` is not one valid JSON value.
Status AppendCompact(std::string& out, std::string_view raw);

// Appends raw JSON text compacted, with the writer's string escaping, as
// AppendCompact does, without checking that it is valid JSON: only for text
// the reader produced from a document it parsed.
void AppendCompactParsed(std::string& out, std::string_view raw);

// Writes a RawObject (see reader.h) in ascending name order.
void Write(Writer& w, const std::map<std::string, RawJSON, std::less<>>& members);

// Writes a RawObject that a successful read produced, as Write does, with
// its values written through ParsedRaw.
void WriteParsed(Writer& w, const std::map<std::string, RawJSON, std::less<>>& members);

}  // namespace gw::json
