// Realistic provider streams fed through the decoders in every chunking:
// the canonical output must not depend on where the upstream body was cut.
//
// Each testdata/<name>.sse has the expected canonical output in
// testdata/<name>.golden, and with the forced usage report hidden in
// testdata/<name>.strip.golden. Gemini chunk ids are random, so they are
// written as ID in the golden files. Run with GATEWAY_UPDATE_GOLDEN=1 to
// rewrite the golden files after a deliberate change, and review the diff.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "llm/stream.h"
#include "providers/anthropic/adapter.h"
#include "providers/common.h"
#include "providers/gemini/adapter.h"
#include "providers/openai/adapter.h"

namespace gw::providers {
namespace {

std::string testdataPath(const std::string& name) { return std::string(PROVIDERS_TESTDATA_DIR) + "/" + name; }

std::string readFile(const std::string& name) {
  std::ifstream in(testdataPath(name), std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing " << testdataPath(name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string stableIDs(const std::string& s) {
  static const std::regex id("chatcmpl-gemini-[0-9a-f]{16}");
  return std::regex_replace(s, id, "ID");
}

struct Decoded {
  std::string output;
  std::optional<llm::Usage> usage;
  std::vector<std::string> errors;
};

// Feeds `stream` cut at `cuts` (ascending offsets) and flushes.
Decoded decode(const Adapter& adapter, bool strip, const std::string& stream, const std::vector<size_t>& cuts) {
  auto d = adapter.NewStreamDecoder({.Model = "gemini-1.5-flash", .StripForcedUsage = strip});
  Decoded run;
  size_t at = 0;
  auto take = [&run](DecodeResult r) {
    run.output += r.Output;
    if (!r.ok()) run.errors.push_back(r.Err->message());
  };
  for (size_t cut : cuts) {
    take(d->Decode(std::string_view(stream).substr(at, cut - at)));
    at = cut;
  }
  take(d->Decode(std::string_view(stream).substr(at)));
  take(d->Flush());
  run.output = stableIDs(run.output);
  run.usage = d->Usage();
  return run;
}

std::vector<std::vector<size_t>> chunkings(size_t size) {
  std::vector<std::vector<size_t>> all;
  all.push_back({});  // one call
  for (size_t step : {1, 2, 3, 5, 7, 13, 64, 255, 1024}) {
    std::vector<size_t> cuts;
    for (size_t at = step; at < size; at += step) cuts.push_back(at);
    all.push_back(cuts);
  }
  for (size_t single = 0; single <= size; ++single) all.push_back({single});  // every two-call split
  std::mt19937 rng(20240611);
  for (int i = 0; i < 50; ++i) {
    std::vector<size_t> cuts;
    for (size_t at = 0;;) {
      at += 1 + rng() % 48;
      if (at >= size) break;
      cuts.push_back(at);
    }
    all.push_back(cuts);
  }
  return all;
}

struct GoldenCase {
  std::string fixture;
  std::function<std::shared_ptr<const Adapter>()> adapter;
  std::optional<llm::Usage> wantUsage;
};

void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.fixture; }

class StreamGoldenTest : public ::testing::TestWithParam<std::tuple<GoldenCase, bool>> {};

TEST_P(StreamGoldenTest, SameOutputInEveryChunking) {
  const auto& [c, strip] = GetParam();
  const std::string stream = readFile(c.fixture + ".sse");
  const std::string goldenName = c.fixture + (strip ? ".strip.golden" : ".golden");
  auto adapter = c.adapter();

  const Decoded whole = decode(*adapter, strip, stream, {});
  EXPECT_TRUE(whole.errors.empty()) << whole.errors.front();
  EXPECT_EQ(whole.usage, c.wantUsage);
  if (std::getenv("GATEWAY_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(testdataPath(goldenName), std::ios::binary) << whole.output;
  }
  EXPECT_EQ(whole.output, readFile(goldenName));

  for (const auto& cuts : chunkings(stream.size())) {
    const Decoded run = decode(*adapter, strip, stream, cuts);
    ASSERT_EQ(run.output, whole.output) << cuts.size() + 1 << " calls";
    ASSERT_TRUE(run.errors.empty()) << run.errors.front();
    ASSERT_EQ(run.usage, whole.usage);
  }
}

const GoldenCase kGoldenCases[] = {
    {"openai_stream", openai::NewAdapter, llm::Usage{84, 31, 115}},
    {"openai_usage_on_finish", openai::NewAdapter, llm::Usage{12, 3, 15}},
    {"gemini_stream", gemini::NewAdapter, llm::Usage{9, 11, 20}},
    {"gemini_stream_error", gemini::NewAdapter, llm::Usage{14, 0, 14}},
    {"anthropic_stream", anthropic::NewAdapter, llm::Usage{30, 89, 119}},
    {"anthropic_stream_error", anthropic::NewAdapter, llm::Usage{12, 1, 13}},
};

INSTANTIATE_TEST_SUITE_P(Fixtures, StreamGoldenTest,
                         ::testing::Combine(::testing::ValuesIn(kGoldenCases), ::testing::Bool()),
                         [](const auto& test) {
                           return std::get<0>(test.param).fixture + (std::get<1>(test.param) ? "_strip" : "_keep");
                         });

// The data of each event of a fixture written with "data: " and "\n\n".
std::vector<std::string> payloadsOf(const std::string& stream) {
  std::vector<std::string> out;
  for (size_t at = 0; at < stream.size();) {
    size_t end = stream.find("\n\n", at);
    if (end == std::string::npos) end = stream.size();
    std::string event = stream.substr(at, end - at);
    if (event.starts_with("data: ")) out.push_back(event.substr(6));
    at = end + 2;
  }
  return out;
}

// One way an upstream may write an event with the given data.
struct Framing {
  std::string name;
  std::function<std::string(const std::string& data)> event;
  std::string preamble;  // bytes before the first event
};

// The same data split into several data lines: they are joined with "\n",
// which JSON reads as white space between tokens.
std::string multiLine(const std::string& data) {
  if (!data.starts_with("{")) return "data: " + data + "\n\n";
  return "data: {\ndata:" + data.substr(1) + "\n\n";
}

const std::vector<Framing>& framings() {
  static const std::vector<Framing> all = {
      {"plain", [](const std::string& d) { return "data: " + d + "\n\n"; }, ""},
      {"no space after colon", [](const std::string& d) { return "data:" + d + "\n\n"; }, ""},
      {"crlf", [](const std::string& d) { return "data: " + d + "\r\n\r\n"; }, ""},
      {"bare cr", [](const std::string& d) { return "data: " + d + "\r\r"; }, ""},
      {"mixed line ends", [](const std::string& d) { return "data: " + d + "\r\n\n"; }, ""},
      {"event line first", [](const std::string& d) { return "event: message\ndata: " + d + "\n\n"; }, ""},
      {"id and retry", [](const std::string& d) { return "id: 7\nretry: 3000\ndata: " + d + "\nid\n\n"; }, ""},
      {"comments", [](const std::string& d) { return ": keep-alive\n\n:note\r\ndata: " + d + "\r\n\r\n"; }, ""},
      {"multi-line data", multiLine, ""},
      {"byte-order mark", [](const std::string& d) { return "data: " + d + "\n\n"; }, "\xEF\xBB\xBF"},
      {"event-only events between", [](const std::string& d) { return "event: ping\n\ndata: " + d + "\n\n"; }, ""},
  };
  return all;
}

class StreamFramingTest : public ::testing::TestWithParam<GoldenCase> {};

// Upstreams frame their events in every way the event-stream format
// allows; the client must get the same answer and the same usage whatever
// the framing, and wherever the body was cut (a CR ending one read may be
// followed by the LF of its line in the next).
TEST_P(StreamFramingTest, EveryFramingGivesThePlainOutput) {
  const GoldenCase& c = GetParam();
  const std::vector<std::string> payloads = payloadsOf(readFile(c.fixture + ".sse"));
  ASSERT_FALSE(payloads.empty());
  auto adapter = c.adapter();
  for (const bool strip : {false, true}) {
    std::string plain;
    for (const std::string& p : payloads) plain += framings().front().event(p);
    const Decoded want = decode(*adapter, strip, plain, {});
    ASSERT_TRUE(want.errors.empty()) << want.errors.front();
    for (const Framing& f : framings()) {
      std::string stream = f.preamble;
      for (const std::string& p : payloads) stream += f.event(p);
      std::vector<size_t> everyByte;
      for (size_t at = 1; at < stream.size(); ++at) everyByte.push_back(at);
      for (const auto& cuts : {std::vector<size_t>{}, everyByte}) {
        const Decoded got = decode(*adapter, strip, stream, cuts);
        EXPECT_EQ(got.output, want.output) << f.name << (cuts.empty() ? ", whole" : ", byte by byte");
        EXPECT_TRUE(got.errors.empty()) << f.name << ": " << got.errors.front();
        EXPECT_EQ(got.usage, c.wantUsage) << f.name;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, StreamFramingTest, ::testing::ValuesIn(kGoldenCases),
                         [](const auto& test) { return test.param.fixture; });

// A body from which no event can be read must not reach the client as an
// empty success: it ends with the canonical error event, and Flush says so.
TEST(StreamNoEventTest, UnreadableStreamEndsWithTheErrorEvent) {
  const std::string errorEvent = "data: " + std::string(kNoStreamEventError) + "\n\n";
  struct Case {
    std::string name;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"html page", "<html><body>Bad gateway</body></html>\n\n"},
      {"json answer without blank line", R"({"choices":[{"message":{"content":"hi"}}]})"},
      {"only comments and names", ": ping\n\nevent: x\n\n"},
      {"unreadable data", "data: {oops\n\n"},
  };
  for (const auto& make : {openai::NewAdapter, gemini::NewAdapter, anthropic::NewAdapter}) {
    auto adapter = make();
    for (const Case& c : cases) {
      auto d = adapter->NewStreamDecoder({.Model = "m"});
      std::string out = d->Decode(c.body).Output;
      DecodeResult tail = d->Flush();
      out += tail.Output;
      ASSERT_FALSE(tail.ok()) << c.name;
      EXPECT_TRUE(tail.Err->Is(ErrNoStreamEvent())) << c.name << ": " << tail.Err->message();
      EXPECT_EQ(out, errorEvent + std::string(llm::kSSEDone)) << c.name;
    }
    // One readable event is enough: the stream is an answer.
    auto d = adapter->NewStreamDecoder({.Model = "m"});
    d->Decode("data: [DONE]\n\n");
    EXPECT_TRUE(d->Flush().ok());
  }
}

}  // namespace
}  // namespace gw::providers
