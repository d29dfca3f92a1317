/*
 * Builds the gRPC channel that OTLP data is pushed over. When insecure it uses plaintext
 * credentials; otherwise it uses TLS credentials whose only trusted roots are a PEM bundle read
 * from disk. SystemRoots chooses that bundle: it prefers the SSL_CERT_FILE variable and otherwise
 * probes a fixed list of system paths in order. A failure to find roots becomes an error before
 * any channel exists.
 */
#include "telemetry/export/otlp_channel.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "errors/quote.h"

namespace gw::telemetry {

namespace {

// Where Linux distributions keep the system's bundle of trusted roots.
constexpr const char* kSystemBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Alpine
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
    "/etc/ssl/ca-bundle.pem",                             // openSUSE
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // CentOS, RHEL 7
    "/etc/ssl/cert.pem",                                  // Alpine, others
};

bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buf;
  buf << in.rdbuf();
  out = buf.str();
  // An empty file counts as a failure, so the caller moves on to the next candidate.
  return !out.empty();
}

Result<std::string> SystemRoots() {
  std::string pem;
  // A set SSL_CERT_FILE is final: if it cannot be read, the system list is not tried. An empty
  // value counts as unset.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    if (ReadFile(file, pem)) return pem;
    return Error("read trust store " + Quote(file) + ": missing or empty");
  }
  for (const char* path : kSystemBundles)
    if (ReadFile(path, pem)) return pem;
  return Error("no system trust store found");
}

}  // namespace

Result<std::shared_ptr<grpc::Channel>> NewOTLPChannel(std::string_view endpoint, bool insecure) {
  if (endpoint.empty()) return Error("no endpoint");
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (insecure) {
    creds = grpc::InsecureChannelCredentials();
  } else {
    Result<std::string> roots = SystemRoots();
    if (!roots) return roots.error();
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = std::move(*roots);
    creds = grpc::SslCredentials(options);
  }
  return grpc::CreateChannel(std::string(endpoint), creds);
}

}  // namespace gw::telemetry
