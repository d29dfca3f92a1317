#pragma once

#include <cstddef>
#include <string_view>

namespace gw::json {

// Length of the valid UTF-8 sequence that starts at s[i] (a byte >= 0x80),
// or 0 when the bytes there are not valid UTF-8 (overlong forms, surrogates
// and values above U+10FFFF are invalid).
size_t ValidUTF8Sequence(std::string_view s, size_t i);

}  // namespace gw::json
