/*
 * Shared error identities and small helpers used by the provider adapters. The two error
 * singletons are function-local statics, so every caller gets the same object and can compare
 * errors by identity. UnsupportedRequest wraps a client-facing reason around one of them, and
 * UnsupportedRequestReason walks the wrap chain to get that reason back. The remaining helpers end
 * an empty stream, percent-encode a path segment, and build the canonical auth-error,
 * upstream-error and tool-call shapes.
 */
#include "providers/common.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "llm/stream.h"

namespace gw::providers {

const Error& ErrNoStreamEvent() {
  // Built once on first use and returned by reference, so identity tests against it compare one
  // object.
  static const Error err("no event could be read from the upstream stream");
  return err;
}

const Error& ErrUnsupportedRequest() {
  static const Error err("request not supported by the provider");
  return err;
}

Error UnsupportedRequest(std::string reason) { return Error::Wrapping(std::move(reason), ErrUnsupportedRequest()); }

std::string UnsupportedRequestReason(const Error& err) {
  // Walks the wrap chain and returns the message of the first link whose direct cause is
  // ErrUnsupportedRequest, which is the reason passed to UnsupportedRequest.
  for (std::optional<Error> at = err; at.has_value(); at = at->Unwrap()) {
    const std::optional<Error> cause = at->Unwrap();
    if (cause.has_value() && *cause == ErrUnsupportedRequest()) return at->message();
  }
  return "";
}

bool StreamEventCount::EndIfNoneRead(DecodeResult& result) const {
  // Once any event was read, `result` is left untouched.
  if (read_ > 0) return false;
  llm::AppendSSEData(result.Output, kNoStreamEventError);
  // Whatever failed on the way, the stream's outcome is that nothing of it
  // could be read.
  result.Err = ErrNoStreamEvent();
  return true;
}

namespace {

bool keepInPathSegment(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ':':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string EscapePathSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (char ch : segment) {
    const auto c = static_cast<unsigned char>(ch);
    if (keepInPathSegment(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // The high nibble comes first and the low nibble second, e.g. a space (0x20) becomes "%20"
      // and byte 0xE9 becomes "%E9".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::optional<llm::APIError> MaskedAuthError(int status) {
  // Any other status gives nothing, so the caller goes on to read the provider's error body.
  if (status != 401 && status != 403) return std::nullopt;
  return llm::APIError{
      .Message = "upstream authentication failed", .Type = "upstream_auth_error", .Code = fmt::format("{}", status)};
}

void WriteToolCall(json::Writer& w, std::optional<int64_t> index, std::string_view id, std::string_view name,
                   std::string_view arguments) {
  w.BeginObject();
  if (index.has_value()) {
    w.Key("index");
    w.Int(*index);
  }
  w.Key("id");
  w.String(id);
  w.Key("type");
  w.String("function");
  w.Key("function");
  w.BeginObject();
  w.Key("name");
  w.String(name);
  w.Key("arguments");
  w.String(arguments);
  w.EndObject();
  w.EndObject();
}

llm::APIError UnreadableUpstreamError(int status) {
  return llm::APIError{
      .Message = fmt::format("upstream error (status {})", status), .Type = "upstream_error", .Code = ""};
}

}  // namespace gw::providers
