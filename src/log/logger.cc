/*
 * Renders leveled records as one JSON object per line and hands each finished line to a shared
 * sink. A Logger holds a threshold, a sink and its bound attributes already rendered; With copies
 * it and appends more, and emit writes time, level, msg, bound attributes, then the record's own.
 * The process-wide default lives in a function-local static, read and replaced under one mutex.
 */
#include "log/logger.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "json/escape.h"

namespace gw::log {
namespace {

// Folds only ASCII A to Z, so other bytes must match exactly; texts of different lengths fail at
// once.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Picks the named level at or below `level` and sets `offset` to the distance from it: 6 gives
// WARN with offset 2, and -6 gives DEBUG with offset -2, since anything below kInfo is DEBUG.
const char* LevelName(int level, int& offset) {
  if (level < kInfo) {
    offset = level - kDebug;
    return "DEBUG";
  }
  if (level < kWarn) {
    offset = level - kInfo;
    return "INFO";
  }
  if (level < kError) {
    offset = level - kWarn;
    return "WARN";
  }
  offset = level - kError;
  return "ERROR";
}

void AppendTime(std::string& out) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto secs = time_point_cast<seconds>(now);
  const auto micros = duration_cast<microseconds>(now - secs).count();
  const std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  // UTC, to match the trailing Z; the reentrant form gives each caller its own tm.
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(micros));
  out += buf;
}

void AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    // JSON has no literal for these; keep the line valid.
    json::AppendString(out, std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf"));
    return;
  }
  char buf[32];
  // Without a format, to_chars writes the shortest text that reads back as the same double.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    // Loops because write may take only part of the line; the rest follows from where it stopped.
    while (!line.empty()) {
      ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // nowhere left to report a failing log stream
      }
      line.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::mutex mu_;
};

// Guards the default slot, whose logger is built on first use with the stdout sink at info.
std::mutex default_mu;
Logger& DefaultSlot() {
  static Logger logger(StdoutSink(), kInfo);
  return logger;
}

}  // namespace

int ParseLogLevel(std::string_view text) {
  static constexpr struct {
    std::string_view Name;
    int Level;
  } kNames[] = {{"debug", kDebug}, {"info", kInfo}, {"warn", kWarn}, {"error", kError}};
  std::string_view name = text;
  std::string_view offset;
  // The first sign splits name from offset: "warn-2" gives "warn" and "-2", so level 4 - 2 = 2.
  if (auto pos = text.find_first_of("+-"); pos != std::string_view::npos) {
    name = text.substr(0, pos);
    offset = text.substr(pos);
  }
  for (const auto& entry : kNames) {
    if (!EqualFold(name, entry.Name)) continue;
    if (offset.empty()) return entry.Level;
    const bool negative = offset[0] == '-';
    std::string_view digits = offset.substr(1);
    int value = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // A bad offset gives kInfo, not the bare level: "warn+" and "warn+2x" both give 0.
    if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) return kInfo;
    return entry.Level + (negative ? -value : value);
  }
  return kInfo;
}

void Attr::AppendTo(std::string& out) const {
  out.push_back(',');
  json::AppendString(out, key_);
  out.push_back(':');
  std::visit(
      [&out](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          json::AppendString(out, v);
        } else if constexpr (std::is_same_v<V, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<V, double>) {
          AppendDouble(out, v);
        } else {
          out += std::to_string(v);
        }
      },
      value_);
}

std::shared_ptr<Sink> NewFdSink(int fd) { return std::make_shared<FdSink>(fd); }

std::shared_ptr<Sink> StdoutSink() {
  // One sink for the process, so every logger on stdout writes under the same mutex.
  static std::shared_ptr<Sink> sink = std::make_shared<FdSink>(STDOUT_FILENO);
  return sink;
}

Logger::Logger(std::shared_ptr<Sink> sink, int threshold) : sink_(std::move(sink)), threshold_(threshold) {}

Logger Logger::With(std::initializer_list<Attr> attrs) const {
  // The copy shares the sink; only its bound_ grows, so the parent's lines do not change.
  Logger child = *this;
  for (const auto& a : attrs) a.AppendTo(child.bound_);
  return child;
}

template <typename Attrs>
void Logger::emit(int level, std::string_view msg, const Attrs& attrs) const {
  // Checked first, so a disabled record costs no formatting.
  if (!Enabled(level)) return;
  std::string line;
  line.reserve(128 + bound_.size() + msg.size());
  line += "{\"time\":\"";
  AppendTime(line);
  line += "\",\"level\":\"";
  int offset = 0;
  line += LevelName(level, offset);
  if (offset != 0) {
    if (offset > 0) line.push_back('+');
    line += std::to_string(offset);
  }
  line += "\",\"msg\":";
  json::AppendString(line, msg);
  line += bound_;
  for (const auto& a : attrs) a.AppendTo(line);
  line += "}\n";
  sink_->Write(line);
}

void Logger::Log(int level, std::string_view msg, std::initializer_list<Attr> attrs) const { emit(level, msg, attrs); }

void Logger::Log(int level, std::string_view msg, const std::vector<Attr>& attrs) const { emit(level, msg, attrs); }

Logger Default() {
  std::lock_guard lock(default_mu);
  // Hands out a copy taken under the lock; a later SetDefault does not change it.
  return DefaultSlot();
}

void SetDefault(const Logger& logger) {
  std::lock_guard lock(default_mu);
  DefaultSlot() = logger;
}

}  // namespace gw::log
