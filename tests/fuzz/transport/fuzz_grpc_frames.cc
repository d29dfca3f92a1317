// Feeds arbitrary bytes to the gRPC message assembly, cut into pieces where
// the input's first bytes say: however the bytes are cut, the same messages
// come out in the same order with the same outcome, no message is longer
// than the limit, and a refused message is refused from its prefix.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "transport/grpc_frames.h"

using gw::transport::MessageReader;

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

struct Run {
  std::vector<std::string> messages;
  MessageReader::Outcome end = MessageReader::Outcome::kNeedMore;
  bool partial = false;
};

Run feed(std::string_view bytes, const std::vector<size_t>& cuts, size_t limit) {
  MessageReader reader(limit);
  Run run;
  size_t at = 0;
  std::vector<size_t> bounds = cuts;
  bounds.push_back(bytes.size());
  for (size_t bound : bounds) {
    if (bound < at) continue;
    // Each piece is a copy that goes away after it is fed, as HTTP/2's
    // buffers do: a message handed over must not point into an old piece.
    const std::string piece(bytes.substr(at, bound - at));
    at = bound;
    std::string_view rest = piece;
    for (;;) {
      std::string_view message;
      const MessageReader::Outcome o = reader.Next(rest, message);
      if (o == MessageReader::Outcome::kMessage) {
        check(message.size() <= limit, "message over the limit");
        run.messages.emplace_back(message);
        continue;
      }
      if (o != MessageReader::Outcome::kNeedMore) run.end = o;
      break;
    }
    if (run.end != MessageReader::Outcome::kNeedMore) break;
  }
  run.partial = reader.partial();
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t limit = data[0] * 4u;
  const size_t cutCount = data[1] % 8;
  if (size < 2 + cutCount) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 2 + cutCount, size - 2 - cutCount);
  std::vector<size_t> cuts;
  size_t at = 0;
  for (size_t i = 0; i < cutCount; ++i) {
    at += data[2 + i];
    cuts.push_back(at < bytes.size() ? at : bytes.size());
  }
  const Run whole = feed(bytes, {}, limit);
  const Run cut = feed(bytes, cuts, limit);
  check(whole.messages == cut.messages, "messages differ by how the bytes were cut");
  check(whole.end == cut.end, "outcome differs by how the bytes were cut");
  if (whole.end == MessageReader::Outcome::kNeedMore) check(whole.partial == cut.partial, "partial state differs");
  // Framing what came out gives back the bytes consumed.
  std::string framed;
  for (const std::string& m : whole.messages) gw::transport::AppendFramedMessage(framed, m);
  check(bytes.substr(0, framed.size()) == framed, "messages are not the input's");
  return 0;
}
