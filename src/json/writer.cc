/*
 * Streams JSON into a string the caller owns. Each value call first runs separate(), which writes
 * a comma only when need_comma_ shows a sibling value has just ended. Begin calls and Key clear
 * the flag, so the first element and a member's value get no comma, while End calls and scalar
 * values set it. A failure is recorded once through Fail, and a null is written in its place so
 * the brackets still balance. AppendCompactParsed compacts raw JSON text and escapes bytes inside
 * its strings.
 */
#include "json/writer.h"

#include "json/escape.h"
#include "json/number.h"
#include "json/reader.h"
#include "json/utf8.h"

namespace gw::json {

void Writer::BeginObject() {
  separate();
  out_.push_back('{');
  need_comma_ = false;
}

void Writer::EndObject() {
  // There is no separate() here because a closing bracket never follows a comma; setting the flag
  // gives the next sibling its comma.
  out_.push_back('}');
  need_comma_ = true;
}

void Writer::BeginArray() {
  separate();
  out_.push_back('[');
  need_comma_ = false;
}

void Writer::EndArray() {
  out_.push_back(']');
  need_comma_ = true;
}

void Writer::Key(std::string_view name) {
  separate();
  AppendString(out_, name);
  out_.push_back(':');
  // Cleared so the value written after the colon gets no comma.
  need_comma_ = false;
}

void Writer::String(std::string_view s) {
  separate();
  AppendString(out_, s);
  need_comma_ = true;
}

void Writer::Bool(bool b) {
  separate();
  out_ += b ? "true" : "false";
  need_comma_ = true;
}

void Writer::Int(int64_t i) {
  separate();
  AppendInt(out_, i);
  need_comma_ = true;
}

void Writer::Double(double d) {
  separate();
  // On a false return the error is kept and null takes the number's place, so later commas and
  // brackets stay balanced.
  if (!AppendDouble(out_, d)) {
    Fail(Error("json: unsupported number: not finite"));
    out_ += "null";
  }
  need_comma_ = true;
}

void Writer::Null() {
  separate();
  out_ += "null";
  need_comma_ = true;
}

void Writer::Raw(std::string_view raw) {
  separate();
  if (raw.empty()) {
    out_ += "null";
  } else {
    Status st = AppendCompact(out_, raw);
    if (!st.ok()) {
      Fail(st.error());
      out_ += "null";
    }
  }
  need_comma_ = true;
}

void Writer::ParsedRaw(std::string_view raw) {
  separate();
  if (raw.empty()) {
    out_ += "null";
  } else {
    // There is no Valid check here: the caller vouches that raw came from a document the reader
    // parsed.
    AppendCompactParsed(out_, raw);
  }
  need_comma_ = true;
}

void Writer::Generic(const Value& value) {
  switch (value.kind()) {
    case Kind::kNull:
      Null();
      return;
    case Kind::kBool:
      Bool(*value.if_bool());
      return;
    // Values hold every number as a double, so all numbers go through Double and fail there when
    // not finite.
    case Kind::kNumber:
      Double(*value.if_number());
      return;
    case Kind::kString:
      String(*value.if_string());
      return;
    case Kind::kArray:
      BeginArray();
      for (const Value& v : *value.if_array()) Generic(v);
      EndArray();
      return;
    case Kind::kObject:
      Generic(*value.if_object());
      return;
  }
}

void Writer::Generic(const Object& object) {
  BeginObject();
  for (const auto& [name, v] : object) {
    Key(name);
    Generic(v);
  }
  EndObject();
}

// Members come out in ascending byte order of name because the map is ordered. Raw validates each
// value.
void Write(Writer& w, const std::map<std::string, RawJSON, std::less<>>& members) {
  w.BeginObject();
  for (const auto& [name, raw] : members) {
    w.Key(name);
    w.Raw(raw.text);
  }
  w.EndObject();
}

void WriteParsed(Writer& w, const std::map<std::string, RawJSON, std::less<>>& members) {
  w.BeginObject();
  for (const auto& [name, raw] : members) {
    w.Key(name);
    w.ParsedRaw(raw.text);
  }
  w.EndObject();
}

Status AppendCompact(std::string& out, std::string_view raw) {
  // Validating before anything is appended is what leaves out unchanged on failure.
  if (!Valid(raw)) return Error("json: invalid raw json value");
  AppendCompactParsed(out, raw);
  return {};
}

void AppendCompactParsed(std::string& out, std::string_view raw) {
  out.reserve(out.size() + raw.size());
  bool in_string = false;
  size_t i = 0;
  while (i < raw.size()) {
    const auto c = static_cast<unsigned char>(raw[i]);
    if (!in_string) {
      // Outside strings, these four bytes are JSON's only white space, so dropping them changes no
      // value. Every other byte is copied.
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++i;
        continue;
      }
      if (c == '"') in_string = true;
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // Inside a string: escapes already present are kept as they are; the
    // characters that are unsafe in HTML and invalid bytes are rewritten.
    switch (c) {
      case '"':
        in_string = false;
        out.push_back('"');
        ++i;
        continue;
      case '\\':
        out.append(raw, i, 2);
        i += 2;
        continue;
      case '<':
        out += "\\u003c";
        ++i;
        continue;
      case '>':
        out += "\\u003e";
        ++i;
        continue;
      case '&':
        out += "\\u0026";
        ++i;
        continue;
      default:
        break;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const size_t n = ValidUTF8Sequence(raw, i);
    // An invalid byte becomes U+FFFD and the scan advances by one. A lone 0xFF therefore yields
    // three output bytes, and the next byte is tried afresh.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    // E2 80 A8 and E2 80 A9 encode U+2028 and U+2029, which end lines in JavaScript. Every other
    // valid sequence is copied whole.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(raw[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(raw[i + 2]) == 0xA8 || static_cast<unsigned char>(raw[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(raw[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(raw, i, n);
    }
    i += n;
  }
}

}  // namespace gw::json
