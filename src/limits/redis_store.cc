/*
 * Implements the shared counter store on a Redis server: each Reserve or Settle becomes one EVAL
 * of a Lua script, formatted in RESP by hiredis. call takes an idle pooled connection or dials a
 * new one, exchange writes AUTH ahead of the command on a fresh connection, and receive feeds
 * socket bytes to hiredis's reader until a reply parses or the deadline passes. The idle pool is
 * guarded by mu_; a failed dial sets an atomic backoff time during which calls fail without
 * dialing. Connections that fail mid-call are closed, not pooled.
 */
#include "limits/redis_store.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "errors/quote.h"

namespace gw::limits {

namespace {

using steady = std::chrono::steady_clock;

// The window arithmetic of limits/window.h, run on the server so that the
// check and the charge of every counter are one atomic step, on one clock
// for all replicas. ARGV holds limit, window and amount per key.
constexpr std::string_view kReserveScript = R"lua(
local t = redis.call('TIME')
local now = tonumber(t[1]) + tonumber(t[2]) / 1000000
local states = {}
local tats = {}
local fits = true
for i = 1, #KEYS do
  local limit = tonumber(ARGV[3 * i - 2])
  local window = tonumber(ARGV[3 * i - 1])
  local cost = tonumber(ARGV[3 * i])
  local tat = tonumber(redis.call('GET', KEYS[i]) or '0') or 0
  local base = math.max(tat, now)
  local nxt = base + cost * window / limit
  local st = {limit = limit, window = window, base = base}
  if nxt - now <= window + 1e-9 then
    st.ok, tats[i] = true, nxt
  else
    fits = false
    if cost > limit then st.retry = window else st.retry = nxt - window - now end
  end
  states[i] = st
end
local out = {fits and '1' or '0'}
for i = 1, #KEYS do
  local st = states[i]
  -- Charged counters report what they hold after the charge; the others,
  -- and every counter of a refusal, what they hold now.
  local held = st.base
  if fits then held = tats[i] end
  local remaining = (st.window - (held - now)) * st.limit / st.window
  if remaining < 0 then remaining = 0 end
  out[#out + 1] = st.ok and '1' or '0'
  out[#out + 1] = string.format('%.17g', remaining)
  out[#out + 1] = string.format('%.17g', held - now)
  out[#out + 1] = string.format('%.17g', st.retry or 0)
end
if fits then
  for i = 1, #KEYS do
    redis.call('SET', KEYS[i], string.format('%.17g', tats[i]), 'PX', math.ceil((tats[i] - now) * 1000) + 1000)
  end
end
return out
)lua";

// A correction moves a counter by delta times window/limit from the later of its value and now, so
// a negative delta returns credit; e.g. limit 10, window 60, value 1012 at now 1000 and delta -1
// give 1006, stored with a 7000 ms expiry (time left plus one second), while a result at or before
// now deletes the key.
constexpr std::string_view kSettleScript = R"lua(
local t = redis.call('TIME')
local now = tonumber(t[1]) + tonumber(t[2]) / 1000000
for i = 1, #KEYS do
  local limit = tonumber(ARGV[3 * i - 2])
  local window = tonumber(ARGV[3 * i - 1])
  local delta = tonumber(ARGV[3 * i])
  local tat = tonumber(redis.call('GET', KEYS[i]) or '0') or 0
  local nxt = math.max(tat, now) + delta * window / limit
  if nxt <= now then
    redis.call('DEL', KEYS[i])
  else
    redis.call('SET', KEYS[i], string.format('%.17g', nxt), 'PX', math.ceil((nxt - now) * 1000) + 1000)
  end
end
return 'OK'
)lua";

// Replies bigger than this are not ours: the connection is dropped.
constexpr size_t kMaxReplyBytes = 64 * 1024;

// %.17g round-trips every double, so the script sees the exact limit, window and amount; 40 bytes
// covers its longest output.
std::string formatDouble(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

Error redisError(std::string_view what) { return Error("limits: redis: " + std::string(what)); }

Error sysError(std::string_view what, int err) { return redisError(std::string(what) + ": " + std::strerror(err)); }

// `args` as one RESP command; empty when hiredis cannot format it.
std::string respCommand(const std::vector<std::string>& args) {
  // argv points into `args`, which outlives the call; the explicit lengths keep arguments with
  // embedded NUL bytes intact.
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const std::string& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  char* cmd = nullptr;
  const int n = redisFormatCommandArgv(&cmd, static_cast<int>(argv.size()), argv.data(), lens.data());
  if (n < 0 || cmd == nullptr) return std::string();
  std::string out(cmd, static_cast<size_t>(n));
  // The buffer comes from hiredis and goes back through redisFreeCommand once copied.
  redisFreeCommand(cmd);
  return out;
}

// The command that evaluates `script` over the budget's counters in
// `charges`, in RESP; empty when a counter is out of range.
std::string evalCommand(std::string_view script, std::string_view budget, std::span<const CounterCharge> charges) {
  // The arguments are EVAL, the script, the key count, one key per charge made of budget, colon
  // and counter name, then limit, window and amount per charge, matching the script's ARGV[3*i-2]
  // to ARGV[3*i]; e.g. two charges give 3 + 2 keys + 6 numbers = 11 arguments.
  std::vector<std::string> args;
  args.reserve(3 + 4 * charges.size());
  args.emplace_back("EVAL");
  args.emplace_back(script);
  args.push_back(std::to_string(charges.size()));
  for (const CounterCharge& c : charges) {
    // An empty command makes call fail with "cannot format the command" before any connection is
    // touched.
    if (c.Counter >= kMaxCounters) return std::string();
    std::string key(budget);
    key += ':';
    key += kCounterNames[c.Counter];
    args.push_back(std::move(key));
  }
  for (const CounterCharge& c : charges) {
    args.push_back(formatDouble(c.Window.Limit));
    args.push_back(formatDouble(c.Window.Seconds));
    args.push_back(formatDouble(c.Amount));
  }
  return respCommand(args);
}

std::string authCommand(const RedisOptions& opts) {
  std::vector<std::string> args = {"AUTH"};
  // With a username this is the two-argument AUTH form; without one, AUTH takes the password
  // alone.
  if (!opts.Username.empty()) args.push_back(opts.Username);
  args.push_back(opts.Password);
  return respCommand(args);
}

struct replyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using replyPtr = std::unique_ptr<redisReply, replyDeleter>;

// One connection: a non-blocking socket and the client library's reply
// parser. Every operation is bounded by the caller's deadline.
class connection {
 public:
  // reader_ is null when the reader cannot be allocated; receive reports that rather than the
  // constructor.
  explicit connection(int fd) : fd_(fd), reader_(redisReaderCreate()) {}
  ~connection() {
    if (reader_ != nullptr) redisReaderFree(reader_);
    ::close(fd_);
  }
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  bool fresh = true;  // not yet authenticated

  Status send(std::string_view bytes, steady::time_point deadline) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE;
      // partial writes loop on the remainder.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (Status st = wait(POLLOUT, deadline); !st.ok()) return st;
        continue;
      }
      return sysError("send", errno);
    }
    return {};
  }

  // The next reply, reading as needed until the deadline.
  Result<replyPtr> receive(steady::time_point deadline) {
    if (reader_ == nullptr) return redisError("out of memory");
    for (;;) {
      void* reply = nullptr;
      // The reader is asked before any recv because one read can carry several replies: after
      // AUTH, the command's reply may already be buffered.
      if (redisReaderGetReply(reader_, &reply) != REDIS_OK) return redisError("malformed reply");
      if (reply != nullptr) return replyPtr(static_cast<redisReply*>(reply));
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        // received_ counts every byte of the call, across both replies, and resets only in
        // callDone; past 64 KiB the call fails and its connection is closed.
        received_ += static_cast<size_t>(n);
        if (received_ > kMaxReplyBytes) return redisError("reply too large");
        if (redisReaderFeed(reader_, buf, static_cast<size_t>(n)) != REDIS_OK) return redisError("malformed reply");
        continue;
      }
      if (n == 0) return redisError("connection closed by the server");
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (Status st = wait(POLLIN, deadline); !st.ok()) return st.error();
        continue;
      }
      return sysError("recv", errno);
    }
  }

  void callDone() { received_ = 0; }
  bool receivedAny() const { return received_ > 0; }

  // The time left is recomputed on each pass, so an EINTR retry never extends the deadline; any
  // reported event, errors and hangups included, returns success, and the following send or recv
  // reports the condition.
  static Status waitFd(int fd, short events, steady::time_point deadline) {
    for (;;) {
      const auto left = deadline - steady::now();
      if (left <= steady::duration::zero()) return ErrStoreTimeout();
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      pollfd p{fd, events, 0};
      const int r = ::ppoll(&p, 1, &ts, nullptr);
      if (r > 0) return {};
      if (r == 0) return ErrStoreTimeout();
      if (errno != EINTR) return sysError("poll", errno);
    }
  }

 private:
  Status wait(short events, steady::time_point deadline) { return waitFd(fd_, events, deadline); }

  int fd_;
  redisReader* reader_;
  size_t received_ = 0;
};

struct endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
  // Set only for TCP endpoints, where dial turns on TCP_NODELAY so small commands are not held
  // back.
  bool tcp = false;
};

Result<endpoint> resolve(std::string_view address) {
  endpoint ep;
  // A path is either prefixed with "unix:" or absolute; the zeroed sun_path and the length check
  // below leave room for its terminating NUL.
  if (address.starts_with("unix:") || address.starts_with("/")) {
    std::string_view path = address.starts_with("unix:") ? address.substr(5) : address;
    sockaddr_un un{};
    if (path.empty() || path.size() >= sizeof un.sun_path) {
      return redisError("unix socket path " + Quote(path) + " is empty or too long");
    }
    un.sun_family = AF_UNIX;
    std::memcpy(un.sun_path, path.data(), path.size());
    std::memcpy(&ep.addr, &un, sizeof un);
    ep.len = sizeof un;
    return ep;
  }
  std::string host, port;
  // Brackets allow colons inside an IPv6 host, e.g. "[::1]:6379" gives host "::1" and port "6379";
  // an unbracketed address must have exactly one colon, so "::1:6379" is refused.
  if (address.starts_with("[")) {
    const size_t close = address.find("]:");
    if (close == std::string_view::npos) return redisError("address " + Quote(address) + " wants [host]:port");
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    const size_t colon = address.rfind(':');
    if (colon == std::string_view::npos || address.find(':') != colon) {
      return redisError("address " + Quote(address) + " wants host:port or unix:/path");
    }
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  if (host.empty() || port.empty()) return redisError("address " + Quote(address) + " wants host:port");
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICSERV requires a numeric port, so service names are not looked up; only the first
  // address returned is used.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0 || res == nullptr) {
    return redisError("resolve " + Quote(address) + ": " + ::gai_strerror(rc));
  }
  std::memcpy(&ep.addr, res->ai_addr, res->ai_addrlen);
  ep.len = res->ai_addrlen;
  ep.tcp = true;
  ::freeaddrinfo(res);
  return ep;
}

class redisStore final : public CounterStore {
 public:
  // The AUTH command is formatted once; an empty password leaves auth_ empty, and exchange then
  // sends no AUTH.
  redisStore(RedisOptions opts, endpoint ep)
      : opts_(std::move(opts)), ep_(ep), auth_(opts_.Password.empty() ? std::string() : authCommand(opts_)) {}

  Result<bool> Reserve(std::string_view budget, std::span<const CounterCharge> charges,
                       std::span<WindowState> states) override {
    if (states.size() < charges.size()) return redisError("too few states");
    Result<replyPtr> reply = call(evalCommand(kReserveScript, budget, charges));
    if (!reply.ok()) return reply.error();
    const redisReply* r = reply->get();
    // The script returns a flag then four strings per counter, so one charge needs 5 elements. For
    // limit 10, window 60, amount 1 and an empty counter at server time 1000, the new value is
    // 1006 and the strings read 1, 9, 6, 0: fits, (60 - 6) * 10 / 60 remaining, reset in 6
    // seconds, no retry; had the counter held 1058, 1064 - 1000 exceeds 60 and retry is 1064 - 60
    // - 1000 = 4.
    if (r->type != REDIS_REPLY_ARRAY || r->elements != 1 + 4 * charges.size()) {
      return redisError("unexpected reply to the reservation script");
    }
    double fits = 0;
    if (!number(r->element[0], fits)) return redisError("unexpected reply to the reservation script");
    for (size_t i = 0; i < charges.size(); ++i) {
      double ok = 0;
      WindowState& s = states[i];
      if (!number(r->element[1 + 4 * i], ok) || !number(r->element[2 + 4 * i], s.Remaining) ||
          !number(r->element[3 + 4 * i], s.ResetSeconds) || !number(r->element[4 + 4 * i], s.RetryAfterSeconds)) {
        return redisError("unexpected reply to the reservation script");
      }
      s.Fits = ok == 1;
      // The server keeps the values, so no Tat comes back here.
      s.Tat = 0;  // the server keeps it
    }
    return fits == 1;
  }

  Status Settle(std::string_view budget, std::span<const CounterCharge> corrections) override {
    Result<replyPtr> reply = call(evalCommand(kSettleScript, budget, corrections));
    if (!reply.ok()) return reply.error();
    if ((*reply)->type == REDIS_REPLY_ERROR) return redisError(std::string((*reply)->str, (*reply)->len));
    return {};
  }

 private:
  static bool number(const redisReply* r, double& out) {
    // Every element is a bulk string made by string.format; the 40-byte cap keeps the copy and its
    // terminator inside buf, and strtod must consume the whole string and give a finite number.
    if (r == nullptr || r->type != REDIS_REPLY_STRING || r->len == 0 || r->len > 40) return false;
    char buf[48];
    std::memcpy(buf, r->str, r->len);
    buf[r->len] = '\0';
    char* end = nullptr;
    out = std::strtod(buf, &end);
    return end == buf + r->len && std::isfinite(out);
  }

  // Sends `command` (with AUTH in front on a fresh connection) and returns
  // its reply. The whole call, connecting included, ends by the deadline. A
  // pooled connection the server has closed (it restarted, or dropped idle
  // clients) fails before any reply byte arrives; the call then forgets the
  // pool, which is as old, and tries once more on a new connection.
  Result<replyPtr> call(const std::string& command) {
    if (command.empty()) return redisError("cannot format the command");
    const steady::time_point deadline = steady::now() + opts_.Deadline;
    // A retry happens at most once, because stale needs attempt 0; a timeout is never retried
    // since the deadline is spent, and neither is a connection that received reply bytes, since
    // its server already answered.
    for (int attempt = 0;; ++attempt) {
      Result<std::unique_ptr<connection>> got = acquire(deadline);
      if (!got.ok()) return got.error();
      std::unique_ptr<connection> conn = std::move(*got);
      const bool pooled = !conn->fresh;
      Result<replyPtr> reply = exchange(*conn, command, deadline);
      if (!reply.ok()) {
        // The connection is out of step (or gone): it is closed here.
        const bool stale = pooled && attempt == 0 && !conn->receivedAny() && !Is(reply.error(), ErrStoreTimeout());
        if (!stale) return reply.error();
        dropIdle();
        continue;
      }
      conn->callDone();
      if ((*reply)->type == REDIS_REPLY_ERROR) {
        // The server answered in full: the connection is still in step.
        std::string msg((*reply)->str, (*reply)->len);
        release(std::move(conn));
        return redisError(msg);
      }
      release(std::move(conn));
      return reply;
    }
  }

  Result<replyPtr> exchange(connection& conn, const std::string& command, steady::time_point deadline) {
    // AUTH and the command go out in one write and their replies come back in order, so the first
    // read is AUTH's; when AUTH is refused the command's reply stays unread, and the error return
    // keeps this connection out of the pool.
    const bool authenticate = conn.fresh && !auth_.empty();
    Status st = authenticate ? conn.send(auth_ + command, deadline) : conn.send(command, deadline);
    if (!st.ok()) return st.error();
    if (authenticate) {
      Result<replyPtr> auth = conn.receive(deadline);
      if (!auth.ok()) return auth.error();
      if ((*auth)->type == REDIS_REPLY_ERROR) return redisError("auth: " + std::string((*auth)->str, (*auth)->len));
    }
    // Set only after AUTH succeeded, so a connection counts as pooled, and thus eligible for the
    // one retry, only once it has authenticated.
    conn.fresh = false;
    return conn.receive(deadline);
  }

  void dropIdle() {
    // old is declared before the lock, so the lock is released first and the connections are
    // destroyed, their sockets closed, outside mu_.
    std::vector<std::unique_ptr<connection>> old;
    std::lock_guard lock(mu_);
    old.swap(idle_);
  }

  Result<std::unique_ptr<connection>> acquire(steady::time_point deadline) {
    {
      std::lock_guard lock(mu_);
      // The most recently released connection is reused first.
      if (!idle_.empty()) {
        std::unique_ptr<connection> c = std::move(idle_.back());
        idle_.pop_back();
        return c;
      }
    }
    const auto now = steady::now();
    // The backoff is held as raw steady-clock ticks so it fits one atomic; zero, its initial
    // value, lets the first dial through, and concurrent callers may each dial before one of them
    // sets it.
    if (now.time_since_epoch().count() < backoffUntil_.load(std::memory_order_relaxed)) {
      return redisError("unavailable (reconnecting shortly)");
    }
    Result<std::unique_ptr<connection>> c = dial(deadline);
    if (!c.ok()) {
      backoffUntil_.store((steady::now() + opts_.ReconnectBackoff).time_since_epoch().count(),
                          std::memory_order_relaxed);
    }
    return c;
  }

  void release(std::unique_ptr<connection> c) {
    std::lock_guard lock(mu_);
    // Past MaxIdleConnections the connection is destroyed here, closing its socket.
    if (idle_.size() < opts_.MaxIdleConnections) idle_.push_back(std::move(c));
  }

  Result<std::unique_ptr<connection>> dial(steady::time_point deadline) {
    const int fd = ::socket(ep_.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return sysError("socket", errno);
    // From here every early return closes fd through the connection's destructor.
    auto conn = std::make_unique<connection>(fd);  // owns fd from here
    if (ep_.tcp) {
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&ep_.addr), ep_.len) != 0) {
      // A non-blocking connect reports EINPROGRESS for TCP and may report EAGAIN for Unix sockets;
      // writability then ends the wait and SO_ERROR gives the outcome.
      if (errno != EINPROGRESS && errno != EAGAIN) return sysError("connect", errno);
      if (Status st = connection::waitFd(fd, POLLOUT, deadline); !st.ok()) return st.error();
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return sysError("connect", errno);
      if (err != 0) return sysError("connect", err);
    }
    return conn;
  }

  const RedisOptions opts_;
  const endpoint ep_;
  const std::string auth_;
  std::mutex mu_;
  std::vector<std::unique_ptr<connection>> idle_;
  std::atomic<steady::rep> backoffUntil_{0};
};

}  // namespace

Status RedisSecretsFromEnvironment(RedisOptions& opts, const std::function<const char*(const char*)>& getenv) {
  // A null and an empty variable both read as empty, so a variable set to "" is the same as one
  // left unset.
  auto env = [&](std::string_view name) -> std::string_view {
    const char* v = getenv(std::string(name).c_str());
    return v == nullptr ? std::string_view() : std::string_view(v);
  };
  // Any non-empty value other than "0" or "false" asks for TLS and fails.
  if (!env(kRedisTLSEnv).empty() && env(kRedisTLSEnv) != "0" && env(kRedisTLSEnv) != "false") {
    return Error("limits: redis: TLS was asked for (" + std::string(kRedisTLSEnv) +
                 ") but this build's client library has none; reach the server over a Unix socket or a TLS "
                 "tunnel");
  }
  const std::string_view password = env(kRedisPasswordEnv);
  const std::string_view file = env(kRedisPasswordFileEnv);
  if (!password.empty() && !file.empty()) {
    return Error("limits: redis: set " + std::string(kRedisPasswordEnv) + " or " + std::string(kRedisPasswordFileEnv) +
                 ", not both");
  }
  // Username is always overwritten, cleared when its variable is unset; Password only when one of
  // its variables is set.
  opts.Username = std::string(env(kRedisUsernameEnv));
  if (!password.empty()) opts.Password = std::string(password);
  if (!file.empty()) {
    std::ifstream in{std::string(file), std::ios::binary};
    if (!in) return Error("limits: redis: cannot read the password file " + Quote(file));
    std::ostringstream text;
    text << in.rdbuf();
    std::string secret = text.str();
    // Only one line ending is removed, e.g. "secret\n\n" yields "secret\n", and a file holding
    // just a newline counts as empty.
    if (secret.ends_with("\r\n")) {
      secret.resize(secret.size() - 2);
    } else if (secret.ends_with('\n')) {
      secret.pop_back();
    }
    if (secret.empty()) return Error("limits: redis: the password file " + Quote(file) + " is empty");
    opts.Password = std::move(secret);
  }
  return {};
}

Result<std::shared_ptr<CounterStore>> NewRedisStore(RedisOptions opts) {
  // A zero or negative deadline is refused, since every call would then time out at once.
  if (opts.Deadline <= std::chrono::milliseconds::zero()) return redisError("the deadline must be positive");
  Result<endpoint> ep = resolve(opts.Address);
  if (!ep.ok()) return ep.error();
  return std::shared_ptr<CounterStore>(std::make_shared<redisStore>(std::move(opts), *ep));
}

}  // namespace gw::limits
