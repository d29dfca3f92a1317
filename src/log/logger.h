#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "errors/error.h"

namespace gw::log {

// Severity scale: each named level is four steps from the next, so offsets
// such as "warn-2" fall between them.
inline constexpr int kDebug = -4;
inline constexpr int kInfo = 0;
inline constexpr int kWarn = 4;
inline constexpr int kError = 8;

// ParseLogLevel maps "debug", "info", "warn" or "error" (any case),
// optionally followed by a sign and a decimal offset ("warn-2"), to a
// threshold. Anything else, the empty text included, gives kInfo.
int ParseLogLevel(std::string_view text);

// One attribute of a record. Text is written as a JSON string, booleans and
// numbers as JSON literals, errors as their message text.
class Attr {
 public:
  using Value = std::variant<std::string, bool, int64_t, uint64_t, double>;

  Attr(std::string key, std::string_view v) : key_(std::move(key)), value_(std::string(v)) {}
  Attr(std::string key, const std::string& v) : key_(std::move(key)), value_(v) {}
  Attr(std::string key, const char* v) : key_(std::move(key)), value_(std::string(v)) {}
  Attr(std::string key, const Error& e) : key_(std::move(key)), value_(e.message()) {}
  Attr(std::string key, bool v) : key_(std::move(key)), value_(v) {}
  Attr(std::string key, double v) : key_(std::move(key)), value_(v) {}
  template <typename I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) Attr(std::string key, I v) : key_(std::move(key)) {
    if constexpr (std::is_signed_v<I>) {
      value_ = static_cast<int64_t>(v);
    } else {
      value_ = static_cast<uint64_t>(v);
    }
  }

  const std::string& key() const { return key_; }
  const Value& value() const { return value_; }

  // Appends `,"key":value` to out.
  void AppendTo(std::string& out) const;

 private:
  std::string key_;
  Value value_;
};

// Destination of finished lines. Write receives one whole line including
// its newline and must not interleave it with other lines.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
};

// A file descriptor written with one write(2) per line under a mutex.
std::shared_ptr<Sink> NewFdSink(int fd);

// The process's standard output, as NewFdSink.
std::shared_ptr<Sink> StdoutSink();

// Logger writes one JSON object per line: "time", "level", "msg", then the
// bound attributes in binding order, then the record's own. Copies are
// cheap and share the sink; a Logger is safe for concurrent use.
class Logger {
 public:
  Logger(std::shared_ptr<Sink> sink, int threshold);

  // A child logger with `attrs` bound after this logger's own.
  Logger With(std::initializer_list<Attr> attrs) const;

  bool Enabled(int level) const { return level >= threshold_; }
  int threshold() const { return threshold_; }

  void Log(int level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Log(int level, std::string_view msg, const std::vector<Attr>& attrs) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(kDebug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(kInfo, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(kWarn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(kError, msg, attrs); }

 private:
  template <typename Attrs>
  void emit(int level, std::string_view msg, const Attrs& attrs) const;

  std::shared_ptr<Sink> sink_;
  int threshold_;
  std::string bound_;  // pre-rendered `,"k":v` of the bound attributes
};

// The process-wide default logger. Until SetDefault is called it writes to
// standard output at info.
Logger Default();
void SetDefault(const Logger& logger);

}  // namespace gw::log
