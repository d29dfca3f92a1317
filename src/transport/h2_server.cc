#include "transport/h2_server.h"

#include <nghttp2/nghttp2.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "errors/quote.h"
#include "transport/grpc_frames.h"
#include "transport/guards.h"

namespace gw::transport {
namespace {

using Clock = std::chrono::steady_clock;

// The request headers one stream may send, counted as HPACK counts them
// (name, value and 32 bytes each). Envoy's ext_proc streams send a few
// hundred bytes; anything near this is hostile.
constexpr size_t kMaxHeaderListBytes = 64 << 10;

// Per-stream receive window: a buffered body of several MiB arrives
// without waiting for a window update every 64 KiB. The Connection's
// window is larger so that one stream's body does not stall the others.
constexpr int32_t kStreamWindowBytes = 1 << 20;
constexpr int32_t kConnectionWindowBytes = 16 << 20;

// Incoming RST_STREAM frames a connection may send: a burst, then so many
// a second.
constexpr uint64_t kResetBurst = 100'000;
constexpr uint64_t kResetsPerSecond = 100'000;

// Output gathered from nghttp2 before one write to the socket.
constexpr size_t kWriteBatchBytes = 64 << 10;

// Reads per readiness event, so one busy Connection cannot starve the
// others on its loop.
constexpr int kReadsPerEvent = 4;
constexpr size_t kReadBufferBytes = 64 << 10;

// Answers queued on one stream that the peer has not taken, at most (at
// least this, and twice the receive limit).
constexpr size_t kMinOutputCapBytes = 4 << 20;

constexpr std::string_view kGrpcContentType = "application/grpc";

nghttp2_nv Header(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

std::optional<std::chrono::nanoseconds> ParseGrpcTimeout(std::string_view value) {
  if (value.size() < 2 || value.size() > 9) return std::nullopt;
  const char unit = value.back();
  const std::string_view digits = value.substr(0, value.size() - 1);
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() || n < 0) return std::nullopt;
  // At most 8 digits, so hours fit in nanoseconds only up to a point:
  // anything past a year is as good as none.
  constexpr int64_t kYearSeconds = int64_t{365} * 24 * 3600;
  switch (unit) {
    case 'H':
      return std::chrono::seconds(std::min(n * 3600, kYearSeconds));
    case 'M':
      return std::chrono::seconds(std::min(n * 60, kYearSeconds));
    case 'S':
      return std::chrono::seconds(std::min(n, kYearSeconds));
    case 'm':
      return std::chrono::milliseconds(n);
    case 'u':
      return std::chrono::microseconds(n);
    case 'n':
      return std::chrono::nanoseconds(n);
    default:
      return std::nullopt;
  }
}

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c <= 0x7e && c != '%') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

namespace {

class Connection;

// One HTTP/2 stream carrying one gRPC call.
struct CallStream {
  CallStream(int32_t streamId, size_t limit) : Id(streamId), Reader(limit) {}

  const int32_t Id;
  std::unique_ptr<CallHandler> Handler;  // set while the handler has not seen its end
  MessageReader Reader;
  // Until the request headers are complete.
  std::string Path;
  std::string Encoding;
  std::optional<std::chrono::nanoseconds> Timeout;
  size_t HeaderBytes = 0;
  bool Post = false;
  bool GrpcContentType = false;
  bool Started = false;  // request headers handled
  // Answers not yet taken by nghttp2, framed.
  std::string Out;
  size_t OutTaken = 0;
  bool ResponseSubmitted = false;  // headers (and the data source) submitted
  bool Finishing = false;          // the status follows once `Out` is sent
  bool RemoteClosed = false;       // the client half-closed
  grpc::StatusCode Code = grpc::StatusCode::OK;
  std::string CodeText;
  std::string Message;  // percent-encoded
  bool HasTimer = false;
  std::multimap<Clock::time_point, std::pair<Connection*, int32_t>>::iterator Timer;
};

}  // namespace

class H2Server::Loop {
 public:
  using Timers = std::multimap<Clock::time_point, std::pair<Connection*, int32_t>>;

  Loop(H2Server& server, int epoll, int wake) : server_(server), epoll_(epoll), wake_(wake) {}
  ~Loop();

  void Run();
  // From other threads.
  bool Hand(int fd);
  void Drain(std::optional<Clock::time_point> deadline);
  void WaitDrained();
  void RequestStop();
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  void StartThread() {
    thread_ = std::thread([this] { Run(); });
  }

  std::unique_ptr<CallHandler> newHandler(const std::string& path) { return server_.factory_(path); }
  const H2Options& options() const { return server_.options_; }
  Timers& timers() { return timers_; }
  std::string& scratch() { return scratch_; }
  bool draining() const { return draining_; }
  void streamOpened() { server_.open_.fetch_add(1, std::memory_order_relaxed); }
  void streamEnded() { server_.open_.fetch_sub(1, std::memory_order_release); }
  void closeLater(Connection* c);

 private:
  void wakeUp();
  void takeIncoming();
  void fireTimers();
  void reap();
  int waitMillis() const;

  H2Server& server_;
  const int epoll_;
  const int wake_;
  std::thread thread_;
  std::unordered_map<Connection*, std::unique_ptr<Connection>> conns_;
  std::vector<Connection*> dead_;
  Timers timers_;
  std::string scratch_;  // the handler's answer, reused across messages
  std::unique_ptr<char[]> readBuffer_{new char[kReadBufferBytes]};

  // Shared with other threads.
  std::mutex mu_;
  std::condition_variable drained_;
  std::vector<int> incoming_;
  bool drainAsked_ = false;
  bool stopAsked_ = false;
  bool drainedAll_ = false;
  std::optional<Clock::time_point> drainDeadline_;

  // Loop thread only.
  bool draining_ = false;
  bool stopping_ = false;
};

namespace {

// One client Connection, owned by its loop.
class Connection {
 public:
  Connection(H2Server::Loop& loop, int fd, int epoll) : loop_(loop), fd_(fd), epoll_(epoll) {}
  ~Connection() {
    if (session_ != nullptr) nghttp2_session_del(session_);
    ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool Open();
  void OnEvent(uint32_t events, char* buffer);
  void StartDrain();
  void CancelAll();
  void FireTimer(int32_t streamId);
  void FireHandshakeTimer();
  // Writes what nghttp2 has, and closes the Connection when it is over.
  void Flush();
  bool closed() const { return closed_; }

  bool HasHandshakeTimer = false;
  H2Server::Loop::Timers::iterator HandshakeTimer;

 private:
  // nghttp2's callbacks.
  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t flags, void* self);
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int onFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int onDataChunk(nghttp2_session*, uint8_t flags, int32_t streamId, const uint8_t* data, size_t len,
                         void* self);
  static int onStreamClose(nghttp2_session*, int32_t streamId, uint32_t errorCode, void* self);
  static ssize_t readAnswer(nghttp2_session*, int32_t streamId, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source* source, void* self);

  CallStream* find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }
  void startCall(CallStream& s);
  void deliver(CallStream& s, std::string_view message);
  void remoteClosed(CallStream& s);
  void finish(CallStream& s, grpc::StatusCode code, std::string_view message);
  void refuse(CallStream& s, std::string_view status, grpc::StatusCode code, std::string_view message);
  void endHandler(CallStream& s, bool canceled);
  void cancelTimer(CallStream& s);
  void submitFinalGoaway();
  size_t outputCap() const { return 2 * std::max(loop_.options().MaxReceiveMessageBytes, kMinOutputCapBytes); }
  void close();
  bool writeOut();
  void watch(uint32_t events);

  H2Server::Loop& loop_;
  const int fd_;
  const int epoll_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<int32_t, std::unique_ptr<CallStream>> streams_;
  std::string pending_;  // bytes for the socket that it has not taken yet
  size_t pendingSent_ = 0;
  uint32_t watching_ = 0;
  bool closed_ = false;
  bool draining_ = false;
  bool finalGoaway_ = false;
};

bool Connection::Open() {
  nghttp2_session_callbacks* cb = nullptr;
  if (nghttp2_session_callbacks_new(&cb) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cb, onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, onFrameRecv);
  nghttp2_session_callbacks_set_on_frame_send_callback(cb, onFrameSend);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, onStreamClose);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Request headers beyond our own bound are refused in onHeader; this
  // bounds what the HPACK decoder itself buffers.
  nghttp2_option_set_max_deflate_dynamic_table_size(opt, 4096);
  // Envoy resets every ext_proc stream it is done with before our status
  // arrives, thousands a second under load; nghttp2's default limit on
  // incoming resets (1,000, then 33 a second) would tear a busy
  // connection down with GOAWAY every few seconds. A reset costs us no
  // more than the peer's own work (nothing is started on its behalf that
  // outlives the stream), so the limit only has to stop a runaway peer.
  nghttp2_option_set_stream_reset_rate_limit(opt, kResetBurst, kResetsPerSecond);
  const int rv = nghttp2_session_server_new2(&session_, cb, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  if (rv != 0) {
    session_ = nullptr;
    return false;
  }
  std::vector<nghttp2_settings_entry> settings = {
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindowBytes)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(kMaxHeaderListBytes)},
  };
  if (loop_.options().MaxConcurrentStreams > 0) {
    settings.push_back({NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, loop_.options().MaxConcurrentStreams});
  }
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) != 0) return false;
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindowBytes);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = this;
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd_, &ev) != 0) return false;
  watching_ = EPOLLIN;
  HandshakeTimer = loop_.timers().emplace(Clock::now() + loop_.options().HandshakeTimeout, std::pair{this, 0});
  HasHandshakeTimer = true;
  if (loop_.draining()) StartDrain();
  Flush();
  return true;
}

void Connection::watch(uint32_t events) {
  if (events == watching_ || closed_) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = this;
  epoll_ctl(epoll_, EPOLL_CTL_MOD, fd_, &ev);
  watching_ = events;
}

void Connection::OnEvent(uint32_t events, char* buffer) {
  if (closed_) return;
  if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0 && pending_.empty()) {
    for (int i = 0; i < kReadsPerEvent; ++i) {
      const ssize_t n = ::recv(fd_, buffer, kReadBufferBytes, 0);
      if (n == 0) {
        close();
        return;
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        close();
        return;
      }
      const ssize_t used =
          nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buffer), static_cast<size_t>(n));
      if (used < 0 || closed_) {
        // A bad preface or a protocol error: nghttp2 has queued a GOAWAY;
        // send what can be sent and go.
        if (!closed_) {
          writeOut();
          close();
        }
        return;
      }
      if (static_cast<size_t>(n) < kReadBufferBytes) break;
    }
  } else if ((events & (EPOLLHUP | EPOLLERR)) != 0 && (events & EPOLLOUT) == 0) {
    close();
    return;
  }
  Flush();
}

void Connection::Flush() {
  if (closed_) return;
  if (!writeOut()) {
    close();
    return;
  }
  if (pending_.empty() && nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
    close();
    return;
  }
  // While the socket holds back our output, nothing more is read from the
  // peer: a peer that does not read cannot make us buffer without bound.
  watch(pending_.empty() ? EPOLLIN : EPOLLOUT);
}

// Sends what is pending, then what nghttp2 produces, gathered into large
// writes. Returns false when the Connection failed.
bool Connection::writeOut() {
  for (;;) {
    if (pending_.size() == pendingSent_) {
      pending_.clear();
      pendingSent_ = 0;
      while (pending_.size() < kWriteBatchBytes) {
        const uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) return false;
        if (n == 0) break;
        pending_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      }
      if (pending_.empty()) {
        // Nothing left: give back a large buffer.
        if (pending_.capacity() > kWriteBatchBytes * 2) std::string().swap(pending_);
        return true;
      }
    }
    const ssize_t n = ::send(fd_, pending_.data() + pendingSent_, pending_.size() - pendingSent_, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    pendingSent_ += static_cast<size_t>(n);
    if (pendingSent_ < pending_.size()) return true;
  }
}

void Connection::close() {
  if (closed_) return;
  closed_ = true;
  // Every handler still open sees its end; the streams go with the session.
  for (auto& [id, s] : streams_) {
    cancelTimer(*s);
    if (s->Handler) endHandler(*s, true);
  }
  streams_.clear();
  if (HasHandshakeTimer) {
    loop_.timers().erase(HandshakeTimer);
    HasHandshakeTimer = false;
  }
  epoll_ctl(epoll_, EPOLL_CTL_DEL, fd_, nullptr);
  loop_.closeLater(this);
}

void Connection::StartDrain() {
  if (draining_ || closed_) return;
  draining_ = true;
  if (streams_.empty()) {
    // Nothing to finish: the final GOAWAY at once, so an idle peer that
    // never answers the PING cannot hold the drain.
    submitFinalGoaway();
    return;
  }
  // GOAWAY with the largest stream id first, so streams the peer is opening
  // right now are still served, then a PING: its answer proves the peer has
  // seen the first GOAWAY, and the final one with the last stream taken
  // follows it.
  nghttp2_submit_shutdown_notice(session_);
  nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
}

void Connection::submitFinalGoaway() {
  if (finalGoaway_) return;
  finalGoaway_ = true;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
}

void Connection::CancelAll() {
  if (closed_) return;
  nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
  writeOut();
  close();
}

void Connection::FireTimer(int32_t streamId) {
  CallStream* s = find(streamId);
  if (s == nullptr) return;
  s->HasTimer = false;
  if (!s->Handler) return;
  endHandler(*s, true);
  finish(*s, grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded");
  Flush();
}

void Connection::FireHandshakeTimer() {
  HasHandshakeTimer = false;
  close();
}

void Connection::cancelTimer(CallStream& s) {
  if (!s.HasTimer) return;
  loop_.timers().erase(s.Timer);
  s.HasTimer = false;
}

void Connection::endHandler(CallStream& s, bool canceled) {
  std::unique_ptr<CallHandler> handler = std::move(s.Handler);
  if (!handler) return;
  loop_.streamEnded();
  if (canceled) {
    try {
      handler->OnClosed(true);
    } catch (...) {  // nothing reaches a canceled stream's peer
    }
  }
}

int Connection::onBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* self) {
  auto* c = static_cast<Connection*>(self);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto s = std::make_unique<CallStream>(frame->hd.stream_id, c->loop_.options().MaxReceiveMessageBytes);
  nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, s.get());
  c->streams_.emplace(frame->hd.stream_id, std::move(s));
  return 0;
}

int Connection::onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                         const uint8_t* value, size_t valuelen, uint8_t, void* self) {
  auto* c = static_cast<Connection*>(self);
  CallStream* s = c->find(frame->hd.stream_id);
  if (s == nullptr) return 0;
  s->HeaderBytes += namelen + valuelen + 32;
  if (s->HeaderBytes > kMaxHeaderListBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  if (s->Started) return 0;  // trailers from the client: nothing in them is read
  const std::string_view n(reinterpret_cast<const char*>(name), namelen);
  const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":path") {
    s->Path.assign(v);
  } else if (n == ":method") {
    s->Post = v == "POST";
  } else if (n == "content-type") {
    s->GrpcContentType =
        v.starts_with(kGrpcContentType) &&
        (v.size() == kGrpcContentType.size() || v[kGrpcContentType.size()] == '+' || v[kGrpcContentType.size()] == ';');
  } else if (n == "grpc-encoding") {
    s->Encoding.assign(v);
  } else if (n == "grpc-timeout") {
    s->Timeout = ParseGrpcTimeout(v);
  }
  return 0;
}

int Connection::onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  auto* c = static_cast<Connection*>(self);
  switch (frame->hd.type) {
    case NGHTTP2_SETTINGS:
      if (c->HasHandshakeTimer && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
        c->loop_.timers().erase(c->HandshakeTimer);
        c->HasHandshakeTimer = false;
      }
      return 0;
    case NGHTTP2_PING:
      if ((frame->hd.flags & NGHTTP2_FLAG_ACK) != 0 && c->draining_) c->submitFinalGoaway();
      return 0;
    case NGHTTP2_HEADERS: {
      CallStream* s = c->find(frame->hd.stream_id);
      if (s == nullptr) return 0;
      if (!s->Started) {
        s->Started = true;
        c->startCall(*s);
      }
      if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) c->remoteClosed(*s);
      return 0;
    }
    case NGHTTP2_DATA: {
      CallStream* s = c->find(frame->hd.stream_id);
      if (s != nullptr && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) c->remoteClosed(*s);
      return 0;
    }
    default:
      return 0;
  }
}

int Connection::onFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* self) {
  auto* c = static_cast<Connection*>(self);
  if (frame->hd.type != NGHTTP2_HEADERS || (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
  CallStream* s = c->find(frame->hd.stream_id);
  // The status is out while the client is still sending: ask it to stop
  // (without error), so the stream does not stay open on its side.
  if (s != nullptr && !s->RemoteClosed) {
    s->RemoteClosed = true;
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->Id, NGHTTP2_NO_ERROR);
  }
  return 0;
}

int Connection::onDataChunk(nghttp2_session*, uint8_t, int32_t streamId, const uint8_t* data, size_t len, void* self) {
  auto* c = static_cast<Connection*>(self);
  CallStream* s = c->find(streamId);
  if (s == nullptr) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data), len);
  while (s->Handler && !rest.empty()) {
    std::string_view message;
    switch (s->Reader.Next(rest, message)) {
      case MessageReader::Outcome::kNeedMore:
        break;
      case MessageReader::Outcome::kMessage:
        c->deliver(*s, message);
        break;
      case MessageReader::Outcome::kCompressed:
        c->endHandler(*s, true);
        c->finish(*s, grpc::StatusCode::UNIMPLEMENTED, "transport: compressed messages are not supported");
        break;
      case MessageReader::Outcome::kTooLarge: {
        const grpc::Status refused(grpc::StatusCode::RESOURCE_EXHAUSTED,
                                   "grpc: received message larger than max (" + std::to_string(s->Reader.declared()) +
                                       " vs. " + std::to_string(c->loop_.options().MaxReceiveMessageBytes) + ")");
        grpc::Status status = refused;
        std::unique_ptr<CallHandler> handler = std::move(s->Handler);
        c->loop_.streamEnded();
        try {
          status = handler->OnReceiveFailed(refused);
        } catch (...) {
          status = grpc::Status(grpc::StatusCode::INTERNAL, "recovered: " + DescribeCurrentException());
        }
        handler.reset();
        c->finish(*s, status.error_code(), status.error_message());
        break;
      }
    }
  }
  return 0;
}

int Connection::onStreamClose(nghttp2_session*, int32_t streamId, uint32_t, void* self) {
  auto* c = static_cast<Connection*>(self);
  if (c->closed_) return 0;
  auto it = c->streams_.find(streamId);
  if (it == c->streams_.end()) return 0;
  CallStream& s = *it->second;
  c->cancelTimer(s);
  // Reset by the peer, or closed before the handler saw its end.
  if (s.Handler) c->endHandler(s, true);
  c->streams_.erase(it);
  if (c->draining_ && c->streams_.empty()) c->submitFinalGoaway();
  return 0;
}

void Connection::startCall(CallStream& s) {
  std::string path = std::move(s.Path);
  std::string encoding = std::move(s.Encoding);
  if (!s.Post) {
    refuse(s, "405", grpc::StatusCode::UNIMPLEMENTED, "transport: method must be POST");
    return;
  }
  if (!s.GrpcContentType) {
    refuse(s, "415", grpc::StatusCode::UNKNOWN, "transport: content-type must be application/grpc");
    return;
  }
  if (!encoding.empty() && encoding != "identity") {
    refuse(s, "200", grpc::StatusCode::UNIMPLEMENTED,
           "transport: message encoding " + Quote(encoding) + " is not supported");
    return;
  }
  try {
    s.Handler = loop_.newHandler(path);
  } catch (...) {
    s.Handler.reset();
  }
  if (!s.Handler) {
    refuse(s, "200", grpc::StatusCode::UNIMPLEMENTED, "unknown method");
    return;
  }
  loop_.streamOpened();
  if (s.Timeout) {
    s.Timer = loop_.timers().emplace(Clock::now() + *s.Timeout, std::pair{this, s.Id});
    s.HasTimer = true;
  }
}

// A status with no message before it: one HEADERS frame that ends the
// stream (trailers-only), or an HTTP error for a request that is not gRPC.
void Connection::refuse(CallStream& s, std::string_view status, grpc::StatusCode code, std::string_view message) {
  s.Code = code;
  s.CodeText = std::to_string(static_cast<int>(code));
  s.Message = PercentEncode(message);
  s.Finishing = true;
  s.ResponseSubmitted = true;
  const nghttp2_nv headers[] = {
      Header(":status", status),
      Header("content-type", kGrpcContentType),
      Header("grpc-accept-encoding", "identity"),
      Header("grpc-status", s.CodeText),
      Header("grpc-message", s.Message),
  };
  nghttp2_submit_response(session_, s.Id, headers, s.Message.empty() ? 4 : 5, nullptr);
}

void Connection::deliver(CallStream& s, std::string_view message) {
  std::string& answer = loop_.scratch();
  answer.clear();
  std::optional<grpc::Status> end;
  try {
    end = s.Handler->OnMessage(message, answer);
  } catch (...) {
    end = grpc::Status(grpc::StatusCode::INTERNAL, "recovered: " + DescribeCurrentException());
  }
  if (end) {
    endHandler(s, false);
    finish(s, end->error_code(), end->error_message());
    return;
  }
  if (s.Out.empty()) s.OutTaken = 0;
  if (s.Out.size() - s.OutTaken + answer.size() > outputCap()) {
    // The peer keeps sending but does not take the answers (its window
    // stays closed): the stream goes rather than its answers piling up.
    endHandler(s, true);
    s.Finishing = true;
    std::string().swap(s.Out);
    s.OutTaken = 0;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.Id, NGHTTP2_ENHANCE_YOUR_CALM);
    return;
  }
  AppendFramedMessage(s.Out, answer);
  try {
    s.Handler->OnSent(answer);
  } catch (...) {  // the answer is already taken
  }
  if (answer.capacity() > kWriteBatchBytes * 4) std::string().swap(answer);
  if (!s.ResponseSubmitted) {
    s.ResponseSubmitted = true;
    const nghttp2_nv headers[] = {Header(":status", "200"), Header("content-type", kGrpcContentType),
                                  Header("grpc-accept-encoding", "identity")};
    nghttp2_data_provider source{};
    source.source.ptr = &s;
    source.read_callback = readAnswer;
    nghttp2_submit_response(session_, s.Id, headers, 3, &source);
  } else {
    nghttp2_session_resume_data(session_, s.Id);
  }
}

void Connection::remoteClosed(CallStream& s) {
  s.RemoteClosed = true;
  if (!s.Handler) return;
  grpc::Status status;
  if (s.Reader.partial()) {
    std::unique_ptr<CallHandler> handler = std::move(s.Handler);
    loop_.streamEnded();
    try {
      status = handler->OnReceiveFailed(
          grpc::Status(grpc::StatusCode::INTERNAL, "transport: stream ended inside a message"));
    } catch (...) {
      status = grpc::Status(grpc::StatusCode::INTERNAL, "recovered: " + DescribeCurrentException());
    }
  } else {
    try {
      status = s.Handler->OnClosed(false);
    } catch (...) {
      status = grpc::Status(grpc::StatusCode::INTERNAL, "recovered: " + DescribeCurrentException());
    }
    endHandler(s, false);
  }
  finish(s, status.error_code(), status.error_message());
}

// Sends the status: trailers after the answers already queued, or alone.
void Connection::finish(CallStream& s, grpc::StatusCode code, std::string_view message) {
  cancelTimer(s);
  if (s.Finishing) return;
  if (!s.ResponseSubmitted) {
    refuse(s, "200", code, message);
    return;
  }
  s.Finishing = true;
  s.Code = code;
  s.CodeText = std::to_string(static_cast<int>(code));
  s.Message = PercentEncode(message);
  nghttp2_session_resume_data(session_, s.Id);
}

ssize_t Connection::readAnswer(nghttp2_session* session, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                               nghttp2_data_source* source, void*) {
  auto& s = *static_cast<CallStream*>(source->ptr);
  const size_t n = std::min(length, s.Out.size() - s.OutTaken);
  std::memcpy(buf, s.Out.data() + s.OutTaken, n);
  s.OutTaken += n;
  if (s.OutTaken == s.Out.size()) {
    // Sent: an idle stream keeps no answer buffer.
    std::string().swap(s.Out);
    s.OutTaken = 0;
    if (s.Finishing) {
      *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
      const nghttp2_nv trailers[] = {Header("grpc-status", s.CodeText), Header("grpc-message", s.Message)};
      if (nghttp2_submit_trailer(session, s.Id, trailers, s.Message.empty() ? 1 : 2) != 0) {
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      }
      return static_cast<ssize_t>(n);
    }
    if (n == 0) return NGHTTP2_ERR_DEFERRED;
  }
  return static_cast<ssize_t>(n);
}

}  // namespace

H2Server::Loop::~Loop() {
  ::close(epoll_);
  ::close(wake_);
  for (int fd : incoming_) ::close(fd);
}

void H2Server::Loop::wakeUp() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
}

bool H2Server::Loop::Hand(int fd) {
  {
    std::lock_guard lock(mu_);
    if (drainAsked_ || stopAsked_) return false;
    incoming_.push_back(fd);
  }
  wakeUp();
  return true;
}

void H2Server::Loop::Drain(std::optional<Clock::time_point> deadline) {
  {
    std::lock_guard lock(mu_);
    drainAsked_ = true;
    drainDeadline_ = deadline;
  }
  wakeUp();
}

void H2Server::Loop::WaitDrained() {
  std::unique_lock lock(mu_);
  drained_.wait(lock, [this] { return drainedAll_; });
}

void H2Server::Loop::RequestStop() {
  {
    std::lock_guard lock(mu_);
    stopAsked_ = true;
  }
  wakeUp();
}

void H2Server::Loop::closeLater(Connection* c) { dead_.push_back(c); }

void H2Server::Loop::takeIncoming() {
  uint64_t count = 0;
  [[maybe_unused]] const ssize_t r = ::read(wake_, &count, sizeof count);
  std::vector<int> fds;
  bool drain = false;
  {
    std::lock_guard lock(mu_);
    fds.swap(incoming_);
    drain = drainAsked_;
    stopping_ = stopAsked_;
  }
  for (int fd : fds) {
    auto c = std::make_unique<Connection>(*this, fd, epoll_);
    Connection* raw = c.get();
    conns_.emplace(raw, std::move(c));
    if (!raw->Open()) {
      if (!raw->closed()) {
        epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        if (raw->HasHandshakeTimer) timers_.erase(raw->HandshakeTimer);
        conns_.erase(raw);
      }
    }
  }
  if (drain && !draining_) {
    draining_ = true;
    std::lock_guard lock(mu_);
    if (drainDeadline_) timers_.emplace(*drainDeadline_, std::pair<Connection*, int32_t>{nullptr, 0});
  }
  if (draining_) {
    for (auto& [raw, c] : conns_) {
      raw->StartDrain();
      raw->Flush();
    }
  }
}

int H2Server::Loop::waitMillis() const {
  if (timers_.empty()) return -1;
  const auto wait = timers_.begin()->first - Clock::now();
  if (wait <= Clock::duration::zero()) return 0;
  return static_cast<int>(std::min<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(wait).count(), 60'000));
}

void H2Server::Loop::fireTimers() {
  const auto now = Clock::now();
  while (!timers_.empty() && timers_.begin()->first <= now) {
    const auto [conn, streamId] = timers_.begin()->second;
    timers_.erase(timers_.begin());
    if (conn == nullptr) {
      // The drain deadline: whatever is still open is canceled.
      for (auto& [raw, c] : conns_) raw->CancelAll();
      continue;
    }
    if (conn->closed()) continue;
    if (streamId == 0) {
      conn->FireHandshakeTimer();
    } else {
      conn->FireTimer(streamId);
    }
  }
}

void H2Server::Loop::reap() {
  for (Connection* c : dead_) conns_.erase(c);
  dead_.clear();
}

void H2Server::Loop::Run() {
  constexpr int kEvents = 64;
  epoll_event events[kEvents];
  for (;;) {
    const int n = epoll_wait(epoll_, events, kEvents, waitMillis());
    for (int i = 0; i < n; ++i) {
      if (events[i].data.ptr == nullptr) {
        takeIncoming();
        continue;
      }
      auto* c = static_cast<Connection*>(events[i].data.ptr);
      // A Connection closed earlier in this batch is still in the map
      // until reaped, so the pointer is valid.
      c->OnEvent(events[i].events, readBuffer_.get());
    }
    fireTimers();
    reap();
    if (draining_ && conns_.empty()) {
      std::lock_guard lock(mu_);
      if (!drainedAll_) {
        drainedAll_ = true;
        drained_.notify_all();
      }
    }
    if (stopping_ && draining_ && conns_.empty()) return;
  }
}

H2Server::H2Server(CallFactory factory, H2Options options) : factory_(std::move(factory)), options_(options) {
  if (options_.Threads <= 0) options_.Threads = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

H2Server::~H2Server() { Stop(); }

Status H2Server::Start() {
  std::lock_guard lock(mu_);
  if (started_) return {};
  for (int i = 0; i < options_.Threads; ++i) {
    // A loop that cannot be made leaves none behind: Shutdown would wait
    // for a loop that never runs.
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) {
      const int err = errno;
      loops_.clear();
      return Error::Wrap("transport: epoll", Error(ErrnoText(err)));
    }
    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
      const int err = errno;
      ::close(ep);
      loops_.clear();
      return Error::Wrap("transport: eventfd", Error(ErrnoText(err)));
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev);
    loops_.push_back(std::make_unique<Loop>(*this, ep, wake));
  }
  for (auto& loop : loops_) loop->StartThread();
  started_ = true;
  return {};
}

void H2Server::Serve(int fd) {
  if (loops_.empty()) {
    ::close(fd);
    return;
  }
  const size_t i = next_.fetch_add(1, std::memory_order_relaxed) % loops_.size();
  if (!loops_[i]->Hand(fd)) ::close(fd);
}

void H2Server::Shutdown(std::optional<std::chrono::steady_clock::time_point> deadline) {
  {
    std::lock_guard lock(mu_);
    if (shutdown_) return;
    shutdown_ = true;
  }
  for (auto& loop : loops_) loop->Drain(deadline);
  for (auto& loop : loops_) loop->WaitDrained();
}

void H2Server::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
  }
  Shutdown();
  std::lock_guard lock(mu_);
  stopped_ = true;
  for (auto& loop : loops_) loop->RequestStop();
  for (auto& loop : loops_) loop->Join();
}

}  // namespace gw::transport
