#pragma once

#include <string>
#include <string_view>

namespace gw::json {

// Removes white space from both ends of `s`: the ASCII spaces and every
// other Unicode white-space character (U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view TrimSpace(std::string_view s);

// True when `key` equals `name` ignoring case. `name` is ASCII; besides the
// ASCII letters, the Kelvin sign (U+212A) in `key` matches k and the long s
// (U+017F) matches s, the two non-ASCII characters that fold to ASCII.
bool EqualFold(std::string_view key, std::string_view name);

// Copies `s` with every byte that is not part of valid UTF-8 replaced by
// U+FFFD.
std::string ReplaceInvalidUTF8(std::string_view s);

}  // namespace gw::json
