#include "providers/common.h"

#include <fmt/format.h>

namespace gw::providers {

int64_t EstimatePromptTokens(const llm::ChatRequest& request) {
  int64_t total = 0;
  for (const llm::Message& m : request.Messages) total += static_cast<int64_t>(m.Content.size() / 4);
  return total;
}

llm::APIError UnreadableUpstreamError(int status) {
  return llm::APIError{
      .Message = fmt::format("upstream error (status {})", status), .Type = "upstream_error", .Code = ""};
}

}  // namespace gw::providers
