#pragma once

namespace gw::bench {

// Heap allocations through operator new since the program started. The
// replacement operators live in their own file so that no allocation site
// is inlined against them.
long Allocations();

}  // namespace gw::bench
