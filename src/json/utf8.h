#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace gw::json {

// Length of the valid UTF-8 sequence that starts at s[i] (a byte >= 0x80),
// or 0 when the bytes there are not valid UTF-8 (overlong forms, surrogates
// and values above U+10FFFF are invalid).
size_t ValidUTF8Sequence(std::string_view s, size_t i);

// Appends the UTF-8 encoding of the code point `cp` (at most U+10FFFF; the
// caller decides what a surrogate or an invalid value becomes).
void AppendUTF8(std::string& out, char32_t cp);

}  // namespace gw::json
