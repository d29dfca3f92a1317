#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace gw::llm {
struct ChatResponse;
}  // namespace gw::llm

namespace gw::pipeline {

// What a detector does with a find. Policies spell these "off", "mask",
// "block" and "placeholder"; the engine's factory parses them once.
enum class PIIAction { kOff, kMask, kBlock, kPlaceholder };

// Which traffic a policy scans: "request", "response" or "both".
enum class PIIScope { kRequest, kResponse, kBoth };

// The policy spelling of an action or a scope.
std::string_view PIIActionName(PIIAction action);
std::string_view PIIScopeName(PIIScope scope);

// Settings of the "mask" action.
struct PIIMask {
  // The first code point is the mask character; further ones are ignored.
  // Empty keeps "*".
  std::string Char;
  // How many trailing characters of a match stay visible. A negative value
  // counts as 0.
  int KeepLast = 0;
};

// One configured detector. An empty Regex names a built-in detector
// ("ssn", "credit_card", "api_key", "email"); a non-empty Regex makes a
// custom detector, even under a built-in name.
struct PIIDetector {
  std::string Name;
  std::string Regex;
  std::string Action;  // "off", "mask", "block", "placeholder"; empty: the default
};

// The compiled form of a PII policy.
struct PIIConfig {
  std::vector<PIIDetector> Detectors;  // in the order they run
  std::string DefaultAction;           // empty means "placeholder"
  std::string Scope;                   // "request", "response", "both"; empty means "request"
  std::optional<PIIMask> Mask;
  int StreamHoldbackBytes = 0;  // 0 or less means 64
};

// One reported find: which detector, and which action applied.
struct Detection {
  std::string Name;
  std::string Action;

  // True unless the find was only observed (action "off").
  bool Redacted() const { return Action != "off"; }

  friend bool operator==(const Detection&, const Detection&) = default;
};

// The label under which a non-blocking find is counted: "observe" for
// "off", "redact" otherwise. Blocked finds are labelled "block" by callers.
std::string piiActionLabel(const Detection& detection);

// What one scan of a text found.
struct PIIResult {
  // The redacted text; the input unchanged when Blocked is not empty.
  std::string Out;
  // One entry per detector name, sorted by name in ascending byte order.
  std::vector<Detection> Detected;
  // Names of the blocking detectors that matched, sorted, without repeats.
  std::vector<std::string> Blocked;
};

// What redacting a whole response found, over all its choices.
struct PIIResponseResult {
  std::vector<Detection> Detected;
  std::vector<std::string> Blocked;
};

// The content given to a whole-response choice withheld by a blocking find.
inline constexpr std::string_view kWithheldContent = "[response withheld: blocked content detected]";

// What a search for a stream cut (PIIEngine::SafeReleaseLen) learnt about a
// held text that a later search may skip, as long as the text only grows at
// its end. Whoever holds the text keeps one beside it and resets it when a
// prefix of the text leaves.
struct PIICutMemo {
  // No final cut lies at or before this byte of the held text, whatever
  // text follows.
  size_t Settled = 0;
};

// PIIEngine finds personal and secret data in text and reports, redacts,
// masks or blocks it. An engine is immutable once built: any number of
// threads may use one engine at once.
class PIIEngine {
 public:
  ~PIIEngine();
  PIIEngine(const PIIEngine&) = delete;
  PIIEngine& operator=(const PIIEngine&) = delete;

  // Scans one text. Blocking detectors look at the input first; when any of
  // them matches, nothing is redacted. Otherwise the other detectors run in
  // configuration order, each over the output of the one before.
  //
  // A text with any byte above 0x7F is also read through its normalised
  // view (see normaliseText in pii.cc): digits of every script, Unicode
  // spaces and dashes, compatibility forms such as fullwidth letters read
  // as their ASCII counterparts, and format characters and combining marks
  // are passed over. A detector's finds are its matches in the text itself
  // together with its matches in the view, each mapped back to the
  // original bytes it covers; the placeholder or mask replaces exactly
  // those bytes. Pure-ASCII text is its own view and is scanned once.
  PIIResult Apply(std::string_view body) const;

  // Applies the engine to the message content of every choice of
  // `response`, in place; tool calls and other fields are never scanned. A
  // choice with a blocking find is withheld: its content becomes
  // kWithheldContent and its finish reason "content_filter". Detections and
  // blocked names are gathered over all choices.
  PIIResponseResult RedactResponse(llm::ChatResponse& response) const;

  // Whether requests, or responses, are scanned under this policy.
  bool RedactsRequest() const { return scope_ != PIIScope::kResponse; }
  bool RedactsResponse() const { return scope_ != PIIScope::kRequest; }

  // The hold-back window of streamed responses in bytes, at least 1: how
  // much a streamed text keeps held when its cuts are not final (see
  // SafeReleaseLen), and the unit of the bound on what a stream may hold.
  int HoldbackBytes() const { return holdback_; }

  // How many leading bytes of `held` may reach the client now, at most
  // `limit`. `held` is the part of a streamed text not released yet; more
  // of it may follow. The cut falls between characters, and never inside a
  // sequence still incomplete at the end of `held`.
  //
  // When StreamCutsFinal(), the cut is final: for every text `more` that
  // may follow, Apply(held + more) is Apply of the bytes before the cut
  // followed by Apply of the rest + more, and blocks exactly when one of
  // the two does. Only the longest tail that could still begin or continue
  // a find of a built-in detector is held, from the detectors' grammars in
  // the text and in its normalised view: a run of address characters, a
  // run of digits joined by single separators (a no-break space and a
  // non-breaking hyphen count, a zero-width space is passed over), a key
  // from its "s" or "A" on, and the word being written. So ordinary prose
  // leaves at the end of each word.
  //
  // Otherwise (a custom pattern may match anything) the cut lies at least
  // HoldbackBytes() before the end, moved back so that no word and no run
  // of joined digits is cut: a find of at most the window that is still
  // growing lies after it. A find the held text already holds may cross
  // it; the caller checks the two sides against the whole.
  //
  // With `memo`, the cuts it rules out are not tried again, and a search
  // that finds no final cut moves it on, so a text that grows a few bytes
  // at a time without a place to cut (one long word) costs the new bytes
  // per search instead of the whole text.
  size_t SafeReleaseLen(std::string_view held, size_t limit = std::string_view::npos, PIICutMemo* memo = nullptr) const;

  // Whether SafeReleaseLen's cuts are final: every detector is a built-in
  // one, and the mask character, when a detector masks, reads as nothing a
  // built-in pattern matches (the default "*" does not).
  bool StreamCutsFinal() const { return finalCuts_; }

  // The effective scope.
  PIIScope Scope() const { return scope_; }

 private:
  struct Detector;
  struct Prefilter;
  friend Result<std::shared_ptr<const PIIEngine>> NewPIIEngine(const std::optional<PIIConfig>& config);
  friend struct PIIEngineTestAccess;

  PIIEngine();

  // Builds the engine NewPIIEngine describes. With `wholeTextScans`, every
  // detector searches the whole text, built-ins included: the reference
  // the built-ins' confined scans are tested against.
  static Result<std::shared_ptr<const PIIEngine>> build(const std::optional<PIIConfig>& config, bool wholeTextScans);

  // Which detectors can match `text` at all, from one combined pass over
  // the patterns of the detectors that search whole texts; every detector
  // when the combined pass cannot answer. Built-in detectors find their own
  // candidates and always count as one.
  std::vector<bool> candidates(std::string_view text) const;
  // Appends `match` to `out` with the mask applied.
  void appendMasked(std::string& out, std::string_view match) const;
  // Appends the find `match` of a text with non-ASCII bytes to `out` with
  // the mask applied character by character: one mask character for each
  // character the detectors read as an ASCII letter or digit; format
  // characters and combining marks are kept and not counted as visible.
  void appendMaskedFind(std::string& out, std::string_view match) const;
  // Apply reading the text's bytes only, as for pure-ASCII text.
  PIIResult applyBytewise(std::string_view body) const;
  // Apply for a text that holds a byte above 0x7F.
  PIIResult applyNormalised(std::string_view body) const;

  std::vector<Detector> detectors_;
  // The patterns of the detectors that search whole texts.
  std::unique_ptr<const Prefilter> prefilter_;
  char32_t maskChar_ = U'*';
  int keepLast_ = 0;
  PIIScope scope_ = PIIScope::kRequest;
  int holdback_ = 64;
  bool finalCuts_ = false;
  unsigned grammars_ = 0;  // the built-in grammars of the detectors, as bits
};

// Builds an engine from a policy. An absent configuration, or one without
// detectors, yields no engine (a null pointer) and no error: PII processing
// is off. Any invalid value fails the whole build.
Result<std::shared_ptr<const PIIEngine>> NewPIIEngine(const std::optional<PIIConfig>& config);

// Whether the ASCII digits of `text` form a number of 13 to 19 digits that
// passes the Luhn checksum. Other characters are skipped.
bool LuhnValid(std::string_view text);

// Whether the detectors read the characters on the two sides of byte `pos`
// of `text` (the start of a character, or its end) as one word, or as one
// run of digits joined by a single separator: the last character before
// `pos` that is not passed over reads as a word character, or as a space
// or hyphen after a digit with a digit next. Cut there, the two pieces may
// be scanned otherwise than the whole. It sees past format characters and
// combining marks and reads digits of every script, fullwidth forms and
// Unicode spaces and dashes as the detectors do; for ASCII bytes it is the
// plain test. After a long stretch of characters the detectors pass over it
// answers true.
bool PIIReadsJoined(std::string_view text, size_t pos);

}  // namespace gw::pipeline
