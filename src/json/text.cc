/*
 * Text helpers for matching and cleaning names and values. TrimSpace strips leading and trailing
 * white space, using ASCII spaces plus a set of Unicode space characters; SpaceAt and SpaceBefore
 * recognise one such character at either end. EqualFold compares a key with a name, folding only
 * ASCII letter case plus two extra key spellings. ReplaceInvalidUTF8 replaces each byte that does
 * not start a valid sequence.
 */
#include "json/text.h"

#include "json/utf8.h"

namespace gw::json {
namespace {

// Length of the white-space character at the start of `s`, or 0.
size_t SpaceAt(std::string_view s) {
  // Callers pass a non-empty view: TrimSpace checks for empty before calling, and SpaceBefore
  // passes tails of at least one byte.
  const auto b0 = static_cast<unsigned char>(s[0]);
  switch (b0) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
      return 1;
    default:
      break;
  }
  if (s.size() >= 2 && b0 == 0xC2) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    if (b1 == 0x85 || b1 == 0xA0) return 2;  // U+0085, U+00A0
  }
  if (s.size() >= 3) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    const auto b2 = static_cast<unsigned char>(s[2]);
    if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
    if (b0 == 0xE2 && b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) {
      return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
    }
    if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
    if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  }
  return 0;
}

// Length of the white-space character that ends `s`, or 0.
size_t SpaceBefore(std::string_view s) {
  // A tail counts only when SpaceAt consumes all of it. For a trailing U+00A0, the one-byte tail
  // matches nothing and the two-byte tail returns 2.
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    const std::string_view tail = s.substr(s.size() - n);
    if (SpaceAt(tail) == n) return n;
  }
  return 0;
}

}  // namespace

// Returns a view into `s`; input made only of white space becomes empty.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const size_t n = SpaceAt(s);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    const size_t n = SpaceBefore(s);
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

// Bytes other than ASCII letters must match exactly. "FINISHREASON" matches "finishReason". The
// final check rejects a key with extra bytes, so "indexes" does not match "index".
bool EqualFold(std::string_view key, std::string_view name) {
  size_t k = 0;
  for (const char nc : name) {
    if (k >= key.size()) return false;
    char lower = nc;
    if (lower >= 'A' && lower <= 'Z') lower = static_cast<char>(lower - 'A' + 'a');
    char kc = key[k];
    if (kc >= 'A' && kc <= 'Z') kc = static_cast<char>(kc - 'A' + 'a');
    if (kc == lower) {
      ++k;
      continue;
    }
    const std::string_view rest = key.substr(k);
    // Only the key may use these spellings; the name's bytes are always compared one by one.
    if (lower == 'k' && rest.starts_with("\xE2\x84\xAA")) {  // Kelvin sign
      k += 3;
      continue;
    }
    if (lower == 's' && rest.starts_with("\xC5\xBF")) {  // long s
      k += 2;
      continue;
    }
    return false;
  }
  return k == key.size();
}

std::string ReplaceInvalidUTF8(std::string_view s) {
  std::string out;
  // Only a starting capacity; each invalid byte adds three bytes to the output.
  out.reserve(s.size() + 8);
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    // After a replacement, the very next byte is examined afresh, so two bad bytes in a row give
    // two replacements.
    const size_t n = ValidUTF8Sequence(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

}  // namespace gw::json
