#pragma once

// Test access to the PII engine, for tests and fuzz targets only.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/error.h"
#include "pipeline/pii.h"

namespace gw::pipeline {

// The normalised view of a text that the detectors read beside the text
// itself (see PIIEngine::Apply).
struct PIIView {
  // What the detectors match: valid UTF-8, every invalid byte of the
  // original read as U+FFFD.
  std::string Text;
  // For each byte of `Text`, where the character it comes from starts in
  // the original.
  std::vector<size_t> Origin;
  // Whether `Text` is the original byte for byte.
  bool SameAsOriginal = true;
};

struct PIIEngineTestAccess {
  // Builds the engine NewPIIEngine(config) builds, except that every
  // detector searches the whole text with its pattern, built-ins included,
  // instead of the built-ins searching only the runs of bytes their matches
  // can lie in. Both engines must write the same output for every text.
  static Result<std::shared_ptr<const PIIEngine>> NewWholeTextEngine(const std::optional<PIIConfig>& config);

  // Apply reading only the bytes of `body`, without its normalised view:
  // what Apply does for pure-ASCII text, on any text.
  static PIIResult ApplyBytewise(const PIIEngine& engine, std::string_view body);

  // The view of `original` in which Unicode space separators read as
  // `spaceAs`: ' ' for every detector but the built-in ssn, which reads
  // them as its separator '-'.
  static PIIView View(std::string_view original, char spaceAs);

  // The final cut SafeReleaseLen(held, limit) gives for an engine whose
  // cuts are final, found by reading every character of `held` in both
  // readings from its start: the reference the search from the end, and
  // the memo it keeps, are held to.
  static size_t ForwardFinalCut(const PIIEngine& engine, std::string_view held, size_t limit);

  // The bytes [begin, end) of `original` that the bytes [viewBegin,
  // viewEnd) of its view `view` come from: whole characters, with the
  // characters passed over inside the range.
  static std::pair<size_t, size_t> OriginalSpan(const PIIView& view, std::string_view original, size_t viewBegin,
                                                size_t viewEnd);
};

}  // namespace gw::pipeline
