#include "llm/stream.h"

#include <cstring>

#include "llm/stream_internal.h"

namespace gw::llm {

std::string EncodeSSEData(std::string_view payload) {
  std::string out;
  AppendSSEData(out, payload);
  return out;
}

void AppendSSEData(std::string& out, std::string_view payload) {
  out.reserve(out.size() + sseDataPrefix.size() + payload.size() + sseFrameSep.size());
  out += sseDataPrefix;
  out += payload;
  out += sseFrameSep;
}

SeparatorAt FindSeparator(std::string_view data, size_t from) {
  const char* base = data.data();
  size_t p = from;
  while (p < data.size()) {
    const void* hit = std::memchr(base + p, '\n', data.size() - p);
    if (hit == nullptr) break;
    p = static_cast<size_t>(static_cast<const char*>(hit) - base);
    // A "\r\n\r\n" whose first line feed is here starts one byte earlier
    // than a "\n\n" starting here, so it wins when both match.
    if (p >= 1 && base[p - 1] == '\r' && p + 2 < data.size() && base[p + 1] == '\r' && base[p + 2] == '\n') {
      return {p - 1, 4};
    }
    if (p + 1 < data.size() && base[p + 1] == '\n') return {p, 2};
    ++p;
  }
  return {std::string_view::npos, 0};
}

SSESplit SplitSSEFrame(std::string_view data) {
  const SeparatorAt sep = FindSeparator(data, 0);
  if (sep.pos == std::string_view::npos) return {{}, data, false};
  return {data.substr(0, sep.pos), data.substr(sep.pos + sep.len), true};
}

bool sseCommentOnly(std::string_view frame) {
  if (frame.empty()) return false;
  while (true) {
    const size_t nl = frame.find('\n');
    if (frame.front() != ':') return false;
    if (nl == std::string_view::npos) return true;
    frame.remove_prefix(nl + 1);
    if (frame.empty()) return true;
  }
}

std::string sseFrameData(std::string_view frame) {
  std::string out;
  bool any = false;  // a value has been joined (so the next one needs a line feed)
  while (true) {
    const size_t nl = frame.find('\n');
    std::string_view line = frame.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() >= 5 && line.starts_with("data:")) {
      std::string_view value = line.substr(5);
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      // While nothing has been joined, an empty value leaves no line feed
      // behind.
      if (any) {
        out.push_back('\n');
        out += value;
      } else if (!value.empty()) {
        out += value;
        any = true;
      }
    }
    if (nl == std::string_view::npos) break;
    frame.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace gw::llm
