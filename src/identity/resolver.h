#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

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
  // The partition of callers whose SPIFFE ID has the service-account form
  // (ns/<namespace>/sa/<service account>), which names none of its own.
  // Empty means "default".
  std::string ServiceAccountPartition = "default";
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
  explicit Resolver(Config cfg) : cfg_(std::move(cfg)) {}

  // The caller of the exchange whose request headers are `headers`: the
  // SPIFFE URI of the last (closest) entry of x-forwarded-client-cert,
  // read as key/value path segments (ap, ns, svc), or as the
  // service-account form ns/<namespace>/sa/<account> with the account as
  // the service and the configured partition. Errors:
  //   - ErrNoIdentity() when there is no certificate identity and the
  //     fallback is off (with the fallback on, the header identity is
  //     returned instead);
  //   - "identity: parse SPIFFE URI %q: %w" for a URI that does not parse;
  //   - "identity: SPIFFE URI %q missing svc component";
  //   - "identity: client cert entry names more than one SPIFFE URI".
  // A malformed URI is never replaced by the fallback identity.
  Result<TenantContext> Resolve(const Headers& headers) const;

  const Config& config() const { return cfg_; }

 private:
  Config cfg_;
};

Resolver NewResolver(Config cfg);

// The pieces of Resolve, exposed for tests and fuzzing.
namespace internal {

// The last element of an XFCC value, trimmed of white space; when it is
// empty (a trailing comma) the one before it. Elements are separated by
// commas outside double quotes; inside quotes a backslash escapes the next
// byte. The value is read from its end backwards and the scan stops at the
// first separating comma, so whatever precedes the last element (under
// APPEND_FORWARD: everything the client sent) cannot move where it starts.
// Empty when the element's quotes do not balance.
std::string_view lastXFCCEntry(std::string_view value);

// The SPIFFE URI of one XFCC element: the piece (pieces are separated by
// ";" outside double quotes) of the form URI=spiffe://..., the key in any
// letter case, surrounding double quotes removed. Empty when there is
// none; an error when the element names two SPIFFE URIs, since a
// certificate identity carries exactly one.
Result<std::string_view> spiffeURIOf(std::string_view entry);

// Reads a SPIFFE URI into a certificate identity; `saPartition` is the
// partition of the service-account form.
Result<TenantContext> parseSPIFFEURI(std::string_view uri, std::string_view saPartition = "default");

}  // namespace internal

}  // namespace gw::identity
