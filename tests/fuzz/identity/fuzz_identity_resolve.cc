// Fuzzes caller identity resolution with arbitrary header values. Input:
// one flag byte (bit 0: header fallback on, bit 1: x-partition, x-namespace
// and x-service sent, bit 2: an empty certificate header sent), then the x-forwarded-client-cert value, then, after
// a 0xFF byte, the x-service value. Beyond not crashing: a resolved
// identity always names a service; a certificate identity is the URI piece
// of the header's last entry, copied exactly; the fallback answers only
// when it is on and the header carries no SPIFFE URI; a malformed URI is
// reported the same with the fallback on or off.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "identity/resolver.h"

namespace {

using gw::identity::Config;
using gw::identity::ErrNoIdentity;
using gw::identity::Headers;
using gw::identity::NewResolver;
using gw::identity::TenantContext;
namespace internal = gw::identity::internal;

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz_identity_resolve: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

bool within(std::string_view part, std::string_view whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool fallback = (data[0] & 1) != 0;
  const bool plainHeaders = (data[0] & 2) != 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string_view xfcc = rest;
  std::string_view service;
  if (const size_t cut = rest.find('\xff'); cut != std::string_view::npos) {
    xfcc = rest.substr(0, cut);
    service = rest.substr(cut + 1);
  }

  Headers headers;
  if (!xfcc.empty() || (data[0] & 4) != 0) headers["x-forwarded-client-cert"] = std::string(xfcc);
  if (plainHeaders) {
    headers["x-partition"] = "p";
    headers["x-namespace"] = "n";
    headers["x-service"] = std::string(service);
  }
  const auto sent = headers.find("x-forwarded-client-cert");
  const std::string value = sent == headers.end() ? std::string() : sent->second;

  const std::string_view entry = internal::lastXFCCEntry(value);
  if (!within(entry, value)) fail("last entry outside the value", entry);
  const auto uriOf = internal::spiffeURIOf(entry);
  const std::string_view uri = uriOf.ok() ? *uriOf : std::string_view();
  if (!within(uri, entry)) fail("uri outside the entry", uri);
  if (!uri.empty() && !uri.starts_with("spiffe://")) fail("uri without the scheme", uri);

  const auto got = NewResolver(Config{.AllowHeaderFallback = fallback}).Resolve(headers);
  if (got.ok()) {
    const TenantContext& tc = *got;
    if (tc.Service.empty() || tc.Partition.empty() || tc.Namespace.empty()) fail("empty identity part", tc.SPIFFEID);
    if (tc.FallbackUsed) {
      if (!fallback) fail("fallback identity with the fallback off");
      if (!uri.empty()) fail("fallback identity beside a SPIFFE URI", uri);
      if (!tc.SPIFFEID.empty()) fail("fallback identity with a SPIFFE id", tc.SPIFFEID);
      const std::string_view wantService = plainHeaders && !service.empty() ? service : "unknown";
      if (tc.Service != wantService) fail("fallback service", tc.Service);
    } else if (tc.SPIFFEID != uri) {
      fail("certificate identity is not the entry's URI", tc.SPIFFEID);
    }
    return 0;
  }

  const std::string& msg = got.error().message();
  if (!msg.starts_with("identity: ")) fail("error without the component prefix", msg);
  if (got.error().Is(ErrNoIdentity())) {
    if (fallback) fail("no identity with the fallback on");
    if (!uri.empty()) fail("no identity beside a SPIFFE URI", uri);
    return 0;
  }
  if (uri.empty() && uriOf.ok()) fail("malformed identity without a URI", msg);
  if (!msg.starts_with("identity: parse SPIFFE URI ") && !msg.ends_with(" missing svc component") &&
      msg != "identity: client cert entry names more than one SPIFFE URI") {
    fail("unexpected error", msg);
  }
  // The fallback never replaces a malformed identity.
  const auto other = NewResolver(Config{.AllowHeaderFallback = !fallback}).Resolve(headers);
  if (other.ok() || other.error().message() != msg) fail("fallback changed a malformed identity", msg);
  return 0;
}
