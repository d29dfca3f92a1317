/*
 * UTF-8 helpers for the JSON code: checking one multi-byte sequence, encoding a code point, and
 * finding cut points that never split a character. ValidUTF8Sequence is the one validity test, and
 * ValidUTF8Prefix walks it over a text. UTF8CutBefore and CutUTF8 look only at lead bytes and
 * never validate.
 */
#include "json/utf8.h"

#include <algorithm>
#include <cstdint>

namespace gw::json {

size_t ValidUTF8Sequence(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // cont(k) is false past the end of s, so a sequence cut short by the end of the text yields 0
  // instead of reading out of range.
  auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    // Past the generic continuation test, only the second byte narrows the range, and only for the
    // lead bytes E0, ED, F0 and F4.
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b0 == 0xE0 && b1 < 0xA0) return 0;   // overlong
    if (b0 == 0xED && b1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b0 == 0xF0 && b1 < 0x90) return 0;   // overlong
    if (b0 == 0xF4 && b1 >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  // C0, C1, F5..FF, stray continuation bytes and ASCII all end here with 0, which is why callers
  // handle ASCII before calling.
  return 0;
}

void AppendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // Example: U+20AC has the bits 0010, 000010 and 101100, giving the bytes E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

size_t UTF8CutBefore(std::string_view s, size_t pos) {
  pos = std::min(pos, s.size());
  const auto continuation = [&](size_t i) { return (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  // At most three continuation bytes follow a lead byte.
  size_t lead = pos;
  while (lead > 0 && pos - lead < 3 && continuation(lead - 1)) --lead;
  if (lead == 0) return pos;
  // Trace: for "a" E2 82 with pos 3, the loop stops at lead 2, and the byte at 1 is E2, which
  // announces width 3. Since 1 + 3 > 3, the cut moves to 1. With a final AC and pos 4, 1 + 3 is
  // not beyond 4, so the cut stays at 4.
  --lead;
  const auto b = static_cast<unsigned char>(s[lead]);
  const size_t width = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 1;
  return width > 1 && lead + width > pos ? lead : pos;
}

std::string_view CutUTF8(std::string_view s, size_t limit) {
  if (s.size() <= limit) return s;
  return s.substr(0, UTF8CutBefore(s, limit));
}

std::string_view ValidUTF8Prefix(std::string_view s, size_t limit) {
  size_t i = 0;
  while (i < s.size()) {
    size_t n = static_cast<uint8_t>(s[i]) < 0x80 ? 1 : ValidUTF8Sequence(s, i);
    // A sequence that would cross the limit ends the walk just as an invalid byte does.
    if (n == 0 || i + n > limit) break;
    i += n;
  }
  return s.substr(0, i);
}

}  // namespace gw::json
