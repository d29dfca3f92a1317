#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "errors/error.h"

namespace gw::json {

class Value;

// A JSON array of generic values.
using Array = std::vector<Value>;

// A JSON object of generic values. Members are kept in ascending byte order
// of their names, which is also the order in which they are written; a name
// read twice keeps its last value.
using Object = std::map<std::string, Value, std::less<>>;

// The JSON type of a value.
enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

// Name of a kind as error texts show it ("null", "bool", "number", ...).
std::string_view KindName(Kind kind);

// Value is a schema-less JSON value. Numbers are held as doubles, objects
// as ordered maps (see Object). A default-constructed Value is null.
class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(double d) : v_(d) {}
  Value(int i) : v_(static_cast<double>(i)) {}
  Value(int64_t i) : v_(static_cast<double>(i)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }

  // Typed access: a pointer to the held value, or null when the value is
  // of another kind.
  const bool* if_bool() const { return std::get_if<bool>(&v_); }
  const double* if_number() const { return std::get_if<double>(&v_); }
  const std::string* if_string() const { return std::get_if<std::string>(&v_); }
  const Array* if_array() const { return std::get_if<Array>(&v_); }
  const Object* if_object() const { return std::get_if<Object>(&v_); }
  bool* if_bool() { return std::get_if<bool>(&v_); }
  double* if_number() { return std::get_if<double>(&v_); }
  std::string* if_string() { return std::get_if<std::string>(&v_); }
  Array* if_array() { return std::get_if<Array>(&v_); }
  Object* if_object() { return std::get_if<Object>(&v_); }

  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  // The alternatives are in the order of Kind.
  std::variant<std::monostate, bool, double, std::string, Array, Object> v_;
};

// Parses one JSON text into a generic value. Objects keep the last value of
// a repeated name; every number becomes a double (a number outside the
// double range fails).
Result<Value> Parse(std::string_view text);

// Appends `value` as compact JSON (object members in ascending name order,
// numbers in their shortest round-trip form). Fails, leaving `out` as it
// was, when the value holds a NaN or an infinity.
Status AppendValue(std::string& out, const Value& value);

// The compact JSON text of `value`; fails like AppendValue.
Result<std::string> WriteValue(const Value& value);

}  // namespace gw::json
