/*
 * Copies a canonical usage's three token counts into a metering usage.
 */
#include "llm/usage.h"

namespace gw::llm {

metering::Usage UsageFromCanonical(const Usage& u) {
  return metering::Usage{
      .PromptTokens = u.PromptTokens,
      .CompletionTokens = u.CompletionTokens,
      .TotalTokens = u.TotalTokens,
  };
}

}  // namespace gw::llm
