#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "json/writer.h"
#include "llm/chat.h"
#include "llm/stream.h"
#include "providers/provider.h"

// Pieces every provider adapter and decoder shares, so that they agree on
// them.

namespace gw::providers {

// Hands each complete event of `frames` to `process`,
// which appends its canonical output. At the first error it stops and
// returns the output so far together with that error; the complete events
// behind the failing one stay buffered for the next call. Only when more
// than the buffer's bound would stay behind does it go on past the failing
// event (still returning the first error), so a stream that fails on every
// call cannot grow the buffer without limit and no complete event is lost.
template <typename Process>
DecodeResult DrainFrames(llm::SSEReader& frames, Process&& process) {
  DecodeResult result;
  while (std::optional<llm::SSEEvent> frame = frames.Next()) {
    Status st = process(*frame, result.Output);
    if (st.ok()) continue;
    if (!result.Err.has_value()) result.Err = st.error();
    if (frames.pending() <= frames.maxPending()) break;
  }
  frames.Settle();
  return result;
}

// DrainFrames at the end of a stream, where nothing comes after a failing
// event to wait for: the events behind it are decoded too (each call
// consumes the one that failed), and the first error is kept.
template <typename Process>
DecodeResult DrainAllFrames(llm::SSEReader& frames, Process&& process) {
  DecodeResult result = DrainFrames(frames, process);
  while (!result.ok()) {
    DecodeResult more = DrainFrames(frames, process);
    result.Output += more.Output;
    if (more.ok()) break;
  }
  return result;
}

// The error a decoder's Flush returns when not one event of the stream
// could be read (an empty body, an HTML page, a JSON answer sent in place
// of a stream). Callers may test for it by identity: such a stream failed
// upstream even though its status said otherwise.
const Error& ErrNoStreamEvent();

// The canonical error event a decoder ends such a stream with, so the
// client is told the answer failed instead of receiving an empty success.
inline constexpr std::string_view kNoStreamEventError =
    R"({"error":{"message":"upstream stream carried no readable event","type":"upstream_error"}})";

// Counts the events of a stream a decoder could read, and ends a stream
// that had none with the canonical error event and ErrNoStreamEvent.
class StreamEventCount {
 public:
  void Read() { ++read_; }

  // At Flush, when no event was read: appends the error event to `result`
  // (an end-of-stream event may follow) and sets its error to
  // ErrNoStreamEvent. Returns true when it did.
  bool EndIfNoneRead(DecodeResult& result) const;

 private:
  int64_t read_ = 0;
};

// The Flush of a decoder that writes its own end marker (the provider
// sends none): the rest of the buffer is decoded, a stream with no readable
// event ends in the canonical error event, and "data: [DONE]" closes the
// stream exactly once (`doneSent` remembers it). A failure other than an
// unreadable stream keeps the buffer for a later Flush.
template <typename Process>
DecodeResult FlushWithEndMarker(llm::SSEReader& frames, const StreamEventCount& events, bool& doneSent,
                                Process&& process) {
  DecodeResult result = DrainAllFrames(frames, process);
  if (!result.ok() && !events.EndIfNoneRead(result)) return result;
  frames.Clear();
  // Read nothing and failed nothing: the stream still carried no answer.
  if (result.ok()) events.EndIfNoneRead(result);
  if (!doneSent) {
    doneSent = true;
    result.Output.append(llm::kSSEDone);
  }
  return result;
}

// The error an adapter's TransformRequest returns for a request its provider
// cannot serve as asked (several choices, log probabilities, a shape the
// wire format has no place for). The client gets a 400 and nothing is sent
// upstream. Callers test for it by identity.
const Error& ErrUnsupportedRequest();

// An ErrUnsupportedRequest whose message is `reason`, a text fit for the
// client ("n above 1 is not supported by this provider").
Error UnsupportedRequest(std::string reason);

// The reason of the UnsupportedRequest that `err` wraps, or "" when it
// wraps none.
std::string UnsupportedRequestReason(const Error& err);

// The canonical error for an upstream error body the adapter cannot read.
llm::APIError UnreadableUpstreamError(int status);

// The error a client gets in place of a provider's 401 or 403: "upstream
// authentication failed", type "upstream_auth_error", the status as code.
// What the provider said is not read: it concerns the gateway's
// credentials, not the client's. Absent for any other status.
std::optional<llm::APIError> MaskedAuthError(int status);

// Writes one canonical tool call, {"id","type":"function","function":
// {"name","arguments"}}, with "index" first when one is given (the form of
// a stream delta). `arguments` is the arguments' JSON text, written as a
// string.
void WriteToolCall(json::Writer& w, std::optional<int64_t> index, std::string_view id, std::string_view name,
                   std::string_view arguments);

// Percent-encodes `segment` as one URL path segment: letters, digits and
// - _ . ~ $ & + : = @ stay; every other byte becomes %XX (upper-case hex).
std::string EscapePathSegment(std::string_view segment);

}  // namespace gw::providers
