#include "json/number.h"

#include <charconv>
#include <cmath>

namespace gw::json {

bool AppendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) return false;
  char buf[64];
  const double a = std::fabs(d);
  const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  // Without a precision, to_chars writes the shortest text that reads back
  // to the same double, in the requested notation.
  const auto res = std::to_chars(buf, buf + sizeof buf, d,
                                 exponent ? std::chars_format::scientific : std::chars_format::fixed);
  char* end = res.ptr;
  if (exponent) {
    // to_chars writes at least two exponent digits ("1e-07"); the wire form
    // has none to spare ("1e-7").
    char* e = buf;
    while (e < end && *e != 'e') ++e;
    char* digits = e + 2;  // past 'e' and its sign
    char* first = digits;
    while (first + 1 < end && *first == '0') ++first;
    if (first != digits) {
      char* dst = digits;
      for (char* p = first; p < end; ++p) *dst++ = *p;
      end = dst;
    }
  }
  out.append(buf, end);
  return true;
}

void AppendInt(std::string& out, int64_t i) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, res.ptr);
}

}  // namespace gw::json
