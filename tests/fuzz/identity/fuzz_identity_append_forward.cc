// Fuzzes the header Envoy forwards under APPEND_FORWARD: whatever the client
// sent, a comma, then the entry Envoy appends for the client's verified
// certificate. Input: the client's text, then after a 0xFF byte the
// certificate subject, then after another 0xFF the namespace and service
// bytes of its SPIFFE ID (mapped to path-safe characters), then after a
// third 0xFF flag bits (bit 0: header fallback on, bit 1: the subject is
// left out, bit 2: keys in lower case). Property: the resolved identity is
// always the one in the appended entry, exactly as it resolves alone.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "identity/resolver.h"

namespace {

using gw::identity::Config;
using gw::identity::NewResolver;
using gw::identity::TenantContext;

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz_identity_append_forward: %s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

// Splits off the text before the next 0xFF byte.
std::string_view next(std::string_view& rest) {
  const size_t cut = rest.find('\xff');
  const std::string_view part = rest.substr(0, cut);
  rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  return part;
}

// A non-empty path segment from arbitrary bytes.
std::string segment(std::string_view bytes, std::string_view fallback) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789-._~";
  std::string out;
  for (const char c : bytes) out.push_back(kAlphabet[static_cast<unsigned char>(c) % kAlphabet.size()]);
  return out.empty() ? std::string(fallback) : out;
}

// A subject as Envoy quotes it: backslashes and quotes escaped.
std::string quoted(std::string_view subject) {
  std::string out = "\"";
  for (const char c : subject) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view prefix = next(rest);
  const std::string_view subject = next(rest);
  const std::string_view names = next(rest);
  const uint8_t flags = rest.empty() ? 0 : static_cast<uint8_t>(rest.front());
  const bool fallback = (flags & 1) != 0;
  const bool withSubject = (flags & 2) == 0;
  const bool lower = (flags & 4) != 0;

  const std::string ns = segment(names.substr(0, names.size() / 2), "team");
  const std::string svc = segment(names.substr(names.size() / 2), "web");
  const std::string uri = "spiffe://mesh.local/ns/" + ns + "/svc/" + svc;
  std::string entry = std::string(lower ? "by" : "By") + "=spiffe://mesh.local/ns/mesh/svc/gateway;" +
                      (lower ? "hash" : "Hash") + "=4b1c8e";
  if (withSubject) entry += std::string(";") + (lower ? "subject" : "Subject") + "=" + quoted(subject);
  entry += std::string(";") + (lower ? "uri" : "URI") + "=" + uri;

  const auto resolver = NewResolver(Config{.AllowHeaderFallback = fallback});
  const auto got = resolver.Resolve({{"x-forwarded-client-cert", std::string(prefix) + "," + entry}});
  if (!got.ok()) fail("appended entry not resolved", got.error().message());
  const TenantContext want{"default", ns, svc, uri, false};
  if (!(*got == want)) fail("resolved another identity", got->SPIFFEID + " " + got->Namespace + "/" + got->Service);
  const auto alone = resolver.Resolve({{"x-forwarded-client-cert", entry}});
  if (!alone.ok() || !(*alone == want)) fail("the entry alone resolves differently", entry);
  return 0;
}
