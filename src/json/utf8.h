#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace gw::json {

// Length of the valid UTF-8 sequence that starts at s[i] (a byte >= 0x80),
// or 0 when the bytes there are not valid UTF-8 (overlong forms, surrogates
// and values above U+10FFFF are invalid).
size_t ValidUTF8Sequence(std::string_view s, size_t i);

// The first `limit` bytes of `s`, backed off to the start of a UTF-8
// sequence the cut would split, so a cut never leaves half a character
// behind. Bytes that are not UTF-8 are kept as they are.
std::string_view CutUTF8(std::string_view s, size_t limit);

// The longest prefix of `s` of at most `limit` bytes that is valid UTF-8:
// it stops before the first byte that does not begin a valid sequence, and
// before a sequence the limit would split.
std::string_view ValidUTF8Prefix(std::string_view s, size_t limit);

// Appends the UTF-8 encoding of the code point `cp` (at most U+10FFFF; the
// caller decides what a surrogate or an invalid value becomes).
void AppendUTF8(std::string& out, char32_t cp);

// The largest cut at or before `pos` (at most s.size()) that leaves no
// UTF-8 sequence of `s` split in two: when the bytes just before `pos` are
// the first bytes of a sequence whose lead byte announces more, the cut
// moves back to that lead byte. So a text cut there never ends in half a
// character, and a sequence still incomplete at the very end of `s` is cut
// off whole. The lead byte alone decides; bytes that begin no sequence may
// be cut anywhere.
size_t UTF8CutBefore(std::string_view s, size_t pos);

}  // namespace gw::json
