#pragma once

#include <string>
#include <vector>

namespace gw::cmd {

// run is the whole life of the process: options, logging, assembly, the
// ext_proc listener and server, the optional Envoy child, signal handling
// and shutdown. Returns the process exit status: 0 after a signal, 1 after a
// failure, 2 for bad options.
int run(const std::vector<std::string>& args);

}  // namespace gw::cmd
