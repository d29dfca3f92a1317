/*
 * Tests ParseOptions, Usage and ParseDuration. ParseOptions takes the arguments after the program
 * name and returns a ParseResult holding an outcome (ok, error or help), a message and the
 * Options. Flags may use one or two dashes, with the value after "=" or, for non-boolean flags, in
 * the next argument. The first non-flag argument, or "--", ends flag parsing and leaves the rest
 * as positional. The error wording follows Go's flag package, and durations are read in Go's form.
 */
#include "cmd/flags.h"

#include <gtest/gtest.h>

namespace gw::cmd {
namespace {

using Args = std::vector<std::string>;

TEST(FlagsTest, Defaults) {
  const ParseResult r = ParseOptions({});
  ASSERT_EQ(r.outcome, ParseOutcome::kOk);
  const Options& o = r.options;
  EXPECT_EQ(o.udsPath, "");
  EXPECT_EQ(o.addr, "127.0.0.1:9000");
  EXPECT_FALSE(o.insecureDevTCP);
  EXPECT_EQ(o.logLevel, "info");
  EXPECT_EQ(o.envoyBin, "envoy");
  EXPECT_EQ(o.envoyLogLevel, "warning");
  EXPECT_FALSE(o.allowHeaderFallback);
  EXPECT_EQ(o.serviceAccountPartition, "default");
  EXPECT_TRUE(o.positional.empty());
}

// Notable cases: "T" is accepted as true; "-uds-path=" sets an empty path; a string flag takes the
// next argument even if it starts with a dash; and a lone "-" or any plain word stops parsing, so
// later flags become positional.
TEST(FlagsTest, AcceptedForms) {
  struct Case {
    Args args;
    std::string uds, addr;
    bool tcp;
    Args positional;
  } cases[] = {
      {{"-uds-path", "/s"}, "/s", "127.0.0.1:9000", false, {}},
      {{"--uds-path=/s"}, "/s", "127.0.0.1:9000", false, {}},
      {{"-addr=:1", "--insecure-dev-tcp"}, "", ":1", true, {}},
      {{"-insecure-dev-tcp=false", "-addr", "h:2"}, "", "h:2", false, {}},
      {{"-insecure-dev-tcp=T"}, "", "127.0.0.1:9000", true, {}},
      // A boolean takes no separate value: the word is the first positional.
      {{"-insecure-dev-tcp", "false", "-addr=x"}, "", "127.0.0.1:9000", true, {"false", "-addr=x"}},
      {{"-uds-path", "/s", "--", "-c", "x"}, "/s", "127.0.0.1:9000", false, {"-c", "x"}},
      {{"envoy-arg", "-uds-path=/s"}, "", "127.0.0.1:9000", false, {"envoy-arg", "-uds-path=/s"}},
      {{"-", "-addr=y"}, "", "127.0.0.1:9000", false, {"-", "-addr=y"}},
      {{"-uds-path="}, "", "127.0.0.1:9000", false, {}},
      {{"-uds-path", "-addr"}, "-addr", "127.0.0.1:9000", false, {}},
  };
  for (const auto& c : cases) {
    const ParseResult r = ParseOptions(c.args);
    // Every case has at least one argument, so c.args[0] can label a failure.
    ASSERT_EQ(r.outcome, ParseOutcome::kOk) << c.args[0] << " " << r.message;
    EXPECT_EQ(r.options.udsPath, c.uds) << c.args[0];
    EXPECT_EQ(r.options.addr, c.addr) << c.args[0];
    EXPECT_EQ(r.options.insecureDevTCP, c.tcp) << c.args[0];
    EXPECT_EQ(r.options.positional, c.positional) << c.args[0];
  }
}

// An unknown flag is always reported with a single dash, whatever was typed. Three dashes or an
// empty name is a syntax error. Help anywhere, even after a valid flag, gives kHelp with an empty
// message.
TEST(FlagsTest, Failures) {
  struct Case {
    Args args;
    ParseOutcome outcome;
    std::string message;
  } cases[] = {
      {{"-nope"}, ParseOutcome::kError, "flag provided but not defined: -nope"},
      {{"--nope=1"}, ParseOutcome::kError, "flag provided but not defined: -nope"},
      {{"-uds-path"}, ParseOutcome::kError, "flag needs an argument: -uds-path"},
      {{"-insecure-dev-tcp=maybe"},
       ParseOutcome::kError,
       "invalid boolean value \"maybe\" for -insecure-dev-tcp: parse error"},
      {{"---x"}, ParseOutcome::kError, "bad flag syntax: ---x"},
      {{"-=x"}, ParseOutcome::kError, "bad flag syntax: -=x"},
      {{"-h"}, ParseOutcome::kHelp, ""},
      {{"--help"}, ParseOutcome::kHelp, ""},
      {{"-addr=1", "-help"}, ParseOutcome::kHelp, ""},
  };
  for (const auto& c : cases) {
    const ParseResult r = ParseOptions(c.args);
    EXPECT_EQ(r.outcome, c.outcome) << c.args[0];
    EXPECT_EQ(r.message, c.message) << c.args[0];
  }
}

TEST(FlagsTest, UsageListsEveryOptionWithHelpAndDefault) {
  const std::string usage = Usage("gw");
  // Each entry is indented two spaces, with the type after non-boolean flags, then a newline, four
  // spaces and a tab before the help text. The default is shown only when it is set, so a false
  // boolean shows none.
  for (const char* want : {
           "  -addr string\n    \tTCP address to listen on in dev mode; requires -insecure-dev-tcp (default "
           "\"127.0.0.1:9000\")\n",
           "  -insecure-dev-tcp\n    \tdev-only: allow an UNAUTHENTICATED TCP ext_proc listener when no UDS is "
           "configured; MUST be false in production\n",
           "JSON observability block, rendered by `ostrel connect envoy -gateway=inference` from the config entry\n",
           "log level: debug, info, warn, error (default \"info\")",
           "envoy binary name or path (default \"envoy\")",
           "Envoy --log-level (default \"warning\")",
           "path to the Envoy bootstrap Ostrel rendered; when set, this process also manages Envoy\n",
           "unix domain socket for ext_proc (production transport, co-located with Envoy); takes precedence over "
           "-addr\n",
           "dev-only: derive identity from x-partition/x-namespace/x-service headers when XFCC is absent; MUST be "
           "false in production\n",
       }) {
    EXPECT_NE(usage.find(want), std::string::npos) << want;
  }
}

TEST(FlagsTest, LimitsStoreAndDeadline) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  const ParseResult defaults = ParseOptions({});
  EXPECT_EQ(defaults.options.limitsRedis, "");
  EXPECT_EQ(defaults.options.limitsDeadline, milliseconds(50));

  const ParseResult set = ParseOptions({"-limits-redis", "unix:/run/redis.sock", "-limits-deadline=1m30.5s"});
  ASSERT_EQ(set.outcome, ParseOutcome::kOk) << set.message;
  EXPECT_EQ(set.options.limitsRedis, "unix:/run/redis.sock");
  // 1m30.5s is 60s plus 30.5s, which is 90500ms.
  EXPECT_EQ(set.options.limitsDeadline, milliseconds(90500));

  // "0" fails here although ParseDuration accepts it, so the flag adds a rule beyond the syntax.
  // 99999999999h is about 3.6e23 nanoseconds, far beyond what a 64-bit count holds.
  for (const std::string bad : {"50", "0", "-5ms", "ms", "5 ms", "5xs", "1.2.3s", "", "99999999999h"}) {
    const ParseResult r = ParseOptions({"-limits-deadline", bad});
    EXPECT_EQ(r.outcome, ParseOutcome::kError) << bad;
    EXPECT_EQ(r.message, "invalid value \"" + bad + "\" for flag -limits-deadline: parse error") << bad;
  }
}

TEST(FlagsTest, DurationsReadAsGoReadsThem) {
  using std::chrono::nanoseconds;
  // 2h3m4s is 7200 + 180 + 4 = 7384 seconds, and a leading dot is allowed. A unitless number is
  // refused unless it is 0, and "d" is not a unit. A leading plus sign is refused.
  const std::pair<std::string, std::optional<nanoseconds>> cases[] = {
      {"0", nanoseconds(0)},
      {"250us", nanoseconds(250000)},
      {"250\xc2\xb5s", nanoseconds(250000)},
      {"1.5ms", nanoseconds(1500000)},
      {"2h3m4s", nanoseconds(int64_t{7384} * 1000000000)},
      {"7ns", nanoseconds(7)},
      {".5s", nanoseconds(500000000)},
      {"1", std::nullopt},
      {"s", std::nullopt},
      {"1d", std::nullopt},
      {"+1s", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseDuration(text), want) << text;
}

}  // namespace
}  // namespace gw::cmd
