#include "limits/redis_store.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "limits/limiter.h"
#include "limits/limits_fixture.h"
#include "support/capture_sink.h"

extern char** environ;

namespace gw::limits {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using steady = std::chrono::steady_clock;

std::string redisBinary() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/usr/sbin"}) {
    std::string p = std::string(dir) + "/redis-server";
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

// One real redis-server on a Unix socket in a private directory, without
// persistence, stopped by pid.
class RedisServer {
 public:
  explicit RedisServer(std::vector<std::string> extra = {}) : extra_(std::move(extra)) {
    char tmpl[] = "/tmp/limits-redis-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    socket_ = dir_ + "/redis.sock";
  }
  ~RedisServer() {
    Kill(SIGKILL);
    std::filesystem::remove_all(dir_);
  }

  bool Start() {
    std::vector<std::string> args = {redisBinary(),  "--port", "0",     "--unixsocket", socket_,      "--save", "",
                                     "--appendonly", "no",     "--dir", dir_,           "--loglevel", "warning"};
    args.insert(args.end(), extra_.begin(), extra_.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    // Ready once the socket accepts a connection.
    for (int i = 0; i < 500; ++i) {
      if (connectable()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  void Kill(int sig) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    if (sig == SIGKILL || sig == SIGTERM) {
      ::waitpid(pid_, nullptr, 0);
      pid_ = 0;
      std::filesystem::remove(socket_);
    }
  }

  std::string Address() const { return "unix:" + socket_; }

 private:
  bool connectable() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::snprintf(un.sun_path, sizeof un.sun_path, "%s", socket_.c_str());
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&un), sizeof un) == 0;
    ::close(fd);
    return ok;
  }

  std::vector<std::string> extra_;
  std::string dir_, socket_;
  pid_t pid_ = 0;
};

class RedisStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (redisBinary().empty()) GTEST_SKIP() << "redis-server is not installed (Debian package redis-server)";
    server = std::make_unique<RedisServer>(serverArgs());
    ASSERT_TRUE(server->Start()) << "redis-server did not start";
  }

  virtual std::vector<std::string> serverArgs() const { return {}; }

  // Options for tests that are not about the deadline. Five gateways build
  // on this machine's two cores at once, and a loaded machine can hold a
  // loopback round trip past the default 50 ms; a late call is a failed
  // one, which is not what those tests look at.
  static RedisOptions patient() {
    RedisOptions opts;
    opts.Deadline = std::chrono::seconds(2);
    return opts;
  }

  std::shared_ptr<CounterStore> store(RedisOptions opts = patient()) {
    opts.Address = server->Address();
    Result<std::shared_ptr<CounterStore>> s = NewRedisStore(opts);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? *s : nullptr;
  }

  std::unique_ptr<Limiter> limiter(std::shared_ptr<CounterStore> s) {
    return std::make_unique<Limiter>(LimiterOptions{std::move(s), metrics, log::Logger(sink, log::kInfo), {}});
  }

  static std::shared_ptr<const Config> decode(std::string_view text) {
    auto cfg = DecodeLimits(text);
    EXPECT_TRUE(cfg.ok());
    return cfg.ok() ? *cfg : nullptr;
  }

  std::unique_ptr<RedisServer> server;
  std::shared_ptr<testing::RecordingMetrics> metrics = std::make_shared<testing::RecordingMetrics>();
  std::shared_ptr<gw::testing::CaptureSink> sink = std::make_shared<gw::testing::CaptureSink>();
  const identity::TenantContext alice{"default", "team-a", "alice", "", false};
  const identity::TenantContext bob{"default", "team-b", "bob", "", false};
};

// 100 tokens per request: 25 prompt + 75 allowance.
const RequestFacts kRequest{"m", 100, 75, std::nullopt};

TEST_F(RedisStoreTest, TwoReplicasShareOneBudgetWithoutOvershoot) {
  auto cfg = decode(R"({"Rules": [{"TokensPerMinute": 5000}]})");
  // Two limiters with their own connections, as two gateway replicas.
  auto a = limiter(store());
  auto b = limiter(store());
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      Limiter& l = t % 2 == 0 ? *a : *b;
      for (int i = 0; i < 20; ++i) {
        Decision d = l.Reserve(cfg, alice, kRequest);
        if (d.Outcome != Outcome::kAdmitted) continue;
        ++admitted;
        l.Settle(d.ReservationID, Usage::Reported(25, 75));
      }
    });
  }
  for (auto& th : threads) th.join();
  // 160 requests of 100 tokens against 5000: the drain during the run may
  // let one or two more through, never fewer than the limit holds.
  EXPECT_GE(admitted.load(), 50);
  EXPECT_LE(admitted.load(), 52);
  EXPECT_THAT(metrics->Events(), ::testing::Not(::testing::Contains(HasSubstr("store_failed"))));

  Decision refused = a->Reserve(cfg, alice, kRequest);
  EXPECT_EQ(refused.Outcome, Outcome::kRefused);
  EXPECT_EQ(refused.Type, "tokens");
  EXPECT_GE(refused.RetryAfterSeconds, 1);
  EXPECT_LE(refused.RetryAfterSeconds, 2);  // 100 tokens drain in 1.2 s
  // Another tenant is unaffected.
  EXPECT_EQ(b->Reserve(cfg, bob, kRequest).Outcome, Outcome::kAdmitted);
}

TEST_F(RedisStoreTest, SettlementCorrectsTheSharedCounters) {
  auto cfg = decode(R"({"Rules": [{"TokensPerDay": 1000}]})");
  auto l = limiter(store());
  Decision d = l->Reserve(cfg, alice, kRequest);
  ASSERT_EQ(d.Outcome, Outcome::kAdmitted);
  EXPECT_EQ(l->Settle(d.ReservationID, Usage::Reported(400, 100)).Applied, true);
  // 500 used and 100 more reserved: 400 remain (drain over a day is far
  // below a token during the test).
  Decision next = l->Reserve(cfg, alice, kRequest);
  std::string remaining;
  for (const Header& h : next.Headers) {
    if (h.Name == kRemainingTokensHeader) remaining = h.Value;
  }
  EXPECT_EQ(remaining, "400");
}

TEST_F(RedisStoreTest, KilledServerFollowsOnStoreErrorWithinTheDeadlineAndRestartResumes) {
  auto cfg = decode(R"({"Rules": [{"Match": {"Namespace": "team-b"}, "RequestsPerMinute": 2, "OnStoreError": "deny"},
                                  {"RequestsPerMinute": 2}]})");
  RedisOptions opts;
  // Wide enough that a reconnect on a loaded machine is not late, short
  // enough to show that no call waits on a dead server.
  opts.Deadline = std::chrono::milliseconds(200);
  opts.ReconnectBackoff = std::chrono::milliseconds(100);
  auto l = limiter(store(opts));
  ASSERT_EQ(l->Reserve(cfg, alice, kRequest).Outcome, Outcome::kAdmitted);  // a pooled connection now exists

  server->Kill(SIGKILL);
  const auto timed = [](auto call) {
    const auto start = steady::now();
    Decision d = call();
    // Generous bound for sanitizer builds; what matters is that no call
    // waits on a dead server.
    EXPECT_LT(steady::now() - start, std::chrono::milliseconds(500));
    return d;
  };
  for (int i = 0; i < 3; ++i) {
    Decision allowed = timed([&] { return l->Reserve(cfg, alice, kRequest); });
    Decision denied = timed([&] { return l->Reserve(cfg, bob, kRequest); });
    EXPECT_EQ(allowed.Outcome, Outcome::kAdmitted);
    EXPECT_EQ(denied.Outcome, Outcome::kUnavailable);
    EXPECT_EQ(denied.RetryAfterSeconds, 1);
  }
  EXPECT_THAT(metrics->Events(), ::testing::Contains("store_failed reserve error"));

  ASSERT_TRUE(server->Start());
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // past the reconnect back-off
  // Counting resumes: the fresh server counts again from nothing.
  EXPECT_EQ(l->Reserve(cfg, bob, kRequest).Outcome, Outcome::kAdmitted);
  EXPECT_EQ(l->Reserve(cfg, bob, kRequest).Outcome, Outcome::kAdmitted);
  EXPECT_EQ(l->Reserve(cfg, bob, kRequest).Outcome, Outcome::kRefused);

  // A restart between two calls: the pooled connection is dead, and the
  // next call finds a live one without failing the request.
  server->Kill(SIGKILL);
  ASSERT_TRUE(server->Start());
  const size_t failures = metrics->Events().size();
  Decision after = l->Reserve(cfg, bob, kRequest);
  EXPECT_EQ(after.Outcome, Outcome::kAdmitted);
  EXPECT_FALSE(after.Headers.empty());  // counted by the store, not admitted unchecked
  const std::vector<std::string> events = metrics->Events();
  EXPECT_THAT(std::vector<std::string>(events.begin() + static_cast<ptrdiff_t>(failures), events.end()),
              ElementsAre("decided default/team-b admitted none"));
}

TEST_F(RedisStoreTest, StalledServerTimesOutAtTheDeadline) {
  RedisOptions opts;
  opts.Deadline = std::chrono::milliseconds(50);
  auto s = store(opts);
  const std::string_view budget = "gwl:{t:test}";
  CounterCharge c{0, Window{10, 60}, 1};
  WindowState st;
  ASSERT_TRUE(s->Reserve(budget, std::span(&c, 1), std::span(&st, 1)).ok());

  server->Kill(SIGSTOP);  // accepts nothing, answers nothing
  const auto start = steady::now();
  Result<bool> r = s->Reserve(budget, std::span(&c, 1), std::span(&st, 1));
  const auto took = steady::now() - start;
  server->Kill(SIGCONT);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrStoreTimeout())) << r.error().message();
  EXPECT_GE(took, std::chrono::milliseconds(45));
  EXPECT_LT(took, std::chrono::milliseconds(500));
  // The late connection was dropped: the next call gets a clean answer.
  EXPECT_TRUE(s->Reserve(budget, std::span(&c, 1), std::span(&st, 1)).ok());
}

class RedisAuthTest : public RedisStoreTest {
 protected:
  std::vector<std::string> serverArgs() const override { return {"--requirepass", "s3cret"}; }
};

TEST_F(RedisAuthTest, PasswordFromTheEnvironment) {
  const std::string_view budget = "gwl:{t:auth}";
  CounterCharge c{0, Window{10, 60}, 1};
  WindowState st;
  std::map<std::string, std::string> env = {{std::string(kRedisPasswordEnv), "s3cret"}};
  RedisOptions opts = patient();
  ASSERT_TRUE(RedisSecretsFromEnvironment(opts, [&](const char* name) -> const char* {
                auto it = env.find(name);
                return it == env.end() ? nullptr : it->second.c_str();
              }).ok());
  auto good = store(opts);
  EXPECT_TRUE(good->Reserve(budget, std::span(&c, 1), std::span(&st, 1)).ok());
  EXPECT_TRUE(good->Reserve(budget, std::span(&c, 1), std::span(&st, 1)).ok());  // pooled, already authenticated

  opts.Password = "wrong";
  Result<bool> bad = store(opts)->Reserve(budget, std::span(&c, 1), std::span(&st, 1));
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().message(), HasSubstr("limits: redis: auth"));
  Result<bool> none = store()->Reserve(budget, std::span(&c, 1), std::span(&st, 1));
  ASSERT_FALSE(none.ok());
  EXPECT_THAT(none.error().message(), HasSubstr("NOAUTH"));
}

TEST(RedisOptions, BadAddressesAreRefused) {
  for (std::string_view addr : {"", "localhost", "localhost:", ":6379", "[::1", "unix:", "a:b:c"}) {
    RedisOptions opts;
    opts.Address = std::string(addr);
    Result<std::shared_ptr<CounterStore>> s = NewRedisStore(opts);
    ASSERT_FALSE(s.ok()) << addr;
    EXPECT_THAT(s.error().message(), ::testing::StartsWith("limits: redis: ")) << addr;
  }
  RedisOptions zero;
  zero.Address = "127.0.0.1:6379";
  zero.Deadline = std::chrono::milliseconds(0);
  EXPECT_FALSE(NewRedisStore(zero).ok());
  zero.Deadline = std::chrono::milliseconds(50);
  EXPECT_TRUE(NewRedisStore(zero).ok());  // nothing is dialled until the first call
}

TEST(RedisOptions, SecretsComeFromTheEnvironmentOrAFile) {
  const std::string dir = std::filesystem::temp_directory_path() / ("limits-secret-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream(dir + "/pw") << "from-file\n";
    std::ofstream(dir + "/empty") << "\n";
  }
  struct Case {
    std::string_view name;
    std::map<std::string, std::string> env;
    std::string password, error;
  };
  const Case cases[] = {
      {"nothing set", {}, "", ""},
      {"variable", {{"GATEWAY_LIMITS_REDIS_PASSWORD", "pw"}}, "pw", ""},
      {"file, newline removed", {{"GATEWAY_LIMITS_REDIS_PASSWORD_FILE", dir + "/pw"}}, "from-file", ""},
      {"both",
       {{"GATEWAY_LIMITS_REDIS_PASSWORD", "pw"}, {"GATEWAY_LIMITS_REDIS_PASSWORD_FILE", dir + "/pw"}},
       "",
       "not both"},
      {"missing file", {{"GATEWAY_LIMITS_REDIS_PASSWORD_FILE", dir + "/nope"}}, "", "cannot read"},
      {"empty file", {{"GATEWAY_LIMITS_REDIS_PASSWORD_FILE", dir + "/empty"}}, "", "is empty"},
      {"tls asked for", {{"GATEWAY_LIMITS_REDIS_TLS", "1"}}, "", "TLS"},
  };
  for (const Case& c : cases) {
    RedisOptions opts;
    Status st = RedisSecretsFromEnvironment(opts, [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    if (c.error.empty()) {
      ASSERT_TRUE(st.ok()) << c.name << ": " << st.error().message();
      EXPECT_EQ(opts.Password, c.password) << c.name;
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_THAT(st.error().message(), HasSubstr(c.error)) << c.name;
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace gw::limits
