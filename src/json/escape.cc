#include "json/escape.h"

#include "json/utf8.h"

namespace gw::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Plain bytes need no escaping: printable ASCII other than the JSON and
// HTML specials.
constexpr bool IsPlain(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  // Room for the quotes and an unchanged text; escapes may still grow the string past this.
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  size_t start = 0;  // beginning of the pending run of bytes copied as they are
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (IsPlain(c)) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const size_t n = ValidUTF8Sequence(s, i);
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9; n == 3 also keeps s[i + 2] in range.
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
        out.append(s, start, i - start);
        out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        i += 3;
        start = i;
        continue;
      }
      if (n > 0) {
        i += n;
        continue;
      }
      out.append(s, start, i - start);
      out += "\xEF\xBF\xBD";
      // One replacement per byte: the next byte is checked afresh.
      ++i;
      start = i;
      continue;
    }
    out.append(s, start, i - start);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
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
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    ++i;
    start = i;
  }
  // Flushes the run left pending after the last escape.
  out.append(s, start, s.size() - start);
  out.push_back('"');
}

}  // namespace gw::json
