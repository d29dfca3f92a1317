#include "providers/common.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "llm/stream.h"

namespace gw::providers {

const Error& ErrNoStreamEvent() {
  static const Error err("no event could be read from the upstream stream");
  return err;
}

const Error& ErrUnsupportedRequest() {
  static const Error err("request not supported by the provider");
  return err;
}

Error UnsupportedRequest(std::string reason) { return Error::Wrapping(std::move(reason), ErrUnsupportedRequest()); }

std::string UnsupportedRequestReason(const Error& err) {
  for (std::optional<Error> at = err; at.has_value(); at = at->Unwrap()) {
    const std::optional<Error> cause = at->Unwrap();
    if (cause.has_value() && *cause == ErrUnsupportedRequest()) return at->message();
  }
  return "";
}

bool StreamEventCount::EndIfNoneRead(DecodeResult& result) const {
  if (read_ > 0) return false;
  llm::AppendSSEData(result.Output, kNoStreamEventError);
  // Whatever failed on the way, the stream's outcome is that nothing of it
  // could be read.
  result.Err = ErrNoStreamEvent();
  return true;
}

llm::APIError UnreadableUpstreamError(int status) {
  return llm::APIError{
      .Message = fmt::format("upstream error (status {})", status), .Type = "upstream_error", .Code = ""};
}

}  // namespace gw::providers
