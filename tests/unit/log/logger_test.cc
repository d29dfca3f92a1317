/*
 * Checks the logger: ParseLogLevel reads level names with optional numeric offsets, and records
 * are written as single JSON lines. The tests cover field order and escaping, threshold filtering,
 * whole lines from concurrent writers on a file-descriptor sink, and swapping and restoring the
 * default logger.
 */
#include "log/logger.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <thread>

#include "support/capture_sink.h"

namespace gw::log {
namespace {

TEST(ParseLogLevelTest, NamesAndOffsets) {
  struct Case {
    std::string in;
    int want;
  } cases[] = {
      {"debug", kDebug},  {"DEBUG", kDebug}, {"Warn", kWarn},   {"error", kError},  {"info", kInfo},
      {"warn-2", 2},      {"error+1", 9},    {"debug-1", -5},   {"INFO+4", kWarn},  {"", kInfo},
      {"verbose", kInfo}, {"warn-", kInfo},  {"warn-x", kInfo}, {"warning", kInfo}, {" warn", kInfo},
  };
  // Names are case-insensitive, and "+n" or "-n" shifts the level. "warn-2" gives 4 − 2 = 2, since
  // kWarn is 4 here. Anything unrecognised, including an empty string, a lone "-" or leading
  // space, falls back to kInfo.
  for (const auto& c : cases) EXPECT_EQ(ParseLogLevel(c.in), c.want) << c.in;
}

TEST(LoggerTest, LineLayout) {
  auto sink = std::make_shared<testing::CaptureSink>();
  Logger root(sink, kInfo);
  Logger child = root.With({{"component", "extproc"}, {"request_id", "r-1"}});
  child.Warn("stream send failed", {{"error", Error("boom <&>")}, {"code", 14}, {"ok", false}, {"ratio", 0.5}});
  const auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::regex layout(
      R"re(^\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+Z","level":"WARN","msg":"stream send failed",)re"
      R"re("component":"extproc","request_id":"r-1","error":"boom \\u003c\\u0026\\u003e","code":14,"ok":false,"ratio":0\.5\}\n$)re");
  EXPECT_TRUE(std::regex_match(lines[0], layout)) << lines[0];
}

TEST(LoggerTest, ThresholdDropsLowerRecords) {
  auto sink = std::make_shared<testing::CaptureSink>();
  Logger logger(sink, ParseLogLevel("warn-2"));
  logger.Info("dropped");
  // A level of 2 equals the threshold and is kept, and it is labelled "INFO+2".
  logger.Log(2, "kept at the threshold");
  logger.Warn("kept");
  const auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("level":"INFO+2")"), std::string::npos) << lines[0];
  EXPECT_FALSE(logger.Enabled(kDebug));
}

TEST(LoggerTest, ConcurrentWritersNeverInterleave) {
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  Logger logger(NewFdSink(fileno(file)), kInfo);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Each thread pads its lines with its own letter, so a line mixed from two threads fails the
      // match.
      for (int i = 0; i < 200; ++i) logger.Info("tick", {{"thread", t}, {"payload", std::string(100, 'a' + t)}});
    });
  }
  for (auto& th : threads) th.join();
  std::rewind(file);
  std::string all;
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) all.append(buf, n);
  std::fclose(file);
  const std::regex line(
      R"re(\{"time":"[^"]+","level":"INFO","msg":"tick","thread":(\d),"payload":"([a-h])\2{99}"\})re");
  size_t count = 0;
  for (size_t pos = 0; pos < all.size();) {
    const size_t nl = all.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    const std::string l = all.substr(pos, nl - pos);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    // Confirms the payload letter matches the thread number, so no line took bytes from another
    // thread.
    EXPECT_EQ(m[2].str()[0] - 'a', m[1].str()[0] - '0');
    pos = nl + 1;
    ++count;
  }
  EXPECT_EQ(count, 8u * 200u);
}

TEST(LoggerTest, DefaultLoggerIsReplaceable) {
  auto sink = std::make_shared<testing::CaptureSink>();
  const Logger previous = Default();
  SetDefault(Logger(sink, kDebug));
  Default().Debug("via default");
  // The previous default is restored before asserting, so a failed check does not leave the
  // capture sink installed for other tests.
  SetDefault(previous);
  EXPECT_EQ(sink->WithMessage("via default").size(), 1u);
}

}  // namespace
}  // namespace gw::log
