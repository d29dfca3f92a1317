#pragma once

// Helpers shared by the stream decoder fuzz targets: how the fuzz input is
// cut into upstream chunks, and the checks every decoder output must pass.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/reader.h"
#include "llm/stream.h"
#include "providers/provider.h"

namespace gw::providers::fuzz {

inline void check(bool ok, const char* what, std::string_view output) {
  if (ok) return;
  std::fprintf(stderr, "stream check failed: %s\noutput: %.*s\n", what, static_cast<int>(output.size()), output.data());
  std::abort();
}

// The input's first byte picks the options and the chunk size; the rest is
// the upstream body.
struct Plan {
  bool strip = false;
  size_t step = 1;
  std::string_view body;
};

inline Plan plan(const uint8_t* data, size_t size) {
  Plan p;
  if (size == 0) return p;
  p.strip = (data[0] & 1) != 0;
  p.step = static_cast<size_t>(data[0] >> 1) + 1;
  p.body = std::string_view(reinterpret_cast<const char*>(data + 1), size - 1);
  return p;
}

// Calls `check_event(event)` for every event of `output`, after checking
// that the output is a sequence of complete events: non-empty, without
// surrounding white space, each ended by exactly one "\n\n".
template <typename F>
void forEachEvent(std::string_view output, F&& check_event) {
  std::string_view rest = output;
  while (!rest.empty()) {
    llm::SSESplit split = llm::SplitSSEFrame(rest);
    check(split.Ok, "output ends inside an event", output);
    check(!split.Frame.empty(), "empty event", output);
    check(rest.substr(split.Frame.size(), 2) == "\n\n", "event not ended by \\n\\n", output);
    const char first = split.Frame.front();
    const char last = split.Frame.back();
    check(first != ' ' && first != '\r' && first != '\n' && last != ' ' && last != '\r' && last != '\n',
          "event with surrounding white space", output);
    check_event(split.Frame);
    rest = split.Rest;
  }
}

// Feeds the planned chunks and the flush, checking each output with
// `check_output`.
template <typename F>
void run(StreamDecoder& decoder, const Plan& p, F&& check_output) {
  for (size_t at = 0; at < p.body.size(); at += p.step) {
    DecodeResult r = decoder.Decode(p.body.substr(at, p.step));
    check_output(r.Output, false, r.ok());
  }
  DecodeResult r = decoder.Flush();
  check_output(r.Output, true, r.ok());
}

}  // namespace gw::providers::fuzz
