#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "limits/counter_store.h"

namespace gw::limits {

// Environment variables the shared store reads its secrets from. Secrets
// never come from the command line, where every local user can read them.
inline constexpr std::string_view kRedisPasswordEnv = "GATEWAY_LIMITS_REDIS_PASSWORD";
inline constexpr std::string_view kRedisPasswordFileEnv = "GATEWAY_LIMITS_REDIS_PASSWORD_FILE";
inline constexpr std::string_view kRedisUsernameEnv = "GATEWAY_LIMITS_REDIS_USERNAME";
inline constexpr std::string_view kRedisTLSEnv = "GATEWAY_LIMITS_REDIS_TLS";

inline constexpr std::chrono::milliseconds kDefaultStoreDeadline{50};

struct RedisOptions {
  // "host:port", "[v6-address]:port", or "unix:/path/to/socket". Names are
  // resolved once, when the store is built.
  std::string Address;
  // Bound on every call, connecting included: a call that has not finished
  // by then fails with ErrStoreTimeout() and its connection is dropped.
  std::chrono::milliseconds Deadline = kDefaultStoreDeadline;
  std::string Username;  // empty: AUTH with the password alone
  std::string Password;  // empty: no AUTH
  // After a connection attempt fails, calls fail at once for this long
  // instead of each spending its deadline on a store that is down.
  std::chrono::milliseconds ReconnectBackoff{250};
  size_t MaxIdleConnections = 16;
};

// Fills the secrets of `opts` from the environment (`getenv` stands in for
// the process environment): the password from GATEWAY_LIMITS_REDIS_PASSWORD,
// or from the file named by GATEWAY_LIMITS_REDIS_PASSWORD_FILE (one trailing
// newline removed), the user from GATEWAY_LIMITS_REDIS_USERNAME. Both
// password variables set, an unreadable file, or TLS asked for (the Debian
// client library this build uses has no TLS) fail with "limits: ...".
Status RedisSecretsFromEnvironment(RedisOptions& opts, const std::function<const char*(const char*)>& getenv);

// The shared store: every counter in one Redis (or compatible) server, so
// all gateway replicas draw on one budget. A reservation is one script
// evaluated atomically on the server with the server's clock: concurrent
// reservations from any number of replicas overshoot a limit by at most one
// request's estimate (under-estimates aside, which settlement charges).
// Each call is one round trip (AUTH rides in the same write on a fresh
// connection). Connections are non-blocking and pooled; a failed or late
// call closes its connection. Fails with "limits: redis: ..." for a bad
// address.
Result<std::shared_ptr<CounterStore>> NewRedisStore(RedisOptions opts);

}  // namespace gw::limits
