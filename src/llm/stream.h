#pragma once

#include <string>
#include <string_view>

// Server-sent-event framing of canonical streams. Each event the gateway
// writes is "data: " + one JSON payload + "\n\n"; the stream ends with
// SSEDone. Incoming events may end in "\n\n" or "\r\n\r\n".

namespace gw::llm {

inline constexpr std::string_view sseDataPrefix = "data: ";
inline constexpr std::string_view sseFrameSep = "\n\n";
// The end-of-stream event, written once here; the names below are views of
// it.
inline constexpr std::string_view SSEDone = "data: [DONE]\n\n";
// The end-of-stream event without its separator, as a reader cuts it.
inline constexpr std::string_view sseDoneFrame = SSEDone.substr(0, SSEDone.size() - sseFrameSep.size());
// The data that marks the end of the stream.
inline constexpr std::string_view sseDoneMarker = sseDoneFrame.substr(sseDataPrefix.size());
static_assert(SSEDone.starts_with(sseDataPrefix) && SSEDone.ends_with(sseFrameSep));
static_assert(sseDoneMarker.size() == 6 && sseDoneMarker.front() == '[' && sseDoneMarker.back() == ']');

// "data: " + payload + "\n\n". The payload is not inspected; it must not
// contain a blank line.
std::string EncodeSSEData(std::string_view payload);
// Appends the same bytes to `out`.
void AppendSSEData(std::string& out, std::string_view payload);

// The first complete event of `data` and what follows it.
struct SSESplit {
  std::string_view frame;  // the event, without its separator
  std::string_view rest;   // the bytes after the separator (all of data when !ok)
  bool ok = false;         // false when data holds no complete event
};

// Cuts the first event off `data`: it ends at whichever of "\r\n\r\n" and
// "\n\n" occurs first; the separator belongs to neither part. An empty
// frame is possible (data beginning with a separator).
SSESplit SplitSSEFrame(std::string_view data);

// True when the event is made only of comment lines (each begins with ":",
// as keep-alives do). Such an event means nothing to a reader. An empty
// event is not a comment.
bool sseCommentOnly(std::string_view frame);

// The data of one event: the values of its "data:" lines (one optional
// space after the colon removed), joined with "\n". Other lines (event
// names, ids, comments) are ignored; matching is case-sensitive. A leading
// empty data line adds nothing. Empty when the event has no data line.
std::string sseFrameData(std::string_view frame);

}  // namespace gw::llm
