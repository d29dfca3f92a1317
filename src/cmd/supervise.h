#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "cmd/context.h"
#include "errors/error.h"

namespace gw::cmd {

// A worker runs until its context is cancelled or it fails.
using Worker = std::function<Status(const std::shared_ptr<Context>&)>;

// supervise runs every worker on a thread of its own under a context
// derived from `ctx`. The first worker to return, for any reason, cancels
// the others. Returns the first error in time; later ones are dropped.
Status supervise(const std::shared_ptr<Context>& ctx, const std::vector<Worker>& workers);

}  // namespace gw::cmd
