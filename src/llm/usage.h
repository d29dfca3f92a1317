#pragma once

#include "llm/chat.h"
#include "metering/meter.h"

namespace gw::llm {

// The metering usage of a present canonical usage: the three counts, copied
// field by field.
metering::Usage UsageFromCanonical(const Usage& u);

}  // namespace gw::llm
