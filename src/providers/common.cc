#include "providers/common.h"

#include <fmt/format.h>

#include "llm/stream.h"

namespace gw::providers {

const Error& ErrNoStreamEvent() {
  static const Error err("no event could be read from the upstream stream");
  return err;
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
