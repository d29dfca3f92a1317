/*
 * Tests NewEnvoyRunner's argument list and EnvoyRunner::Start, running small shell scripts that
 * FakeEnvoy writes into a fresh temporary directory. Start runs the binary and returns when it
 * exits or when the context is cancelled. An exit on its own is an error, even with status 0.
 * Cancellation sends SIGTERM, sends SIGKILL after KillAfter if the process keeps running, and
 * returns OK. Harness builds a runner for the bootstrap /etc/envoy.yaml at log level warning,
 * logging to a CaptureSink with component envoy bound, so tests can count the starting and
 * stopping records.
 */
#include "cmd/envoy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/capture_sink.h"

namespace gw::cmd {
namespace {

using namespace std::chrono_literals;

// Writes an executable stand-in for Envoy and removes it afterwards.
class FakeEnvoy {
 public:
  explicit FakeEnvoy(const std::string& body) {
    char tmpl[] = "/tmp/fake-envoy-XXXXXX";
    // mkdtemp rewrites the X's of tmpl in place, which is why the template is a writable array
    // rather than a literal.
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/envoy";
    // The temporary stream is flushed and closed at the end of this statement, before chmod, and
    // the shebang line lets the script be executed directly.
    std::ofstream(path_) << "#!/bin/sh\n" << body << "\n";
    chmod(path_.c_str(), 0755);
  }
  // The args file is removed too, because some scripts write it, and rmdir works only on an empty
  // directory.
  ~FakeEnvoy() {
    unlink(path_.c_str());
    unlink((dir_ + "/args").c_str());
    rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }
  std::string argsFile() const { return dir_ + "/args"; }

 private:
  std::string dir_, path_;
};

struct Harness {
  std::shared_ptr<testing::CaptureSink> sink = std::make_shared<testing::CaptureSink>();
  std::unique_ptr<EnvoyRunner> runner;

  Harness(const std::string& bin, std::vector<std::string> extra = {}) {
    runner = NewEnvoyRunner("/etc/envoy.yaml", bin, "warning", std::move(extra),
                            log::Logger(sink, log::kDebug).With({{"component", "envoy"}}));
  }
};

// The arguments are always -c and the bootstrap, then --log-level and the level when a level is
// given, then the extra arguments in order. An empty bootstrap path makes NewEnvoyRunner return
// nullptr.
TEST(EnvoyArgsTest, Vector) {
  struct Case {
    std::string level;
    std::vector<std::string> extra, want;
  } cases[] = {
      {"warning", {"A", "B"}, {"-c", "/b.yaml", "--log-level", "warning", "A", "B"}},
      {"warning", {}, {"-c", "/b.yaml", "--log-level", "warning"}},
      {"", {"--concurrency", "2"}, {"-c", "/b.yaml", "--concurrency", "2"}},
  };
  for (const auto& c : cases) {
    auto runner = NewEnvoyRunner("/b.yaml", "envoy", c.level, c.extra, log::Default());
    ASSERT_NE(runner, nullptr);
    EXPECT_EQ(runner->EnvoyArgs("/b.yaml"), c.want);
  }
  EXPECT_EQ(NewEnvoyRunner("", "envoy", "warning", {}, log::Default()), nullptr);
  // No defaulting: an empty binary stays empty.
  EXPECT_EQ(NewEnvoyRunner("/b", "", "", {}, log::Default())->EnvoyBin, "");
}

TEST(EnvoyRunnerTest, PassesArgumentsAndNullStdin) {
  FakeEnvoy fake("");
  // The stand-in records its arguments and what reading stdin gives.
  std::ofstream(fake.path()) << "#!/bin/sh\necho \"$0|$*\" > " << fake.argsFile() << "\ncat >> " << fake.argsFile()
                             << "\nexit 0\n";
  Harness h(fake.path(), {"A", "B"});
  const Status s = h.runner->Start(Context::Background());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "envoy exited unexpectedly");
  std::ifstream in(fake.argsFile());
  std::string recorded((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(recorded, fake.path() + "|-c /etc/envoy.yaml --log-level warning A B\n");
  const auto starting = h.sink->WithMessage("starting envoy");
  ASSERT_EQ(starting.size(), 1u);
  // The starting record must carry component, binary and bootstrap next to each other and in this
  // order.
  EXPECT_NE(
      starting[0].find("\"component\":\"envoy\",\"binary\":\"" + fake.path() + "\",\"bootstrap\":\"/etc/envoy.yaml\""),
      std::string::npos)
      << starting[0];
}

TEST(EnvoyRunnerTest, ExitOnItsOwnIsAnError) {
  struct Case {
    std::string script, want;
  } cases[] = {
      {"exit 3", "envoy exited: exit status 3"},
      {"kill -9 $$", "envoy exited: signal: killed"},
      {"exit 0", "envoy exited unexpectedly"},
  };
  for (const auto& c : cases) {
    FakeEnvoy fake(c.script);
    Harness h(fake.path());
    const Status s = h.runner->Start(Context::Background());
    ASSERT_FALSE(s.ok()) << c.script;
    EXPECT_EQ(s.error().message(), c.want);
  }
}

TEST(EnvoyRunnerTest, MissingBinary) {
  // An absolute path that does not exist, a bare name, and an empty name all fail to start. The
  // starting record is still logged once, before the failure.
  for (const std::string bin : {"/nonexistent/envoy", "no-such-envoy-binary-here", ""}) {
    Harness h(bin);
    const Status s = h.runner->Start(Context::Background());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message().rfind("start envoy: ", 0), 0u) << s.error().message();
    EXPECT_EQ(h.sink->WithMessage("starting envoy").size(), 1u);
  }
}

TEST(EnvoyRunnerTest, CancellationStopsWithSigterm) {
  // exec replaces the shell with sleep, so SIGTERM reaches sleep directly. Returning well before
  // 5s shows the runner did not wait out the 30 seconds.
  FakeEnvoy fake("exec sleep 30");
  Harness h(fake.path());
  auto ctx = Context::Background();
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx->Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  const Status s = h.runner->Start(ctx);
  canceller.join();
  EXPECT_TRUE(s.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(h.sink->WithMessage("stopping envoy").size(), 1u);
}

TEST(EnvoyRunnerTest, StopWinsWhenEnvoyExitsAtTheSameTime) {
  // As with a Ctrl-C that reaches Envoy and the gateway together: the
  // context is already cancelled when Envoy's own exit comes in.
  for (int i = 0; i < 5; ++i) {
    FakeEnvoy fake("exit 1");
    Harness h(fake.path());
    auto ctx = Context::Background();
    ctx->Cancel();
    const Status s = h.runner->Start(ctx);
    EXPECT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(h.sink->WithMessage("stopping envoy").size(), 1u);
  }
}

TEST(EnvoyRunnerTest, IgnoredSigtermEndsInSigkill) {
  // The trap ignores SIGTERM, so only SIGKILL, sent 300ms after the cancel, ends the script,
  // roughly half a second after the start.
  FakeEnvoy fake("trap '' TERM\nwhile :; do sleep 0.05; done");
  Harness h(fake.path());
  h.runner->KillAfter = 300ms;
  auto ctx = Context::Background();
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx->Cancel();
  });
  const Status s = h.runner->Start(ctx);
  canceller.join();
  EXPECT_TRUE(s.ok());  // the exit status after SIGKILL is not examined
}

}  // namespace
}  // namespace gw::cmd
