#pragma once

// The gRPC channel to an OTLP collector: plaintext when insecure, otherwise
// TLS that trusts the system's certificate store.

#include <grpcpp/channel.h>

#include <memory>
#include <string_view>

#include "errors/error.h"

namespace gw::telemetry {

// A channel to `endpoint` (host:port). The connection is made lazily, so an
// unreachable collector is not an error here. With TLS, the trust store is
// the file named by SSL_CERT_FILE, else the first of the usual system bundle
// locations; when none can be read the channel is refused.
Result<std::shared_ptr<grpc::Channel>> NewOTLPChannel(std::string_view endpoint, bool insecure);

}  // namespace gw::telemetry
