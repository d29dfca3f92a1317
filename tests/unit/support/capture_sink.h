/*
 * Keeps every log line written to it in memory for tests to inspect. Write and Lines lock one
 * mutex, so a logger on another thread may write while a test reads a copy.
 */
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/logger.h"

namespace gw::testing {

// Collects log lines in memory.
class CaptureSink final : public log::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines whose "msg" is `msg`.
  std::vector<std::string> WithMessage(std::string_view msg) const {
    std::vector<std::string> out;
    // The message goes in unescaped, so only plain messages can match.
    const std::string needle = "\"msg\":\"" + std::string(msg) + "\"";
    for (const auto& l : Lines()) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace gw::testing
