/*
 * Turns the gateway's argument list into Options. One static table describes every flag: its name,
 * whether it is boolean, the default shown in the usage text, its help text, and the setter that
 * writes into Options. ParseOptions walks the arguments, looks each name up with Find and calls
 * that flag's setter, or its parser for values that can be refused. Usage prints the same table
 * sorted by name. ParseDuration turns text like "50ms" into nanoseconds and is what the
 * -limits-deadline parser uses.
 */
#include "cmd/flags.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>

#include "errors/quote.h"

namespace gw::cmd {
namespace {

// A boolean flag fills setBool; a text flag fills setText or parseText. The unused members are
// null, so callers choose the setter by `boolean` and `parseText`.
struct Flag {
  std::string_view name;
  bool boolean;
  // Only Usage reads this. An option that is never given keeps its initializer in Options, so the
  // two must agree.
  std::string_view defaultValue;
  std::string_view help;
  std::function<void(Options&, std::string)> setText;
  std::function<void(Options&, bool)> setBool;
  // Text options whose value can be wrong: false refuses it.
  std::function<bool(Options&, std::string_view)> parseText = nullptr;
};

// The table is built once on the first call and never changes afterwards, so the pointers Find
// hands out stay valid for the life of the process.
const std::vector<Flag>& Flags() {
  static const std::vector<Flag> flags = {
      {"uds-path", false, "",
       "unix domain socket for ext_proc (production transport, co-located with Envoy); takes precedence over -addr",
       [](Options& o, std::string v) { o.udsPath = std::move(v); }, nullptr},
      {"addr", false, "127.0.0.1:9000", "TCP address to listen on in dev mode; requires -insecure-dev-tcp",
       [](Options& o, std::string v) { o.addr = std::move(v); }, nullptr},
      {"insecure-dev-tcp", true, "false",
       "dev-only: allow an UNAUTHENTICATED TCP ext_proc listener when no UDS is configured; MUST be false in "
       "production",
       nullptr, [](Options& o, bool v) { o.insecureDevTCP = v; }},
      {"observability-json", false, "",
       "JSON observability block, rendered by `ostrel connect envoy -gateway=inference` from the config entry",
       [](Options& o, std::string v) { o.observabilityJSON = std::move(v); }, nullptr},
      {"log-level", false, "info", "log level: debug, info, warn, error",
       [](Options& o, std::string v) { o.logLevel = std::move(v); }, nullptr},
      {"envoy-config", false, "",
       "path to the Envoy bootstrap Ostrel rendered; when set, this process also manages Envoy",
       [](Options& o, std::string v) { o.envoyConfig = std::move(v); }, nullptr},
      {"envoy-bin", false, "envoy", "envoy binary name or path",
       [](Options& o, std::string v) { o.envoyBin = std::move(v); }, nullptr},
      {"envoy-log-level", false, "warning", "Envoy --log-level",
       [](Options& o, std::string v) { o.envoyLogLevel = std::move(v); }, nullptr},
      {"allow-header-fallback", true, "false",
       "dev-only: derive identity from x-partition/x-namespace/x-service headers when XFCC is absent; MUST be "
       "false in production",
       nullptr, [](Options& o, bool v) { o.allowHeaderFallback = v; }},
      {"service-account-partition", false, "default",
       "partition of callers whose SPIFFE ID has the form ns/<namespace>/sa/<service account>",
       [](Options& o, std::string v) { o.serviceAccountPartition = std::move(v); }, nullptr},
      {"limits-redis", false, "",
       "Redis (or Valkey) server holding the limits counters shared by every replica: host:port, [v6]:port or "
       "unix:/path; the password comes from GATEWAY_LIMITS_REDIS_PASSWORD or GATEWAY_LIMITS_REDIS_PASSWORD_FILE, "
       "never the command line; empty: counters in this process",
       [](Options& o, std::string v) { o.limitsRedis = std::move(v); }, nullptr},
      {"limits-deadline", false, "50ms",
       "deadline of every limits store call; a late call is a failed one and the rule's OnStoreError decides", nullptr,
       nullptr,
       [](Options& o, std::string_view v) {
         // ParseDuration never returns a negative value, so this refuses only unparsable text and
         // zero. "50ms" sets 50,000,000 ns; "0" and "0s" are refused.
         const std::optional<std::chrono::nanoseconds> d = ParseDuration(v);
         if (!d || d->count() <= 0) return false;
         o.limitsDeadline = *d;
         return true;
       }},
      {"transport", false, "h2",
       "ext_proc server: h2 (our own HTTP/2 server, one event loop per core) or grpc (gRPC's runtime)",
       [](Options& o, std::string v) { o.transport = std::move(v); }, nullptr},
  };
  return flags;
}

const Flag* Find(std::string_view name) {
  for (const auto& f : Flags()) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Only these twelve spellings are accepted; anything else returns false and leaves `out`
// untouched.
bool ParseBool(std::string_view v, bool& out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), v) != std::end(kTrue)) {
    out = true;
    return true;
  }
  if (std::find(std::begin(kFalse), std::end(kFalse), v) != std::end(kFalse)) {
    out = false;
    return true;
  }
  return false;
}

ParseResult Fail(std::string message) {
  ParseResult r;
  r.outcome = ParseOutcome::kError;
  r.message = std::move(message);
  return r;
}

}  // namespace

ParseResult ParseOptions(const std::vector<std::string>& args) {
  ParseResult result;
  Options& opts = result.options;
  size_t i = 0;
  // A repeated option is applied again, so the last one wins: "-addr a -addr b" leaves "b".
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // "-" alone is positional too
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string_view body = std::string_view(arg).substr(dashes);
    // Three dashes ("---x") or a name that starts with "=" ("-=x") is a syntax error, not a
    // positional argument.
    if (body.empty() || body[0] == '-' || body[0] == '=') return Fail("bad flag syntax: " + arg);
    ++i;
    std::string_view name = body;
    std::optional<std::string> value;
    // The split is at the first "=", so "-addr=a=b" gives the value "a=b" and "-addr=" gives an
    // empty value.
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = std::string(body.substr(eq + 1));
    }
    const Flag* flag = Find(name);
    if (flag == nullptr) {
      // Help is reached only when no flag is defined under that name.
      if (name == "h" || name == "help") {
        result.outcome = ParseOutcome::kHelp;
        return result;
      }
      return Fail("flag provided but not defined: -" + std::string(name));
    }
    // A boolean never takes the next argument. "-insecure-dev-tcp false" sets true, and "false"
    // then ends parsing as the first positional argument.
    if (flag->boolean) {
      bool b = true;
      if (value && !ParseBool(*value, b)) {
        return Fail("invalid boolean value " + Quote(*value) + " for -" + std::string(name) + ": parse error");
      }
      flag->setBool(opts, b);
      continue;
    }
    if (!value) {
      // The next argument is taken whatever it looks like: "-addr -x" sets addr to "-x".
      if (i >= args.size()) return Fail("flag needs an argument: -" + std::string(name));
      value = args[i++];
    }
    // This is checked before setText because a flag with a parser has no setText.
    if (flag->parseText) {
      if (!flag->parseText(opts, *value)) {
        return Fail("invalid value " + Quote(*value) + " for flag -" + std::string(name) + ": parse error");
      }
      continue;
    }
    flag->setText(opts, std::move(*value));
  }
  // `i` points past the options and past any "--". For ["-addr", "a", "x", "-y"] the positional
  // arguments are ["x", "-y"].
  opts.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return result;
}

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  // "0" is the only form accepted without a unit; "5" alone fails at the unit lookup.
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return std::nullopt;
  struct unit {
    std::string_view name;
    double nanos;
  };
  // Longer names first, so "ms" is not read as "m".
  static constexpr unit kUnits[] = {{"ns", 1},  {"us", 1e3}, {"\xc2\xb5s", 1e3}, {"ms", 1e6},
                                    {"s", 1e9}, {"m", 60e9}, {"h", 3600e9}};
  double total = 0;
  while (!text.empty()) {
    size_t digits = 0;
    bool dot = false, any = false;
    // The scan allows at most one dot, and `any` records whether a digit was seen. So "." or a
    // bare unit such as "ms" is refused, while ".5s" and "5.s" are accepted.
    while (digits < text.size() && ((text[digits] >= '0' && text[digits] <= '9') || (text[digits] == '.' && !dot))) {
      dot = dot || text[digits] == '.';
      any = any || text[digits] != '.';
      ++digits;
    }
    if (!any) return std::nullopt;
    const double value = std::strtod(std::string(text.substr(0, digits)).c_str(), nullptr);
    text.remove_prefix(digits);
    const unit* found = nullptr;
    // The longest matching name is kept. For "1m30s", 1×60e9 plus 30×1e9 gives 90e9 ns. In
    // "1.5.3s" the second dot ends the number, "." matches no unit, and the result is absent.
    for (const unit& u : kUnits) {
      if (text.starts_with(u.name) && (found == nullptr || u.name.size() > found->name.size())) found = &u;
    }
    if (found == nullptr) return std::nullopt;
    text.remove_prefix(found->name.size());
    total += value * found->nanos;
    // Go refuses durations past about 290 years.
    if (total > 9.2e18) return std::nullopt;
  }
  // The conversion truncates toward zero: "1.5ns" gives 1 ns.
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

// Every non-boolean flag is labelled "string", including -limits-deadline. A default is printed
// only for text flags whose default is non-empty, so boolean flags and empty defaults show none.
std::string Usage(std::string_view program) {
  std::vector<const Flag*> sorted;
  for (const auto& f : Flags()) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const Flag* f : sorted) {
    out += "  -" + std::string(f->name);
    if (!f->boolean) out += " string";
    out += "\n    \t" + std::string(f->help);
    if (!f->boolean && !f->defaultValue.empty()) out += " (default " + Quote(f->defaultValue) + ")";
    out += "\n";
  }
  return out;
}

}  // namespace gw::cmd
