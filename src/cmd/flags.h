#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gw::cmd {

// Options of the gateway's command line.
struct Options {
  std::string udsPath;
  std::string addr = "127.0.0.1:9000";
  bool insecureDevTCP = false;
  std::string observabilityJSON;
  std::string logLevel = "info";
  std::string envoyConfig;
  std::string envoyBin = "envoy";
  std::string envoyLogLevel = "warning";
  bool allowHeaderFallback = false;
  // The partition given to callers identified as ns/<namespace>/sa/<account>.
  std::string serviceAccountPartition = "default";
  // The shared limits counter store ("host:port", "[v6]:port" or
  // "unix:/path"); empty: counters in this process.
  std::string limitsRedis;
  // The deadline of every limits store call.
  std::chrono::nanoseconds limitsDeadline = std::chrono::milliseconds(50);
  // The ext_proc server: "h2" or "grpc"; anything else is refused by run.
  std::string transport = "h2";
  // What follows the options, in order; handed to Envoy.
  std::vector<std::string> positional;
};

enum class ParseOutcome {
  kOk,
  kHelp,   // -h or -help: print the usage, exit 0
  kError,  // print the message and the usage, exit 2
};

struct ParseResult {
  ParseOutcome outcome = ParseOutcome::kOk;
  std::string message;  // the parser's message for kError
  Options options;
};

// ParseOptions reads the arguments after the program name. Options take
// one or two dashes; a text option's value follows "=" or comes as the next
// argument; a boolean alone means true and takes a value only after "=".
// Parsing stops at the first argument that is not an option, or after "--".
ParseResult ParseOptions(const std::vector<std::string>& args);

// ParseDuration reads a duration as the Go flag package does: a sequence
// of decimal numbers, each with a unit ("ns", "us", "µs", "ms", "s", "m",
// "h"), like "50ms" or "1m30s", or "0". Absent for anything else.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// The usage text: every option with its type, help text and default.
std::string Usage(std::string_view program);

}  // namespace gw::cmd
