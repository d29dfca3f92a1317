#include "identity/resolver.h"

#include <uriparser/Uri.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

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

const Error& errSeveralSPIFFE() {
  static const Error err("identity: client cert entry names more than one SPIFFE URI");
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
// outside double quotes. A double quote toggles the quoted state; inside
// quotes a backslash escapes the byte after it, so an escaped quote does
// not end the quoted value.
template <typename F>
void splitOutsideQuotes(std::string_view value, char sep, F&& piece) {
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (quoted && c == '\\') {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == sep && !quoted) {
      piece(value.substr(start, i - start));
      start = i + 1;
    }
  }
  piece(value.substr(start));
}

// True when the quote at `value[i]` follows an odd run of backslashes.
bool escapedAt(std::string_view value, size_t i) {
  size_t run = 0;
  while (run < i && value[i - 1 - run] == '\\') ++run;
  return run % 2 == 1;
}

// Where the element that ends at `end` begins, reading backwards: just
// after the nearest comma outside quotes, or 0. Reading backwards, the
// first quote met closes a quoted value and the next unescaped one opens
// it. Absent when the scan reaches the start inside quotes.
std::optional<size_t> elementStart(std::string_view value, size_t end) {
  bool quoted = false;
  for (size_t i = end; i > 0; --i) {
    const char c = value[i - 1];
    if (c == '"' && !(quoted && escapedAt(value, i - 1))) {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      return i;
    }
  }
  if (quoted) return std::nullopt;
  return 0;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(text[i]) != lower(prefix[i])) return false;
  }
  return true;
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
  UriUriA Uri{};
  ~ParsedURI() { uriFreeUriMembersA(&Uri); }
};

std::string uriErrorText(int code, size_t offset) {
  if (code == URI_ERROR_SYNTAX) return "invalid URI syntax at offset " + std::to_string(offset);
  return "uriparser error " + std::to_string(code);
}

// The percent-decoded path of `uri` without its leading "/".
Result<std::string> decodedPath(std::string_view uri) {
  ParsedURI parsed;
  const char* errorPos = nullptr;
  const int rc = uriParseSingleUriExA(&parsed.Uri, uri.data(), uri.data() + uri.size(), &errorPos);
  if (rc != URI_SUCCESS) {
    const size_t offset = errorPos != nullptr ? static_cast<size_t>(errorPos - uri.data()) : 0;
    return Error(uriErrorText(rc, offset));
  }
  // The path's text as written: from the first segment to the end of the
  // last, segments joined by the "/" between them.
  std::string path;
  for (const UriPathSegmentA* seg = parsed.Uri.pathHead; seg != nullptr; seg = seg->next) {
    if (seg != parsed.Uri.pathHead) path.push_back('/');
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
  // Under APPEND_FORWARD the value is the client's text, a comma, then the
  // entry Envoy appended, which is well formed. Reading from the end finds
  // that comma whatever the client wrote: an unbalanced quote or a trailing
  // backslash in its text lies before the comma and is never read.
  const std::optional<size_t> start = elementStart(value, value.size());
  if (!start) return {};
  const std::string_view last = json::TrimSpace(value.substr(*start));
  if (!last.empty() || *start == 0) return last;
  const size_t end = *start - 1;  // the comma
  const std::optional<size_t> previous = elementStart(value, end);
  if (!previous) return {};
  return json::TrimSpace(value.substr(*previous, end - *previous));
}

Result<std::string_view> spiffeURIOf(std::string_view entry) {
  // ";" inside a quoted value (a certificate Subject, say) is data: it must
  // never start a piece, or a subject could name the caller.
  std::string_view found;
  bool several = false;
  splitOutsideQuotes(entry, ';', [&](std::string_view piece) {
    piece = json::TrimSpace(piece);
    if (!startsWithNoCase(piece, kURIKey)) return;
    piece.remove_prefix(kURIKey.size());
    while (!piece.empty() && piece.front() == '"') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == '"') piece.remove_suffix(1);
    if (!piece.starts_with(kSPIFFEScheme)) return;
    if (found.empty()) {
      found = piece;
    } else {
      several = true;
    }
  });
  // A certificate with two SPIFFE IDs names no one caller: taking either
  // would let its issuer choose which identity is admitted.
  if (several) return errSeveralSPIFFE();
  return found;
}

Result<TenantContext> parseSPIFFEURI(std::string_view uri, std::string_view saPartition) {
  Result<std::string> path = decodedPath(uri);
  if (!path.ok()) {
    return Error::Wrapping("identity: parse SPIFFE URI " + Quote(uri) + ": " + path.error().message(), path.error());
  }
  // Segments pair up as key/value; an odd last segment is ignored and a
  // repeated key replaces the earlier value.
  std::string_view partition;
  std::string_view ns;
  std::string_view service;
  std::vector<std::string_view> segments;
  std::string_view rest = *path;
  while (true) {
    const size_t slash = rest.find('/');
    segments.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  for (size_t i = 0; i + 1 < segments.size(); i += 2) {
    if (segments[i] == "ap") {
      partition = segments[i + 1];
    } else if (segments[i] == "ns") {
      ns = segments[i + 1];
    } else if (segments[i] == "svc") {
      service = segments[i + 1];
    }
  }
  TenantContext tc;
  if (!service.empty()) {
    tc.Partition = defaultIfEmpty(partition, kDefault);
    tc.Namespace = defaultIfEmpty(ns, kDefault);
    tc.Service = std::string(service);
  } else if (segments.size() == 4 && segments[0] == "ns" && !segments[1].empty() && segments[2] == "sa" &&
             !segments[3].empty()) {
    // The form meshes give every workload: exactly ns/<namespace>/sa/<account>.
    // It names no partition, so the operator's setting supplies one.
    tc.Partition = defaultIfEmpty(saPartition, kDefault);
    tc.Namespace = std::string(segments[1]);
    tc.Service = std::string(segments[3]);
  } else {
    return Error("identity: SPIFFE URI " + Quote(uri) + " missing svc component");
  }
  tc.SPIFFEID = std::string(uri);
  return tc;
}

}  // namespace internal

namespace {

Result<TenantContext> certificateIdentity(const Headers& headers, std::string_view saPartition) {
  const std::string_view xfcc = header(headers, kClientCertHeader);
  if (xfcc.empty()) return errNoXFCC();
  const Result<std::string_view> uri = internal::spiffeURIOf(internal::lastXFCCEntry(xfcc));
  if (!uri.ok()) return uri.error();
  if (uri->empty()) return errNoSPIFFE();
  return internal::parseSPIFFEURI(*uri, saPartition);
}

}  // namespace

Result<TenantContext> Resolver::Resolve(const Headers& headers) const {
  Result<TenantContext> cert = certificateIdentity(headers, cfg_.ServiceAccountPartition);
  if (cert.ok()) return cert;
  if (cert.error() != errNoXFCC() && cert.error() != errNoSPIFFE()) return cert;
  if (!cfg_.AllowHeaderFallback) return ErrNoIdentity();
  return identityFromHeaders(headers);
}

Resolver NewResolver(Config cfg) { return Resolver(std::move(cfg)); }

}  // namespace gw::identity
