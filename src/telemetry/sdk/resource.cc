/*
 * Builds the process's telemetry resource: string attributes with one value per key, sorted by
 * key. The constructor removes duplicate keys, keeping the later value, and sorts the result;
 * Get's binary search depends on that order. Merge appends the overriding set after the base and
 * relies on the same rule. DefaultResource layers the built-in SDK values, then
 * OTEL_RESOURCE_ATTRIBUTES, then OTEL_SERVICE_NAME. ServiceResource merges the caller's service
 * name, version and commit over that, so those three win any clash.
 */
#include "telemetry/sdk/resource.h"

#include <algorithm>
#include <cstdlib>
#include <map>

#include "errors/quote.h"
#include "version/version.h"

namespace gw::telemetry {
namespace {

std::string_view TrimSpace(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // The escape needs two more characters after the percent sign. In "ab%4" the percent is at
    // index 2, and 2 + 2 reaches the size 4, so it fails rather than reading past the end.
    if (i + 2 >= s.size()) return Error("invalid escape");
    const int hi = HexDigit(s[i + 1]);
    const int lo = HexDigit(s[i + 2]);
    if (hi < 0 || lo < 0) return Error("invalid escape");
    // Two hex digits make one byte: "%2C" gives 2 * 16 + 12 = 44, a comma. This is how a value can
    // carry a comma past the splitting in ParseResourceAttributes.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// Comma-separated key=value pairs; the first malformed entry fails the lot.
Result<std::vector<Resource::Attribute>> ParseResourceAttributes(std::string_view text) {
  std::vector<Resource::Attribute> out;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view entry = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    // Blank entries, as in "a=1,,b=2" or a trailing comma, are skipped rather than failing the
    // whole list.
    if (TrimSpace(entry).empty()) continue;
    // Only the first '=' splits, so "a=b=c" gives key "a" and value "b=c". An empty value after
    // the '=' is accepted.
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) return Error("missing value in " + Quote(TrimSpace(entry)));
    const std::string_view key = TrimSpace(entry.substr(0, eq));
    if (key.empty()) return Error("missing key in " + Quote(TrimSpace(entry)));
    Result<std::string> value = PercentDecode(TrimSpace(entry.substr(eq + 1)));
    if (!value) return Error("invalid value of " + Quote(key) + ": " + value.error().message());
    out.emplace_back(std::string(key), std::move(*value));
  }
  return out;
}

std::string ServiceValue(std::string_view v) {
  if (v.empty()) return "unset";
  return std::string(v.substr(0, kMaxResourceValue));
}

}  // namespace

// Assigning into a std::map overwrites earlier duplicates, and the map yields its entries in
// ascending key order, which becomes attributes_.
Resource::Resource(std::vector<Attribute> attributes) {
  std::map<std::string, std::string, std::less<>> byKey;
  for (auto& [k, v] : attributes) byKey[std::move(k)] = std::move(v);
  attributes_.assign(std::make_move_iterator(byKey.begin()), std::make_move_iterator(byKey.end()));
}

std::optional<std::string_view> Resource::Get(std::string_view key) const {
  // Binary search over attributes_, valid only because the constructor left it sorted by key.
  const auto it = std::lower_bound(attributes_.begin(), attributes_.end(), key,
                                   [](const Attribute& a, std::string_view k) { return a.first < k; });
  if (it == attributes_.end() || it->first != key) return std::nullopt;
  return std::string_view(it->second);
}

Resource Resource::Merge(const Resource& base, const Resource& over) {
  std::vector<Attribute> all = base.attributes_;
  all.insert(all.end(), over.attributes_.begin(), over.attributes_.end());
  return Resource(std::move(all));
}

EnvLookup ProcessEnv() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

Resource DefaultResource(const EnvLookup& env, const std::function<void(const Error&)>& report) {
  std::vector<Resource::Attribute> attrs = {
      {"service.name", "unknown_service"},
      {"telemetry.sdk.language", "cpp"},
      {"telemetry.sdk.name", std::string(kInstrumentationScope)},
      {"telemetry.sdk.version", version::Current().Version},
  };
  if (std::optional<std::string> text = env("OTEL_RESOURCE_ATTRIBUTES"); text && !TrimSpace(*text).empty()) {
    Result<std::vector<Resource::Attribute>> parsed = ParseResourceAttributes(*text);
    if (parsed) {
      // Appended after the defaults, so by the constructor's later-wins rule these entries can
      // override service.name or the telemetry.sdk values.
      attrs.insert(attrs.end(), parsed->begin(), parsed->end());
    } else if (report) {
      report(Error::Wrap("resource: OTEL_RESOURCE_ATTRIBUTES discarded", parsed.error()));
    }
  }
  if (std::optional<std::string> name = env("OTEL_SERVICE_NAME"); name && !TrimSpace(*name).empty()) {
    // Added last, so it beats any service.name from OTEL_RESOURCE_ATTRIBUTES. The stored name is
    // trimmed.
    attrs.emplace_back("service.name", std::string(TrimSpace(*name)));
  }
  return Resource(std::move(attrs));
}

Resource ServiceResource(std::string_view service, std::string_view version, std::string_view commit,
                         const EnvLookup& env, const std::function<void(const Error&)>& report) {
  const Resource own({{"service.name", ServiceValue(service)},
                      {"service.version", ServiceValue(version)},
                      {"service.commit", ServiceValue(commit)}});
  return Resource::Merge(DefaultResource(env, report), own);
}

}  // namespace gw::telemetry
