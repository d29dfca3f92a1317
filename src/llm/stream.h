#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "llm/frame_buffer.h"

// Server-sent-event framing. Each event the gateway writes is "data: " +
// one JSON payload + "\n\n"; the stream ends with kSSEDone. Incoming streams
// are read by SSEReader, as any event-stream client reads them.

namespace gw::llm {

inline constexpr std::string_view kSSEDataPrefix = "data: ";
inline constexpr std::string_view kSSEFrameSep = "\n\n";
// The end-of-stream event, written once here; the names below are views of
// it.
inline constexpr std::string_view kSSEDone = "data: [DONE]\n\n";
// The end-of-stream event without its separator, as a reader cuts it.
inline constexpr std::string_view kSSEDoneFrame = kSSEDone.substr(0, kSSEDone.size() - kSSEFrameSep.size());
// The data that marks the end of the stream.
inline constexpr std::string_view kSSEDoneMarker = kSSEDoneFrame.substr(kSSEDataPrefix.size());
static_assert(kSSEDone.starts_with(kSSEDataPrefix) && kSSEDone.ends_with(kSSEFrameSep));
static_assert(kSSEDoneMarker.size() == 6 && kSSEDoneMarker.front() == '[' && kSSEDoneMarker.back() == ']');

// "data: " + payload + "\n\n". The payload is not inspected; it must not
// contain a blank line.
std::string EncodeSSEData(std::string_view payload);
// Appends the same bytes to `out`.
void AppendSSEData(std::string& out, std::string_view payload);

// Appends `payload` as one data event, one "data: " line per line of the
// payload, so a payload holding line breaks (or a blank line) still comes
// out as a single event whose data is the payload.
void AppendSSEDataLines(std::string& out, std::string_view payload);

// One event read from a stream. The views stay valid until the next call
// to the reader that returned it.
struct SSEEvent {
  // The value of the event's last "event:" line; empty when it named none
  // (a "message" event).
  std::string_view Type;
  // The values of its "data:" lines joined with "\n"; never empty when the
  // event has a data line.
  std::string_view Data;
  // Its lines that are no field of the format, from one that starts a JSON
  // object (or null) on, joined with "\n": some servers send a bare JSON
  // object as the whole event. An event without data is handed out only
  // for such lines.
  std::string_view Bare;

  // What a decoder reads: the data, or the bare lines of an event without
  // data.
  std::string_view payload() const { return Data.empty() ? Bare : Data; }
};

// SSEReader cuts an event stream into events the way any event-stream
// client does, so every reader in the gateway (provider decoders, the
// redacting decoder, the stream facts) sees the same events:
//   - lines end at CRLF, LF or a lone CR, also when a CRLF is split
//     between two chunks;
//   - a byte-order mark at the very start is skipped;
//   - a line "name:value" is a field (one space after the colon is
//     dropped; a line without a colon is a field with an empty value),
//     a line starting with ":" is a comment; spaces and tabs before a
//     field name are skipped, and a line of nothing else is ignored;
//   - "data" values of one event are joined with "\n"; "event" names the
//     event; "id", "retry", comments and unknown fields carry nothing here
//     (unknown lines only make a bare event, see SSEEvent);
//   - a blank line ends the event; an event with no data is not handed
//     out, and neither is an unfinished one when the stream ends.
//
// It holds at most `maxPending` bytes of one unfinished event (its unread
// bytes and the fields gathered so far); a larger event is dropped whole,
// and the stream resynchronises after the blank line that ends it. The
// bound never drops a complete event. Feeding bytes one at a time stays
// linear: no byte is searched twice for a line end.
class SSEReader {
 public:
  explicit SSEReader(size_t maxPending = kSSEBufferLimit) : maxPending_(maxPending) {}

  void Append(std::string_view chunk) { buf_.append(chunk); }

  // The next complete event, or nothing until more bytes arrive.
  std::optional<SSEEvent> Next();

  // Releases consumed bytes; then, when no complete line is left unread and
  // the unfinished event holds more than maxPending() bytes, drops it.
  // Returns true when it dropped something.
  bool Settle();

  // Forgets everything buffered, including an event being skipped.
  void Clear();

  // Bytes of the unfinished event held: unread input plus gathered fields.
  size_t pending() const { return buf_.size() - pos_ + data_.size() + bare_.size() + type_.size(); }

  size_t maxPending() const { return maxPending_; }

 private:
  // Consumes one line; true when it completed an event to hand out.
  bool line(std::string_view text);
  // The end of the next line in the unread bytes (npos when none yet).
  size_t findLineEnd();
  void resetEvent();

  std::string buf_;  // received bytes; those before pos_ are consumed
  size_t pos_ = 0;
  size_t scanned_ = 0;  // unread bytes known to hold no line end
  size_t maxPending_;
  std::string data_, type_, bare_;
  bool hasData_ = false;
  bool handedOut_ = false;  // the fields belong to the event last returned
  bool skipLF_ = false;     // the last line ended in CR: a LF next belongs to it
  bool bomChecked_ = false;
  bool discarding_ = false;  // skipping the rest of a dropped event
};

// The first complete event of `data` and what follows it.
struct SSESplit {
  std::string_view Frame;  // the event, without its separator
  std::string_view Rest;   // the bytes after the separator (all of data when !Ok)
  bool Ok = false;         // false when data holds no complete event
};

// Cuts the first event off `data`: it ends at whichever of "\r\n\r\n" and
// "\n\n" occurs first; the separator belongs to neither part. An empty
// frame is possible (data beginning with a separator).
SSESplit SplitSSEFrame(std::string_view data);

// True when the event is made only of comment lines (each begins with ":",
// as keep-alives do). Such an event means nothing to a reader. An empty
// event is not a comment.
bool sseCommentOnly(std::string_view frame);

// The data of one event, read as SSEReader reads it (empty when the event
// has none).
std::string sseFrameData(std::string_view frame);

}  // namespace gw::llm
