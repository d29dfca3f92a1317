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
};

INSTANTIATE_TEST_SUITE_P(Fixtures, StreamGoldenTest,
                         ::testing::Combine(::testing::ValuesIn(kGoldenCases), ::testing::Bool()),
                         [](const auto& test) {
                           return std::get<0>(test.param).fixture + (std::get<1>(test.param) ? "_strip" : "_keep");
                         });

}  // namespace
}  // namespace gw::providers
