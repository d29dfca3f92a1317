#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace gw::identity {

// Request headers the resolver reads (lower-case names).
inline constexpr std::string_view kClientCertHeader = "x-forwarded-client-cert";
inline constexpr std::string_view kPartitionHeader = "x-partition";
inline constexpr std::string_view kNamespaceHeader = "x-namespace";
inline constexpr std::string_view kServiceHeader = "x-service";

// Request headers by lower-case name, the same map type the request
// processor reads, so a stream's headers are handed over without a copy. A
// missing header and an empty value mean the same.
using Headers = std::map<std::string, std::string, std::less<>>;

// Config is fixed when the resolver is built.
struct Config {
  // Accept the caller's identity from x-partition, x-namespace and
  // x-service when the client-certificate header, or its SPIFFE URI, is
  // missing. Development only: anyone can send those headers.
  bool AllowHeaderFallback = false;
};

// TenantContext is the resolved caller of one exchange.
struct TenantContext {
  std::string Partition;  // "default" when the identity names none
  std::string Namespace;  // "default" when the identity names none
  std::string Service;    // never empty on success
  std::string SPIFFEID;   // the URI exactly as found; empty for a header identity
  bool FallbackUsed = false;

  friend bool operator==(const TenantContext&, const TenantContext&) = default;
};

// The caller presented no certificate identity and the header fallback is
// off. Recognise it with Is(err, ErrNoIdentity()); any other resolve error
// means a malformed identity.
const Error& ErrNoIdentity();

// Resolver turns the client-certificate header Envoy forwards into the
// caller's identity. It is immutable, so one resolver serves every stream
// without locking.
class Resolver {
 public:
  explicit Resolver(Config cfg) : cfg_(cfg) {}

  // The caller of the exchange whose request headers are `headers`: the
  // SPIFFE URI of the last (closest) entry of x-forwarded-client-cert,
  // read as key/value path segments (ap, ns, svc). Errors:
  //   - ErrNoIdentity() when there is no certificate identity and the
  //     fallback is off (with the fallback on, the header identity is
  //     returned instead);
  //   - "identity: parse SPIFFE URI %q: %w" for a URI that does not parse;
  //   - "identity: SPIFFE URI %q missing svc component".
  // A malformed URI is never replaced by the fallback identity.
  Result<TenantContext> Resolve(const Headers& headers) const;

  const Config& config() const { return cfg_; }

 private:
  Config cfg_;
};

Resolver NewResolver(Config cfg);

// The pieces of Resolve, exposed for tests and fuzzing.
namespace internal {

// The last element of an XFCC value: elements are separated by commas
// outside double quotes and trimmed of white space; when the final element
// is empty (a trailing comma) the one before it is returned.
std::string_view lastXFCCEntry(std::string_view value);

// The SPIFFE URI of one XFCC element: the first ";"-separated piece (";"
// outside double quotes) of the form URI=spiffe://..., surrounding double
// quotes removed. Empty when there is none.
std::string_view spiffeURIOf(std::string_view entry);

// Reads a SPIFFE URI into a certificate identity.
Result<TenantContext> parseSPIFFEURI(std::string_view uri);

}  // namespace internal

}  // namespace gw::identity
