#include "cmd/envoy.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "errors/quote.h"

extern char** environ;

namespace gw::cmd {
namespace {

// Text of a child's exit, as "exit status 3" or "signal: killed".
std::string DescribeExit(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return "exit status " + std::to_string(info.si_status);
  const int sig = info.si_status;
  std::string name = sig == SIGKILL ? "killed" : sig == SIGTERM ? "terminated" : strsignal(sig);
  return "signal: " + name;
}

// The one-slot result of the waiter thread, plus the cancellation wake-up.
struct WaitSlot {
  std::mutex Mu;
  std::condition_variable CV;
  std::optional<Status> Exit;  // written once by the waiter
  bool Cancelled = false;

  void Put(Status s) {
    {
      std::lock_guard lock(Mu);
      Exit = std::move(s);
    }
    CV.notify_all();
  }
};

}  // namespace

std::vector<std::string> EnvoyRunner::EnvoyArgs(const std::string& bootstrap) const {
  std::vector<std::string> args = {"-c", bootstrap};
  if (!EnvoyLogLevel.empty()) {
    args.push_back("--log-level");
    args.push_back(EnvoyLogLevel);
  }
  args.insert(args.end(), ExtraArgs.begin(), ExtraArgs.end());
  return args;
}

Status EnvoyRunner::Start(const std::shared_ptr<Context>& ctx) const { return Run(ctx, BootstrapPath); }

Status EnvoyRunner::Run(const std::shared_ptr<Context>& ctx, const std::string& bootstrap) const {
  const std::vector<std::string> args = BuildArgs ? BuildArgs(bootstrap) : EnvoyArgs(bootstrap);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(EnvoyBin.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // Standard input from the null device; output and error shared with the
  // gateway; same process group. The gateway blocks SIGINT and SIGTERM in
  // all its threads, so the child gets an empty mask and default handlers.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  Logger.Info("starting envoy", {{"binary", EnvoyBin}, {"bootstrap", bootstrap}});
  pid_t pid = -1;
  const int rc =
      EnvoyBin.empty() ? ENOENT : posix_spawnp(&pid, EnvoyBin.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    return Error::Wrap("start envoy", Error("exec " + Quote(EnvoyBin) + ": " + ErrnoText(rc)));
  }

  // The waiter observes the exit without reaping the child: until the runner
  // reaps it below, the pid cannot be reused, so a late SIGTERM or SIGKILL
  // can only ever reach Envoy (or its zombie).
  auto slot = std::make_shared<WaitSlot>();
  std::thread waiter([pid, slot] {
    siginfo_t info{};
    int r;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      slot->Put(Error("wait: " + ErrnoText(errno)));
    } else if (info.si_code == CLD_EXITED && info.si_status == 0) {
      slot->Put(Status{});
    } else {
      slot->Put(Error(DescribeExit(info)));
    }
  });
  const auto handle = ctx->OnCancel([slot] {
    {
      std::lock_guard lock(slot->Mu);
      slot->Cancelled = true;
    }
    slot->CV.notify_all();
  });

  std::unique_lock lock(slot->Mu);
  slot->CV.wait(lock, [&] { return slot->Exit.has_value() || slot->Cancelled; });
  Status outcome;
  if (!slot->Cancelled) {
    // Envoy ended on its own: always an error for the gateway.
    outcome = slot->Exit->ok() ? Status(Error("envoy exited unexpectedly"))
                               : Status(Error::Wrap("envoy exited", slot->Exit->error()));
  } else {
    // The gateway is stopping. When Envoy's exit is pending too (a Ctrl-C
    // reaches the whole process group), the stop wins: that exit is ours.
    lock.unlock();
    Logger.Info("stopping envoy");
    lock.lock();
    if (!slot->Exit) {
      ::kill(pid, SIGTERM);
      if (!slot->CV.wait_for(lock, KillAfter, [&] { return slot->Exit.has_value(); })) {
        ::kill(pid, SIGKILL);
        slot->CV.wait(lock, [&] { return slot->Exit.has_value(); });
      }
    }
  }
  lock.unlock();
  if (handle) ctx->RemoveCallback(*handle);
  waiter.join();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return outcome;
}

std::unique_ptr<EnvoyRunner> NewEnvoyRunner(std::string bootstrap_path, std::string envoy_bin,
                                            std::string envoy_log_level, std::vector<std::string> extra_args,
                                            log::Logger logger) {
  if (bootstrap_path.empty()) return nullptr;
  auto runner = std::unique_ptr<EnvoyRunner>(new EnvoyRunner{std::move(bootstrap_path), std::move(envoy_bin),
                                                             std::move(envoy_log_level), std::move(extra_args), nullptr,
                                                             std::move(logger)});
  return runner;
}

}  // namespace gw::cmd
