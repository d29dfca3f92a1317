/*
 * Tests the listener factories through their results: `NewListener` gives a unix listener when a
 * socket path is given (the TCP address is then ignored), and a TCP one otherwise. The unix tests
 * check that the socket file is created owner-only, that the process umask comes back unchanged,
 * that a leftover socket is replaced, and that anything that is not a socket is left untouched
 * with an exact error. The TCP tests check the reported bound address, the error texts, and that
 * `Close` ends every current and later `Accept` with `ErrListenerClosed`.
 */
#include "transport/listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

namespace gw::transport {
namespace {

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/gw-listener-XXXXXX";
    // mkdtemp fills in the XXXXXX of tmpl in place, so each test gets its own directory and socket
    // path.
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/ext_proc.sock";
  }
  // Removes the directory with everything the tests left in it, including objects the listener
  // refused to touch.
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  // lstat, not stat, so a symlink reports its own mode rather than its target's; on failure the
  // zeroed struct yields mode 0.
  mode_t Mode(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0);
    return st.st_mode;
  }

  // Leaves a socket file behind, as a killed earlier run would.
  void MakeStaleSocket(const std::string& p) {
    // Binding a unix socket creates its file, and closing the descriptor does not remove it, so
    // the file stays behind with no listener.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, p.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
  }

  std::string dir_, path_;
};

TEST_F(ListenerTest, FreshSocketIsOwnerOnlyAndMaskIsRestored) {
  // A 0022 mask alone would leave 0755, so seeing 0700 shows the listener sets its own mask; the
  // caller's mask is saved and restored at the end.
  const mode_t before = umask(0022);
  {
    auto l = NewListener("not an address", path_);  // TCP address ignored
    ASSERT_TRUE(l.ok()) << l.error().message();
    EXPECT_EQ((*l)->network(), "unix");
    EXPECT_EQ((*l)->address(), path_);
    EXPECT_TRUE(S_ISSOCK(Mode(path_)));
    // 07777 drops the file-type bits and keeps the permission, setuid, setgid and sticky bits.
    EXPECT_EQ(Mode(path_) & 07777, 0700u);
    // umask returns the mask it replaces, so reading 0022 back proves the listener put the mask
    // back after creating the socket.
    const mode_t now = umask(0022);
    EXPECT_EQ(now, 0022u);
  }
  // Closing the listener removes the socket file.
  EXPECT_NE(access(path_.c_str(), F_OK), 0);
  umask(before);
}

TEST_F(ListenerTest, StaleSocketIsReplaced) {
  MakeStaleSocket(path_);
  auto l = newUnixListener(path_);
  ASSERT_TRUE(l.ok()) << l.error().message();
  EXPECT_EQ(Mode(path_) & 07777, 0700u);
}

TEST_F(ListenerTest, RefusesAnythingThatIsNotASocket) {
  const std::string socket_target = dir_ + "/real.sock";
  MakeStaleSocket(socket_target);
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"regular file", [](const std::string& p) { std::ofstream(p) << "keep me"; }},
      {"directory", [](const std::string& p) { mkdir(p.c_str(), 0755); }},
      {"symlink to socket", [&](const std::string& p) { ASSERT_EQ(symlink(socket_target.c_str(), p.c_str()), 0); }},
      {"dangling symlink", [](const std::string& p) { ASSERT_EQ(symlink("/nonexistent", p.c_str()), 0); }},
      {"fifo", [](const std::string& p) { mkfifo(p.c_str(), 0600); }},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string p = dir_ + "/obj" + std::to_string(i++);
    c.make(p);
    struct stat before {};
    ASSERT_EQ(lstat(p.c_str(), &before), 0);
    // Each case must fail with the exact message and leave the object as it was, with the same
    // inode and mode. lstat does not follow links, so even a symlink to a live socket counts as
    // "not a socket".
    auto l = newUnixListener(p);
    ASSERT_FALSE(l.ok()) << c.what;
    EXPECT_EQ(l.error().message(), "refusing to remove \"" + p + "\": not a socket") << c.what;
    struct stat after {};
    ASSERT_EQ(lstat(p.c_str(), &after), 0) << c.what;
    EXPECT_EQ(before.st_ino, after.st_ino) << c.what;
    EXPECT_EQ(before.st_mode, after.st_mode) << c.what;
  }
  // obj0 is the regular file, and its unchanged content shows it was not truncated or rewritten.
  std::ifstream in(dir_ + "/obj0");
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "keep me");
}

TEST_F(ListenerTest, ErrorTexts) {
  struct Case {
    std::string path;
    std::string prefix;
  } cases[] = {
      {dir_ + "/missing/dir/sock", "listen unix \"" + dir_ + "/missing/dir/sock\": "},
      {"/" + std::string(200, 'x'), "listen unix \"/" + std::string(200, 'x') + "\": "},
  };
  for (const auto& c : cases) {
    // Only the prefix is compared, since the rest is the system's error text; the 201-character
    // path is longer than sun_path.
    auto l = newUnixListener(c.path);
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(l.error().message().rfind(c.prefix, 0), 0u) << l.error().message();
  }
  // A file where a directory should be makes the examination itself fail.
  std::ofstream(dir_ + "/file") << "x";
  // Here the examination fails with ENOTDIR and is reported as "stat socket", before any listen is
  // tried.
  auto l = newUnixListener(dir_ + "/file/sock");
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().message(), "stat socket \"" + dir_ + "/file/sock\": not a directory");
}

TEST(TcpListenerTest, BindsAndReportsTheActualAddress) {
  // Port 0 lets the kernel choose one, so address() reports the real port, not ":0".
  auto l = NewListener("127.0.0.1:0", "");
  ASSERT_TRUE(l.ok()) << l.error().message();
  EXPECT_EQ((*l)->network(), "tcp");
  EXPECT_EQ((*l)->address().rfind("127.0.0.1:", 0), 0u);
  EXPECT_NE((*l)->address(), "127.0.0.1:0");
  // The same port again is in use.
  auto again = NewListener((*l)->address(), "");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "listen tcp \"" + (*l)->address() + "\": address already in use");
  auto bad = NewListener("no-port", "");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("listen tcp \"no-port\": ", 0), 0u);
}

TEST(TcpListenerTest, AcceptReturnsConnectionsUntilClosed) {
  auto l = NewListener("127.0.0.1:0", "");
  ASSERT_TRUE(l.ok());
  // A waiting client is accepted.
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string& bound = (*l)->address();
  // The port is the text after the last colon of the bound address.
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(bound.substr(bound.rfind(':') + 1))));
  ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  Result<int> conn = (*l)->Accept();
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  EXPECT_GE(*conn, 0);
  ::close(*conn);
  ::close(client);

  // Close wakes a waiting Accept, which reports the close, not an errno.
  std::optional<Result<int>> accepted;
  std::thread acceptor([&] { accepted.emplace((*l)->Accept()); });
  // The pause gives the thread time to block in Accept before Close; if it has not blocked yet,
  // the later-call rule gives the same result.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  (*l)->Close();
  acceptor.join();
  ASSERT_TRUE(accepted.has_value());
  ASSERT_FALSE(accepted->ok());
  EXPECT_TRUE(accepted->error().Is(ErrListenerClosed()));
  EXPECT_TRUE((*l)->closed());
  // And so does every later call.
  Result<int> after = (*l)->Accept();
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(after.error().Is(ErrListenerClosed()));
}

}  // namespace
}  // namespace gw::transport
