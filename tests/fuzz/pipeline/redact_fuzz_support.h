// Pieces both redacting-decoder fuzz targets use: a failure that aborts
// with its reason, an inner decoder that hands its input on unchanged, and
// a reader of the fuzzer's bytes that yields zeros once they run out.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "providers/provider.h"

namespace gw::fuzz {

[[noreturn]] inline void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "redacting decoder: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

class PassThrough final : public providers::StreamDecoder {
 public:
  providers::DecodeResult Decode(std::string_view chunk) override { return {std::string(chunk), std::nullopt}; }
  providers::DecodeResult Flush() override { return {}; }
  std::optional<llm::Usage> Usage() const override { return std::nullopt; }
};

class ByteSource {
 public:
  ByteSource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  uint8_t next() { return pos_ < size_ ? data_[pos_++] : 0; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace gw::fuzz
