#include "transport/h2_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "transport/grpc_frames.h"
#include "transport/stream_fixture.h"

namespace gw::transport {
namespace {

using testing::Client;
using testing::EchoCall;
using testing::H2UnderTest;
using testing::kEcho;
using testing::Record;

TEST(ParseGrpcTimeoutTest, ReadsEveryUnitAndRefusesTheRest) {
  using std::chrono::nanoseconds;
  const struct {
    std::string value;
    std::optional<nanoseconds> want;
  } cases[] = {
      {"1H", std::chrono::hours(1)},
      {"2M", std::chrono::minutes(2)},
      {"3S", std::chrono::seconds(3)},
      {"100m", std::chrono::milliseconds(100)},
      {"5u", std::chrono::microseconds(5)},
      {"7n", nanoseconds(7)},
      {"0m", nanoseconds(0)},
      {"99999999m", std::chrono::milliseconds(99999999)},
      // Hours past a year are as good as none, and must not overflow.
      {"99999999H", std::chrono::seconds(int64_t{365} * 24 * 3600)},
      {"", std::nullopt},
      {"m", std::nullopt},
      {"123456789m", std::nullopt},  // nine digits
      {"10x", std::nullopt},
      {"-1S", std::nullopt},
      {"1.5S", std::nullopt},
      {" 1S", std::nullopt},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(ParseGrpcTimeout(tc.value), tc.want) << tc.value;
  }
}

TEST(PercentEncodeTest, EncodesWhatIsNotPrintableAsciiAndThePercentSign) {
  EXPECT_EQ(PercentEncode("plain text: ok"), "plain text: ok");
  EXPECT_EQ(PercentEncode("100%\n"), "100%25%0A");
  EXPECT_EQ(PercentEncode("\xc3\xa9\x7f"), "%C3%A9%7F");
}

std::string framed(std::string_view message, char flag = 0) {
  std::string out;
  AppendFramedMessage(out, message);
  out[0] = flag;
  return out;
}

// Feeds `pieces` one after another and collects what comes out.
std::vector<std::string> assemble(MessageReader& reader, const std::vector<std::string>& pieces,
                                  MessageReader::Outcome* last = nullptr) {
  std::vector<std::string> got;
  for (const std::string& piece : pieces) {
    std::string_view rest = piece;
    for (;;) {
      std::string_view message;
      const MessageReader::Outcome o = reader.Next(rest, message);
      if (last != nullptr) *last = o;
      if (o == MessageReader::Outcome::kMessage) {
        got.emplace_back(message);
        continue;
      }
      if (o != MessageReader::Outcome::kNeedMore) return got;
      break;
    }
  }
  return got;
}

TEST(MessageReaderTest, AssemblesMessagesHoweverTheyAreCut) {
  const std::string two = framed("hello") + framed("") + framed(std::string(300, 'x'));
  const std::vector<std::string> want = {"hello", "", std::string(300, 'x')};
  // One piece; every byte alone; cut inside the prefix and inside a body.
  std::vector<std::string> bytes;
  for (char c : two) bytes.emplace_back(1, c);
  const std::vector<std::vector<std::string>> cuts = {
      {two},
      bytes,
      {two.substr(0, 3), two.substr(3, 6), two.substr(9)},
      {two.substr(0, 12), two.substr(12, 100), two.substr(112)},
  };
  for (size_t i = 0; i < cuts.size(); ++i) {
    MessageReader reader(1024);
    EXPECT_EQ(assemble(reader, cuts[i]), want) << "cut " << i;
    EXPECT_FALSE(reader.partial());
  }
}

TEST(MessageReaderTest, RefusesFromThePrefixWithoutBuffering) {
  {
    MessageReader reader(10);
    MessageReader::Outcome last{};
    // Exactly the limit passes; one byte more is refused from its prefix
    // alone, before any of its body came.
    EXPECT_EQ(assemble(reader, {framed(std::string(10, 'a')), framed(std::string(11, 'b')).substr(0, 5)}, &last),
              std::vector<std::string>{std::string(10, 'a')});
    EXPECT_EQ(last, MessageReader::Outcome::kTooLarge);
    EXPECT_EQ(reader.declared(), 11u);
    // A failed reader takes nothing more.
    EXPECT_TRUE(assemble(reader, {framed("c")}).empty());
  }
  {
    MessageReader reader(10);
    MessageReader::Outcome last{};
    EXPECT_TRUE(assemble(reader, {framed("zip", 1)}, &last).empty());
    EXPECT_EQ(last, MessageReader::Outcome::kCompressed);
  }
  {
    MessageReader reader(10);
    EXPECT_TRUE(assemble(reader, {framed("abc").substr(0, 6)}).empty());
    EXPECT_TRUE(reader.partial());
  }
}

// A handler that records how its stream ended, for the server's own refusals.
class RecordingCall final : public CallHandler {
 public:
  explicit RecordingCall(Record& r) : record_(r) { ++record_.created; }
  ~RecordingCall() override { ++record_.destroyed; }
  std::optional<grpc::Status> OnMessage(std::string_view in, std::string& out) override {
    ++record_.messages;
    if (in.starts_with("status:")) return grpc::Status(grpc::StatusCode::ABORTED, std::string(in.substr(7)));
    out.assign(in);
    return std::nullopt;
  }
  grpc::Status OnClosed(bool canceled) override {
    push(canceled ? "canceled" : "half-close");
    return grpc::Status::OK;
  }
  grpc::Status OnReceiveFailed(const grpc::Status& status) override {
    push("receive failed: " + status.error_message());
    return status;
  }

 private:
  void push(std::string what) {
    std::lock_guard lock(record_.mu);
    record_.closes.push_back(std::move(what));
  }
  Record& record_;
};

class H2ServerTest : public ::testing::Test {
 protected:
  void start(H2Options options) {
    options.Threads = 1;
    server_ = std::make_unique<H2UnderTest>(
        [this](const std::string& method) -> std::unique_ptr<CallHandler> {
          if (method != kEcho) return nullptr;
          return std::make_unique<RecordingCall>(record_);
        },
        options);
  }
  void TearDown() override { server_.reset(); }

  void waitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 400 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // A plain TCP connection to the server.
  int dial() {
    const std::string& address = server_->address();
    const auto colon = address.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
    inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    return fd;
  }

  // Reads until the server closes the connection or `timeout` passes;
  // true when it closed.
  static bool closedByServer(int fd, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
    return false;
  }

  // A normal call still works: the server survived what came before.
  void expectServes() {
    Client c(server_->channel(), kEcho);
    ASSERT_TRUE(c.Write("still here"));
    EXPECT_EQ(c.Read(), std::optional<std::string>("still here"));
    c.WritesDone();
    EXPECT_TRUE(c.Finish().ok());
  }

  Record record_;
  std::unique_ptr<H2UnderTest> server_;
};

// A message over the limit is refused from its prefix: the handler hears
// why through OnReceiveFailed, once, and never sees the message.
TEST_F(H2ServerTest, MessageOverTheReceiveLimitIsRefused) {
  H2Options options;
  options.MaxReceiveMessageBytes = 16;
  start(options);
  Client c(server_->channel(), kEcho);
  ASSERT_TRUE(c.Write(std::string(16, 'a')));
  EXPECT_EQ(c.Read(), std::optional<std::string>(std::string(16, 'a')));
  c.Write(std::string(17, 'b'));
  EXPECT_EQ(c.Read(), std::nullopt);
  const grpc::Status status = c.Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(status.error_message(), "grpc: received message larger than max (17 vs. 16)");
  waitFor([&] { return record_.destroyed.load() == 1; });
  EXPECT_EQ(record_.Closes(),
            std::vector<std::string>{"receive failed: grpc: received message larger than max (17 vs. 16)"});
  EXPECT_EQ(record_.messages.load(), 1);
  EXPECT_EQ(server_->server().openStreams(), 0);
}

// The handler's status message reaches the client as it was written,
// whatever bytes it holds.
TEST_F(H2ServerTest, StatusMessageSurvivesPercentEncoding) {
  start({});
  const std::string text = "line one\nline two: 100% \xc3\xa9";
  Client c(server_->channel(), kEcho);
  c.Write("status:" + text);
  EXPECT_EQ(c.Read(), std::nullopt);
  const grpc::Status status = c.Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::ABORTED);
  EXPECT_EQ(status.error_message(), text);
}

// Peers that do not speak HTTP/2, or stop half way, lose their connection
// and nothing else: no handler is made, the server goes on serving.
TEST_F(H2ServerTest, HostilePeersLoseOnlyTheirConnection) {
  H2Options options;
  options.HandshakeTimeout = std::chrono::milliseconds(200);
  start(options);
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  const struct {
    std::string name;
    std::string bytes;
  } cases[] = {
      {"HTTP/1.1 instead of the preface", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"a broken preface", "PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n"},
      {"half a preface, then silence", preface.substr(0, 10)},
      {"the preface and half a frame, then silence", preface + std::string("\x00\x00\x06\x04", 4)},
      {"a frame longer than any SETTINGS allows", preface + std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9) +
                                                      std::string("\xff\xff\xff\x00\x00\x00\x00\x00\x01", 9)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const int fd = dial();
    ASSERT_EQ(::send(fd, tc.bytes.data(), tc.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(tc.bytes.size()));
    EXPECT_TRUE(closedByServer(fd, std::chrono::seconds(3)));
    ::close(fd);
  }
  EXPECT_EQ(record_.created.load(), 0);
  expectServes();
}

// Request headers past the bound fail their stream before any handler is
// made; the connection and the server go on.
TEST_F(H2ServerTest, HugeHeadersFailTheirStreamOnly) {
  start({});
  {
    Client c(server_->channel(), kEcho,
             [](grpc::ClientContext& ctx) { ctx.AddMetadata("x-big", std::string(100 << 10, 'h')); });
    c.Write("x");
    while (c.Read()) {
    }
    EXPECT_NE(c.Finish().error_code(), grpc::StatusCode::OK);
  }
  EXPECT_EQ(record_.messages.load(), 0);
  expectServes();
}

// SETTINGS_MAX_CONCURRENT_STREAMS holds: a stream past it is not opened
// until another ends.
TEST_F(H2ServerTest, MaxConcurrentStreamsHolds) {
  H2Options options;
  options.MaxConcurrentStreams = 2;
  start(options);
  auto a = std::make_unique<Client>(server_->channel(), kEcho);
  Client b(server_->channel(), kEcho);
  ASSERT_TRUE(a->Write("a") && a->Read());
  ASSERT_TRUE(b.Write("b") && b.Read());
  {
    Client c(server_->channel(), kEcho, [](grpc::ClientContext& ctx) {
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(300));
    });
    c.Write("c");
    EXPECT_EQ(c.Read(), std::nullopt);
    EXPECT_EQ(c.Finish().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  }
  EXPECT_EQ(record_.created.load(), 2);
  EXPECT_EQ(server_->server().openStreams(), 2);
  a->WritesDone();
  EXPECT_TRUE(a->Finish().ok());
  a.reset();
  expectServes();
}

// A peer that sends but never takes the answers gets its stream reset once
// the answers waiting for it pass the bound; the handler sees a cancel.
TEST_F(H2ServerTest, PeerThatDoesNotReadLosesItsStream) {
  H2Options options;
  options.MaxReceiveMessageBytes = 512 << 10;
  start(options);
  Client c(server_->channel(), kEcho);
  const std::string chunk(500 << 10, 'z');
  // Twice the bound of 4 MiB, and more, without reading.
  for (int i = 0; i < 40; ++i) {
    if (!c.Write(chunk)) break;
    if (!record_.Closes().empty()) break;
  }
  waitFor([&] { return !record_.Closes().empty(); });
  EXPECT_EQ(record_.Closes(), std::vector<std::string>{"canceled"});
  EXPECT_EQ(server_->server().openStreams(), 0);
  c.context().TryCancel();
  c.Finish();
}

// The drain sends GOAWAY but serves open streams to their end, however
// long they take.
TEST_F(H2ServerTest, DrainWithoutDeadlineWaitsForOpenStreams) {
  start({});
  Client c(server_->channel(), kEcho);
  ASSERT_TRUE(c.Write("one") && c.Read());
  std::atomic<bool> done{false};
  std::thread drain([&] {
    server_->Shutdown(std::nullopt);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done.load());
  ASSERT_TRUE(c.Write("two"));
  EXPECT_EQ(c.Read(), std::optional<std::string>("two"));
  c.WritesDone();
  EXPECT_EQ(c.Read(), std::nullopt);
  EXPECT_TRUE(c.Finish().ok());
  drain.join();
  EXPECT_EQ(record_.Closes(), std::vector<std::string>{"half-close"});
}

}  // namespace
}  // namespace gw::transport
