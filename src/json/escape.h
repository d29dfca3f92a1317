#pragma once

#include <string>
#include <string_view>

namespace gw::json {

// AppendString appends `s` to `out` as a JSON string literal, quotes
// included, escaped so the result is safe inside HTML: '<', '>' and '&' as
// \u003c, \u003e and \u0026, U+2028 and U+2029 as \u2028 and \u2029, the
// controls \b \f \n \r \t in short form and other controls as \u00XX.
// Invalid UTF-8 bytes are replaced by U+FFFD, one replacement per byte.
void AppendString(std::string& out, std::string_view s);

}  // namespace gw::json
