#include "errors/quote.h"

#include <cstdio>
#include <cstring>

namespace gw {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 if invalid.
size_t DecodeRune(std::string_view s, size_t i, char32_t& rune) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // Yields the six payload bits of the k-th continuation byte, or -1 past the end or on any byte
  // that is not a continuation byte.
  auto cont = [&](size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 < 0x80) {
    rune = b0;
    return 1;
  }
  // Lead bytes 0xC0 and 0xC1 are excluded because they could only encode overlong forms. For
  // example, C3 A9 gives (0x03<<6)|0x29 = 0xE9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    int c1 = cont(1);
    if (c1 < 0) return 0;
    rune = ((b0 & 0x1F) << 6) | c1;
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    int c1 = cont(1), c2 = cont(2);
    if (c1 < 0 || c2 < 0) return 0;
    rune = ((b0 & 0x0F) << 12) | (c1 << 6) | c2;
    // Rejects overlong three-byte forms and the surrogate range.
    if (rune < 0x800 || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 < 0 || c2 < 0 || c3 < 0) return 0;
    rune = ((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
    if (rune < 0x10000 || rune > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

bool IsPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0xA0) return false;  // C1 controls and no-break space
  switch (r) {
    case 0xAD:    // soft hyphen
    case 0x2028:  // line separator
    case 0x2029:  // paragraph separator
    case 0xFEFF:  // byte order mark
      return false;
    default:
      break;
  }
  if (r >= 0x200B && r <= 0x200F) return false;  // zero-width and direction marks
  if (r >= 0x202A && r <= 0x202E) return false;  // embedding controls
  if (r >= 0x2060 && r <= 0x206F) return false;  // invisible operators
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  // Catches U+FFFE, U+FFFF and the last two code points of every plane.
  if ((r & 0xFFFE) == 0xFFFE) return false;      // non-characters
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  return true;
}

void AppendHex(std::string& out, const char* prefix, unsigned value, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%0*x", prefix, digits, value);
  out += buf;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t n = DecodeRune(s, i, r);
    // Only the one bad byte is escaped and the next byte is decoded afresh, so a valid sequence
    // after it still shows as text.
    if (n == 0) {
      AppendHex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    // The quote and backslash are printable, so these cases must come before the printable test.
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (IsPrintable(r)) {
          out.append(s.substr(i, n));
        } else if (r < 0x80) {
          AppendHex(out, "\\x", static_cast<unsigned>(r), 2);
        } else if (r < 0x10000) {
          AppendHex(out, "\\u", static_cast<unsigned>(r), 4);
        } else {
          AppendHex(out, "\\U", static_cast<unsigned>(r), 8);
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // Only an ASCII capital is lowered, e.g. "Invalid argument" becomes "invalid argument".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace gw
