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
  out.reserve(out.size() + kSSEDataPrefix.size() + payload.size() + kSSEFrameSep.size());
  out += kSSEDataPrefix;
  out += payload;
  out += kSSEFrameSep;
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
  if (sep.Pos == std::string_view::npos) return {{}, data, false};
  return {data.substr(0, sep.Pos), data.substr(sep.Pos + sep.Len), true};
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
  SSEReader reader(frame.size() + 2);
  reader.Append(frame);
  reader.Append("\n\n");
  std::optional<SSEEvent> event = reader.Next();
  return event.has_value() ? std::string(event->Data) : std::string();
}

void AppendSSEDataLines(std::string& out, std::string_view payload) {
  while (true) {
    const size_t nl = payload.find('\n');
    out += kSSEDataPrefix;
    out += payload.substr(0, nl);
    out += '\n';
    if (nl == std::string_view::npos) break;
    payload.remove_prefix(nl + 1);
  }
  out += '\n';
}

namespace {
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Whether a line that is no field starts a JSON object (or null) sent
// without "data:"; lines that do not (a page of HTML, stray text) make no
// event.
bool startsBareJSON(std::string_view line) { return line.starts_with('{') || line.starts_with("null"); }
}  // namespace

std::optional<SSEEvent> SSEReader::Next() {
  if (handedOut_) resetEvent();
  if (!bomChecked_) {
    const std::string_view head = std::string_view(buf_).substr(pos_, kByteOrderMark.size());
    // A mark split between chunks is waited for; anything else decides.
    if (head.size() < kByteOrderMark.size() && kByteOrderMark.starts_with(head)) return std::nullopt;
    if (head == kByteOrderMark) pos_ += kByteOrderMark.size();
    bomChecked_ = true;
  }
  while (pos_ < buf_.size()) {
    if (skipLF_) {
      skipLF_ = false;
      if (buf_[pos_] == '\n') {
        ++pos_;
        continue;
      }
    }
    const size_t end = findLineEnd();
    if (end == std::string::npos) break;
    const std::string_view text(buf_.data() + pos_, end - pos_);
    pos_ = end + 1;
    if (buf_[end] == '\r') {
      if (pos_ == buf_.size()) {
        skipLF_ = true;
      } else if (buf_[pos_] == '\n') {
        ++pos_;
      }
    }
    if (line(text)) {
      handedOut_ = true;
      return SSEEvent{type_, data_, bare_};
    }
  }
  return std::nullopt;
}

size_t SSEReader::findLineEnd() {
  const char* from = buf_.data() + pos_ + scanned_;
  const size_t n = buf_.size() - pos_ - scanned_;
  const void* lf = std::memchr(from, '\n', n);
  const size_t limit = lf == nullptr ? n : static_cast<size_t>(static_cast<const char*>(lf) - from);
  const void* cr = std::memchr(from, '\r', limit);
  const char* hit = cr != nullptr ? static_cast<const char*>(cr) : static_cast<const char*>(lf);
  if (hit == nullptr) {
    scanned_ += n;
    return std::string::npos;
  }
  scanned_ = 0;
  return static_cast<size_t>(hit - buf_.data());
}

bool SSEReader::line(std::string_view text) {
  if (discarding_) {
    if (text.empty()) discarding_ = false;
    return false;
  }
  if (text.empty()) {
    // Both the data and the bare lines decide whether there is an event.
    if (hasData_) data_.pop_back();
    if (data_.empty() && (hasData_ || bare_.empty())) {
      resetEvent();
      return false;
    }
    return true;
  }
  // Servers that indent their lines are read as if they did not; a line of
  // white space alone carries nothing (it does not end the event).
  const size_t indent = text.find_first_not_of(" \t");
  if (indent == std::string_view::npos) return false;
  const std::string_view raw = text;
  text.remove_prefix(indent);
  if (text.front() == ':') return false;
  const size_t colon = text.find(':');
  const std::string_view field = text.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (field == "data") {
    data_ += value;
    data_ += '\n';
    hasData_ = true;
  } else if (field == "event") {
    type_ = value;
  } else if (field != "id" && field != "retry" && (!bare_.empty() || startsBareJSON(text))) {
    if (!bare_.empty()) bare_ += '\n';
    bare_ += raw;
  }
  return false;
}

void SSEReader::resetEvent() {
  data_.clear();
  type_.clear();
  bare_.clear();
  hasData_ = false;
  handedOut_ = false;
}

bool SSEReader::Settle() {
  if (handedOut_) resetEvent();
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  if (pending() <= maxPending_) return false;
  // Unread complete lines are the caller's to consume first.
  if (buf_.find_first_of("\r\n") != std::string::npos) return false;
  // The rest of the event, up to the blank line that ends it, is skipped.
  // A line still unfinished here belongs to it.
  buf_.clear();
  buf_.shrink_to_fit();
  scanned_ = 0;
  resetEvent();
  data_.shrink_to_fit();
  bare_.shrink_to_fit();
  discarding_ = true;
  return true;
}

void SSEReader::Clear() {
  buf_.clear();
  buf_.shrink_to_fit();
  pos_ = 0;
  scanned_ = 0;
  resetEvent();
  skipLF_ = false;
  discarding_ = false;
}

}  // namespace gw::llm
