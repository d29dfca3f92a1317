/*
 * Reads and writes W3C Trace Context headers. The traceparent header is parsed field by field into
 * a SpanContext marked remote, while tracestate is checked member by member and kept as text. The
 * reverse path formats a version-00 traceparent from a context. Extraction needs a valid
 * traceparent before it looks at tracestate, and an invalid tracestate becomes empty as a whole,
 * not partly kept.
 */
#include "telemetry/propagation.h"

#include <string_view>
#include <vector>

namespace gw::telemetry {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr size_t kTraceparentSize = 55;  // "00-" 32 "-" 16 "-" 2
// A tracestate with more members than this is dropped whole.
constexpr size_t kMaxTracestateMembers = 32;

// Upper-case digits count as invalid, so "0A" fails while "0a" decodes.
int LowerHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Decodes exactly 2*N lower-case hex characters.
template <size_t N>
bool DecodeHex(std::string_view text, std::array<uint8_t, N>& out) {
  if (text.size() != 2 * N) return false;
  for (size_t i = 0; i < N; ++i) {
    int hi = LowerHexValue(text[2 * i]);
    int lo = LowerHexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // Example: "a7" gives hi 10 and lo 7, so the byte is 0xa7.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsLowerAlpha(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsKeyChar(char c) { return IsLowerAlpha(c) || IsDigit(c) || c == '_' || c == '-' || c == '*' || c == '/'; }

// simple-key: lcalpha 0*255(keychar); multi-tenant key:
// (lcalpha / DIGIT) 0*240(keychar) "@" lcalpha 0*13(keychar).
bool ValidTracestateKey(std::string_view key) {
  // A key containing '@' is checked as tenant@system, each part with its own length and
  // first-character rule: "vendor" is a simple key, "t1@sys" a multi-tenant one.
  size_t at = key.find('@');
  if (at == std::string_view::npos) {
    if (key.empty() || key.size() > 256 || !IsLowerAlpha(key[0])) return false;
    for (char c : key.substr(1))
      if (!IsKeyChar(c)) return false;
    return true;
  }
  std::string_view tenant = key.substr(0, at), system = key.substr(at + 1);
  if (tenant.empty() || tenant.size() > 241 || !(IsLowerAlpha(tenant[0]) || IsDigit(tenant[0]))) return false;
  if (system.empty() || system.size() > 14 || !IsLowerAlpha(system[0])) return false;
  for (char c : tenant.substr(1))
    if (!IsKeyChar(c)) return false;
  for (char c : system.substr(1))
    if (!IsKeyChar(c)) return false;
  return true;
}

// 0*255(chr) nblk-chr, where chr is printable ASCII other than "," and "="
// and nblk-chr is chr other than space.
bool ValidTracestateValue(std::string_view value) {
  // A trailing space is rejected, while leading and inner spaces pass the per-character check.
  if (value.empty() || value.size() > 256 || value.back() == ' ') return false;
  for (char c : value)
    if (c < 0x20 || c > 0x7e || c == ',' || c == '=') return false;
  return true;
}

}  // namespace

SpanContext ParseTraceparent(std::string_view value) {
  value = TrimOWS(value);
  if (value.size() < kTraceparentSize) return {};
  std::array<uint8_t, 1> version{};
  // Version ff is rejected, and so is a version that is upper-case or not hex.
  if (!DecodeHex(value.substr(0, 2), version) || version[0] == 0xff) return {};
  // Version 00 has exactly four fields; a later version may append more
  // after a dash, which this parser does not understand and ignores.
  if (version[0] == 0 ? value.size() != kTraceparentSize
                      : value.size() > kTraceparentSize && value[kTraceparentSize] != '-') {
    return {};
  }
  // The separators sit after 2 version characters, 32 trace-id characters and 16 span-id
  // characters, leaving 2 for the flags.
  if (value[2] != '-' || value[35] != '-' || value[52] != '-') return {};
  SpanContext sc;
  std::array<uint8_t, 1> flags{};
  if (!DecodeHex(value.substr(3, 32), sc.TraceID) || !DecodeHex(value.substr(36, 16), sc.SpanID) ||
      !DecodeHex(value.substr(53, 2), flags)) {
    return {};
  }
  if (!sc.IsValid()) return {};
  // Only the lowest flag bit, the sampled bit, is kept; every other flag bit is dropped.
  sc.Flags = flags[0] & 0x01;
  sc.Remote = true;
  return sc;
}

std::string ParseTracestate(std::string_view value) {
  std::string out;
  std::vector<std::string_view> keys;
  size_t start = 0;
  // The `<=` lets an empty input or a trailing comma produce one final empty member, which is
  // skipped; "a=1,,b=2" yields "a=1,b=2".
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    std::string_view member = TrimOWS(value.substr(start, comma - start));
    start = comma + 1;
    if (member.empty()) continue;
    size_t eq = member.find('=');
    // A member without '=', an invalid key or value, a duplicate key or too many members empties
    // the whole result instead of keeping the valid part.
    if (eq == std::string_view::npos) return "";
    std::string_view key = member.substr(0, eq);
    if (!ValidTracestateKey(key) || !ValidTracestateValue(member.substr(eq + 1))) return "";
    for (std::string_view seen : keys)
      if (seen == key) return "";
    keys.push_back(key);
    if (keys.size() > kMaxTracestateMembers) return "";
    // Members are rejoined with single commas, in their original order, without the whitespace
    // trimmed from around them.
    if (!out.empty()) out.push_back(',');
    out.append(member);
  }
  return out;
}

std::string FormatTraceparent(const SpanContext& sc) {
  std::string out;
  out.reserve(kTraceparentSize);
  out.append("00-").append(sc.TraceIDHex()).push_back('-');
  out.append(sc.SpanIDHex()).push_back('-');
  // Only the sampled bit is written, so the flags field is always "00" or "01".
  uint8_t flags = sc.Flags & 0x01;
  out.push_back(kHex[flags >> 4]);
  out.push_back(kHex[flags & 0x0f]);
  return out;
}

SpanContext ExtractTraceContext(const std::map<std::string, std::string>& headers) {
  // The lookup is an exact match on the map key, so header names must already be lower-case.
  auto parent = headers.find("traceparent");
  if (parent == headers.end()) return {};
  SpanContext sc = ParseTraceparent(parent->second);
  if (!sc.IsValid()) return {};
  // A broken tracestate never costs the traceparent.
  if (auto state = headers.find("tracestate"); state != headers.end()) {
    sc.TraceState = ParseTracestate(state->second);
  }
  return sc;
}

void InjectTraceContext(const SpanContext& sc, std::map<std::string, std::string>& headers) {
  // An invalid context writes nothing; otherwise any existing traceparent entry is overwritten.
  if (!sc.IsValid()) return;
  headers["traceparent"] = FormatTraceparent(sc);
  if (!sc.TraceState.empty()) headers["tracestate"] = sc.TraceState;
}

}  // namespace gw::telemetry
