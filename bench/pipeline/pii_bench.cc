// Throughput of the PII engine with the four built-in detectors, beside
// four separate plain RE2 scans of the same text (one per detector, nothing
// replaced): what searching every whole text with every pattern costs. The
// engine is faster than those scans, so they are a point of comparison,
// not a bound. BM_UnicodeApply measures texts with non-ASCII characters,
// which are also read through their normalised view. BM_LongRun shows the engine's cost per byte on texts that
// are one long run of a detector's bytes, at two lengths: equal rates mean
// linear work.
//
// `bench_pii --write-texts=DIR` writes the benchmark's texts and the
// engine's output for each into DIR and exits, so that other
// implementations can be measured on exactly the same input
// (bench/pipeline/pii_re_compare.py does that for Python's `re`).
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/pii.h"

namespace {

using gw::pipeline::NewPIIEngine;
using gw::pipeline::PIIConfig;

// The patterns the built-in detectors use, for the separate scans.
const std::vector<std::string>& builtinPatterns() {
  static const std::vector<std::string> patterns = {
      R"(\b\d{3}-\d{2}-\d{4}\b)",
      R"(\b\d(?:[ -]?\d){12,18}\b)",
      R"(\b(?:sk-[A-Za-z0-9_-]{16,}|AKIA[0-9A-Z]{16})\b)",
      R"(\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}\b)",
  };
  return patterns;
}

// Chat-like prose without personal data, with a few numbers and symbols.
std::string cleanText(size_t size) {
  static const char* const words[] = {
      "the",     "model", "answers", "questions", "about",   "release", "2.4",      "with",     "about",     "12",
      "percent", "fewer", "errors;", "see",       "section", "7-b",     "for",      "details.", "Quarterly", "revenue",
      "grew",    "in",    "Q3,",     "while",     "costs",   "fell",    "(roughly", "3,400",    "units).",   "Next:"};
  std::string out;
  out.reserve(size + 16);
  for (size_t i = 0; out.size() < size; ++i) {
    out += words[(i * 7 + i / 3) % (sizeof(words) / sizeof(words[0]))];
    out += (i % 17 == 16) ? '\n' : ' ';
  }
  out.resize(size);
  return out;
}

// Prose with a find of each built-in kind roughly every 60 bytes.
std::string denseText(size_t size) {
  static const char* const finds[] = {"mail jane.doe@example.com now", "ssn 123-45-6789 on file",
                                      "card 4111 1111 1111 1111 used", "key sk-abcdefghijklmnop0123 leaked",
                                      "id AKIAIOSFODNN7EXAMPLE here",  "bad card 4111 1111 1111 1112 too"};
  std::string out;
  out.reserve(size + 64);
  for (size_t i = 0; out.size() < size; ++i) {
    out += finds[i % (sizeof(finds) / sizeof(finds[0]))];
    out += " and then some ordinary words. ";
  }
  out.resize(size);
  return out;
}

std::shared_ptr<const gw::pipeline::PIIEngine> builtinEngine() {
  PIIConfig config;
  for (const char* name : {"ssn", "credit_card", "api_key", "email"}) config.Detectors.push_back({name, "", ""});
  auto engine = NewPIIEngine(config);
  if (!engine.ok()) std::abort();
  return *engine;
}

// Prose full of numbers that are no personal data: long references,
// millisecond timestamps, grouped digits, phone-like and decimal numbers.
// Many runs of digits pass the engine's cheap tests without holding a find,
// so each costs a search.
std::string numericText(size_t size) {
  static const char* const parts[] = {"ref 1234567890123456789012345 filed", "at 1702684800123 ms",
                                      "id 12-34-56-78-90-12-34 ok",          "call 555-123-4567 today",
                                      "total 3,400.25 of 12 500 units",      "build 20231215093000 passed"};
  std::string out;
  out.reserve(size + 64);
  for (size_t i = 0; out.size() < size; ++i) {
    out += parts[i % (sizeof(parts) / sizeof(parts[0]))];
    out += (i % 5 == 4) ? ".\n" : ", ";
  }
  out.resize(size);
  return out;
}

std::string textOf(int64_t kind, size_t size) {
  return kind == 0 ? cleanText(size) : kind == 1 ? denseText(size) : numericText(size);
}

std::string textFor(const benchmark::State& state) {
  return textOf(state.range(0), static_cast<size_t>(state.range(1)));
}

// "clean/4KiB", "dense/1MiB", ...: the name a text goes by, here and in
// the files --write-texts writes.
std::string textName(int64_t kind, size_t size) {
  static const char* const kinds[] = {"clean", "dense", "numeric"};
  return std::string(kinds[kind]) + "/" + (size >= (1 << 20) ? "1MiB" : "4KiB");
}

void labelFor(benchmark::State& state, size_t size) {
  state.SetLabel(textName(state.range(0), size));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void BM_Apply(benchmark::State& state) {
  const auto engine = builtinEngine();
  const std::string text = textFor(state);
  for (auto _ : state) {
    auto result = engine->Apply(text);
    benchmark::DoNotOptimize(result);
  }
  labelFor(state, text.size());
}

// One scan per detector: every match found left to right, nothing replaced.
void BM_SeparateRE2Scans(benchmark::State& state) {
  std::vector<std::unique_ptr<RE2>> regexes;
  for (const auto& p : builtinPatterns()) regexes.push_back(std::make_unique<RE2>(p));
  const std::string text = textFor(state);
  const re2::StringPiece input(text);
  for (auto _ : state) {
    size_t matches = 0;
    for (const auto& re : regexes) {
      re2::StringPiece m;
      size_t pos = 0;
      while (pos <= text.size() && re->Match(input, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
        ++matches;
        const size_t end = static_cast<size_t>(m.data() - text.data()) + m.size();
        pos = end > pos ? end : pos + 1;
      }
    }
    benchmark::DoNotOptimize(matches);
  }
  labelFor(state, text.size());
}

// One run of bytes of a single detector class filling the whole text: the
// cost per byte must not grow with the run's length.
std::string longRun(int64_t kind, size_t size) {
  static const char* const units[] = {
      "1",                     // digits: one card-plausible run without a find
      "4111 1111 1111 1111 ",  // a card every 20 bytes, all in one run
      "a",                     // after "sk-": one key as long as the text
      "x@y.z",                 // addresses back to back
  };
  std::string out = kind == 2 ? "sk-" : "";
  while (out.size() < size) out += units[kind];
  out.resize(size);
  return out;
}

void BM_LongRun(benchmark::State& state) {
  static const char* const names[] = {"digits", "cards", "key", "addresses"};
  const auto engine = builtinEngine();
  const size_t size = static_cast<size_t>(state.range(1));
  const std::string text = longRun(state.range(0), size);
  for (auto _ : state) {
    auto result = engine->Apply(text);
    benchmark::DoNotOptimize(result);
  }
  state.SetLabel(std::string(names[state.range(0)]) + "/" + (size >= (1 << 20) ? "1MiB" : "64KiB"));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

// The clean and dense texts with non-ASCII characters, so that Apply also
// reads them through their normalised view: prose with accented words and
// dashes between ordinary ones, and finds spelt with fullwidth digits and
// signs, no-break spaces and hyphens, and zero-width spaces.
std::string unicodeText(int64_t kind, size_t size) {
  static const char* const prose[] = {"the",  "café",    "answers", "—",       "about", "release", "2.4",
                                      "with", "naïve",   "errors;", "see",     "§",     "7-b",     "for",
                                      "the",  "déjà-vu", "grew",    "in",      "Q3,",   "while",   "costs",
                                      "fell", "(≈",      "3 400",   "units).", "Next:", "über",    "plans"};
  static const char* const finds[] = {"mail jane\u200B.doe＠example．com now",
                                      "ssn 123\u201145\u20116789 on file",
                                      "card ４１１１ １１１１ １１１１ １１１１ used",
                                      "key sk-abcdefghijklmnop0123 leaked",
                                      "id AKIA\u2060IOSFODNN7EXAMPLE here",
                                      "bad card 4111\u00A01111\u00A01111\u00A01112 too"};
  std::string out;
  out.reserve(size + 64);
  for (size_t i = 0; out.size() < size; ++i) {
    if (kind == 0) {
      out += prose[(i * 7 + i / 3) % (sizeof(prose) / sizeof(prose[0]))];
      out += (i % 17 == 16) ? '\n' : ' ';
    } else {
      out += finds[i % (sizeof(finds) / sizeof(finds[0]))];
      out += " and then some ordinary words — déjà vu. ";
    }
  }
  // Cut back to a whole character.
  out.resize(size);
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
  if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
  return out;
}

// Apply on non-ASCII text: both readings of every detector, beside BM_Apply
// on the ASCII texts of the same kinds.
void BM_UnicodeApply(benchmark::State& state) {
  static const char* const kinds[] = {"clean", "dense"};
  const auto engine = builtinEngine();
  const size_t size = static_cast<size_t>(state.range(1));
  const std::string text = unicodeText(state.range(0), size);
  for (auto _ : state) {
    auto result = engine->Apply(text);
    benchmark::DoNotOptimize(result);
  }
  state.SetLabel(std::string(kinds[state.range(0)]) + "-unicode/" + (size >= (1 << 20) ? "1MiB" : "4KiB"));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

constexpr int64_t kKinds[] = {0, 1, 2};
constexpr size_t kSizes[] = {4096, 1 << 20};

#define TEXTS ArgsProduct({{0, 1, 2}, {4096, 1 << 20}})
BENCHMARK(BM_Apply)->TEXTS;
BENCHMARK(BM_SeparateRE2Scans)->TEXTS;
BENCHMARK(BM_LongRun)->ArgsProduct({{0, 1, 2, 3}, {64 << 10, 1 << 20}});
BENCHMARK(BM_UnicodeApply)->ArgsProduct({{0, 1}, {4096, 1 << 20}});

// Writes DIR/<kind>-<size>.txt and the engine's output DIR/<kind>-<size>.out
// for every benchmark text.
int writeTexts(const std::string& dir) {
  const auto engine = builtinEngine();
  for (const int64_t kind : kKinds) {
    for (const size_t size : kSizes) {
      std::string name = textName(kind, size);
      name[name.find('/')] = '-';
      const std::string text = textOf(kind, size);
      std::ofstream(dir + "/" + name + ".txt", std::ios::binary) << text;
      std::ofstream(dir + "/" + name + ".out", std::ios::binary) << engine->Apply(text).Out;
      std::printf("%s\n", name.c_str());
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr std::string_view kWriteTexts = "--write-texts=";
  if (argc == 2 && std::string_view(argv[1]).starts_with(kWriteTexts)) {
    return writeTexts(std::string(std::string_view(argv[1]).substr(kWriteTexts.size())));
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
