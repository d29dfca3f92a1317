#pragma once

#include <string>
#include <string_view>

namespace gw::json {

// RawJSON holds the exact text of one JSON value, unparsed. A read keeps
// the member's value text as received (a null member is held as the text
// null); an empty RawJSON means the member was absent. Written compacted,
// with the writer's escaping applied to its strings.
struct RawJSON {
  std::string text;

  RawJSON() = default;
  explicit RawJSON(std::string t) : text(std::move(t)) {}

  bool empty() const { return text.empty(); }
  friend bool operator==(const RawJSON&, const RawJSON&) = default;
};

}  // namespace gw::json
