/*
 * Gives Kind its display names and links the generic Value to the streaming reader and writer.
 * Parse reads one document through ReadValue, and both writing functions go through the Append and
 * Encode templates using Value's Write overload.
 */
#include "json/value.h"

#include "json/reader.h"
#include "json/writer.h"

namespace gw::json {

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  // Reached only for a value outside the enum.
  return "unknown";
}

Result<Value> Parse(std::string_view text) {
  Value out;
  Status st = ParseDocument(text, [&out](Reader& r) -> Status {
    out = Value();
    return r.ReadValue(out);
  });
  if (!st.ok()) return st.error();
  return out;
}

Status AppendValue(std::string& out, const Value& value) { return Append(out, value); }

Result<std::string> WriteValue(const Value& value) { return Encode(value); }

}  // namespace gw::json
