#include "identity/resolver.h"

#include <uriparser/Uri.h>

#include <optional>
#include <string>

#include "errors/quote.h"
#include "json/text.h"

namespace gw::identity {

namespace {

const Error& errNoXFCC() {
  static const Error err("identity: x-forwarded-client-cert header absent");
  return err;
}

const Error& errNoSPIFFE() {
  static const Error err("identity: no SPIFFE URI in client cert header");
  return err;
}

constexpr std::string_view kURIKey = "URI=";
constexpr std::string_view kSPIFFEScheme = "spiffe://";
constexpr std::string_view kDefault = "default";
constexpr std::string_view kUnknownService = "unknown";

std::string defaultIfEmpty(std::string_view value, std::string_view fallback) {
  return std::string(value.empty() ? fallback : value);
}

// The value of header `name`, empty when missing.
std::string_view header(const Headers& headers, std::string_view name) {
  auto it = headers.find(name);
  return it == headers.end() ? std::string_view() : std::string_view(it->second);
}

// Calls `piece(element)` for every element of `value` separated by `sep`
// outside double quotes. A double quote toggles the quoted state; a
// backslash is an ordinary character.
template <typename F>
void splitOutsideQuotes(std::string_view value, char sep, F&& piece) {
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (c == sep && !quoted) {
      piece(value.substr(start, i - start));
      start = i + 1;
    }
  }
  piece(value.substr(start));
}

TenantContext identityFromHeaders(const Headers& headers) {
  TenantContext tc;
  tc.Partition = defaultIfEmpty(header(headers, kPartitionHeader), kDefault);
  tc.Namespace = defaultIfEmpty(header(headers, kNamespaceHeader), kDefault);
  tc.Service = defaultIfEmpty(header(headers, kServiceHeader), kUnknownService);
  tc.FallbackUsed = true;
  return tc;
}

// Frees a parsed URI on every path out.
struct ParsedURI {
  UriUriA uri{};
  ~ParsedURI() { uriFreeUriMembersA(&uri); }
};

std::string uriErrorText(int code, size_t offset) {
  if (code == URI_ERROR_SYNTAX) return "invalid URI syntax at offset " + std::to_string(offset);
  return "uriparser error " + std::to_string(code);
}

// The percent-decoded path of `uri` without its leading "/".
Result<std::string> decodedPath(std::string_view uri) {
  ParsedURI parsed;
  const char* errorPos = nullptr;
  const int rc = uriParseSingleUriExA(&parsed.uri, uri.data(), uri.data() + uri.size(), &errorPos);
  if (rc != URI_SUCCESS) {
    const size_t offset = errorPos != nullptr ? static_cast<size_t>(errorPos - uri.data()) : 0;
    return Error(uriErrorText(rc, offset));
  }
  // The path's text as written: from the first segment to the end of the
  // last, segments joined by the "/" between them.
  std::string path;
  for (const UriPathSegmentA* seg = parsed.uri.pathHead; seg != nullptr; seg = seg->next) {
    if (seg != parsed.uri.pathHead) path.push_back('/');
    if (seg->text.first != nullptr) path.append(seg->text.first, seg->text.afterLast);
  }
  // Decoding happens before splitting, so an escaped "/" separates
  // segments like a plain one.
  path.push_back('\0');
  const char* end = uriUnescapeInPlaceExA(path.data(), URI_FALSE, URI_BR_DONT_TOUCH);
  path.resize(static_cast<size_t>(end - path.data()));
  return path;
}

}  // namespace

const Error& ErrNoIdentity() {
  static const Error err("identity: no caller SPIFFE identity");
  return err;
}

namespace internal {

std::string_view lastXFCCEntry(std::string_view value) {
  std::string_view last;
  std::string_view previous;
  splitOutsideQuotes(value, ',', [&](std::string_view element) {
    previous = last;
    last = json::TrimSpace(element);
  });
  return last.empty() ? previous : last;
}

std::string_view spiffeURIOf(std::string_view entry) {
  // ";" inside a quoted value (a certificate Subject, say) is data: it must
  // never start a piece, or a subject could name the caller.
  std::string_view found;
  splitOutsideQuotes(entry, ';', [&](std::string_view piece) {
    if (!found.empty()) return;
    piece = json::TrimSpace(piece);
    if (!piece.starts_with(kURIKey)) return;
    piece.remove_prefix(kURIKey.size());
    while (!piece.empty() && piece.front() == '"') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == '"') piece.remove_suffix(1);
    if (piece.starts_with(kSPIFFEScheme)) found = piece;
  });
  return found;
}

Result<TenantContext> parseSPIFFEURI(std::string_view uri) {
  Result<std::string> path = decodedPath(uri);
  if (!path.ok()) {
    return Error::Wrapping("identity: parse SPIFFE URI " + Quote(uri) + ": " + path.error().message(), path.error());
  }
  // Segments pair up as key/value; an odd last segment is ignored and a
  // repeated key replaces the earlier value.
  std::string_view partition;
  std::string_view ns;
  std::string_view service;
  std::optional<std::string_view> key;
  std::string_view rest = *path;
  while (true) {
    const size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (!key) {
      key = segment;
    } else {
      if (*key == "ap") {
        partition = segment;
      } else if (*key == "ns") {
        ns = segment;
      } else if (*key == "svc") {
        service = segment;
      }
      key.reset();
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (service.empty()) return Error("identity: SPIFFE URI " + Quote(uri) + " missing svc component");
  TenantContext tc;
  tc.Partition = defaultIfEmpty(partition, kDefault);
  tc.Namespace = defaultIfEmpty(ns, kDefault);
  tc.Service = std::string(service);
  tc.SPIFFEID = std::string(uri);
  return tc;
}

}  // namespace internal

namespace {

Result<TenantContext> certificateIdentity(const Headers& headers) {
  const std::string_view xfcc = header(headers, kClientCertHeader);
  if (xfcc.empty()) return errNoXFCC();
  const std::string_view uri = internal::spiffeURIOf(internal::lastXFCCEntry(xfcc));
  if (uri.empty()) return errNoSPIFFE();
  return internal::parseSPIFFEURI(uri);
}

}  // namespace

Result<TenantContext> Resolver::Resolve(const Headers& headers) const {
  Result<TenantContext> cert = certificateIdentity(headers);
  if (cert.ok()) return cert;
  if (cert.error() != errNoXFCC() && cert.error() != errNoSPIFFE()) return cert;
  if (!cfg_.AllowHeaderFallback) return ErrNoIdentity();
  return identityFromHeaders(headers);
}

Resolver NewResolver(Config cfg) { return Resolver(cfg); }

}  // namespace gw::identity
