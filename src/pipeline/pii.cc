#include "pipeline/pii.h"

#include <locale.h>
#include <re2/re2.h>
#include <re2/set.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/utf16.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include "errors/quote.h"
#include "json/utf8.h"
#include "llm/chat.h"
#include "pipeline/pii_testing.h"

namespace gw::pipeline {
namespace {

constexpr std::string_view kOff = "off";

constexpr int kDefaultHoldback = 64;
constexpr char32_t kReplacementChar = 0xFFFD;

using Validator = bool (*)(std::string_view);

constexpr PIIAction kActions[] = {PIIAction::kOff, PIIAction::kMask, PIIAction::kBlock, PIIAction::kPlaceholder};
constexpr PIIScope kScopes[] = {PIIScope::kRequest, PIIScope::kResponse, PIIScope::kBoth};

// Policy values are matched exactly: "Block" and "BOTH" are not values.
std::optional<PIIAction> parseAction(std::string_view text) {
  for (PIIAction a : kActions) {
    if (PIIActionName(a) == text) return a;
  }
  return std::nullopt;
}

std::optional<PIIScope> parseScope(std::string_view text) {
  for (PIIScope s : kScopes) {
    if (PIIScopeName(s) == text) return s;
  }
  return std::nullopt;
}

// Every pattern is compiled with the same options, so the built-ins, the
// custom detectors and the combined prefilter agree on what matches:
// case-sensitive, leftmost-first, "." not matching a line feed, ASCII \d \w
// \b. Compile errors are reported through error(), never logged.
RE2::Options patternOptions() {
  RE2::Options options;
  options.set_log_errors(false);
  return options;
}

// Decodes one code point at the start of `s` (not empty). An invalid,
// overlong, surrogate or truncated sequence reads as U+FFFD of width 1.
std::pair<char32_t, size_t> decodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t width;
  char32_t cp;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {kReplacementChar, 1};
  }
  if (s.size() < width) return {kReplacementChar, 1};
  for (size_t i = 1; i < width; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {kReplacementChar, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kReplacementChar, 1};
  return {cp, width};
}

// Unicode simple upper-case mapping. The C.UTF-8 locale carries the full
// Unicode case tables; without it only ASCII letters change.
char32_t toUpper(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') ? cp - ('a' - 'A') : cp;
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  if (utf8 == locale_t{}) return cp;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), utf8));
}

std::string upperCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [cp, width] = decodeRune(s);
    json::AppendUTF8(out, toUpper(cp));
    s.remove_prefix(width);
  }
  return out;
}

bool isAlphanumeric(char32_t cp) {
  return (cp >= '0' && cp <= '9') || (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z');
}

// How the detectors read one character of a text with non-ASCII bytes.
//
// People and models read many spellings of a card number, an address or a
// key as the same thing: digits of another script or in fullwidth form, a
// no-break space or a non-breaking hyphen between the groups, an invisible
// zero-width space or soft hyphen inside, a fullwidth "@". The built-in
// patterns are ASCII, so each such character is read as the ASCII it
// stands for, or passed over, and the detectors match that reading (the
// text's view). The Unicode tables are ICU's:
//   - format characters (Cf: zero-width space and joiners, soft hyphen,
//     byte order mark, bidirectional controls) and combining marks (Mn,
//     Me) are passed over: they are invisible or sit on the character
//     before, so they must not break a number or an address in two;
//   - decimal digits of any script (Nd) read as the ASCII digit of their
//     value;
//   - space separators (Zs: no-break, figure, thin, ideographic spaces)
//     read as a space; the ssn detector, whose only separator is the
//     hyphen, reads them as a hyphen;
//   - dashes (the Unicode Dash property: hyphens, non-breaking hyphen, en
//     and em dashes, minus sign) read as a hyphen;
//   - any other character whose compatibility decomposition (NFKC) is
//     ASCII, after the rules above, reads as that ASCII: fullwidth letters
//     and "@" and ".", circled and superscript digits, ligatures such as
//     "fi". A decomposition that keeps a non-ASCII character (an accented
//     letter keeps its accent) does not count: such a letter reads as
//     itself, as it does in NFKC.
// The reading of a character depends on nothing around it, so the view of
// two pieces of a text cut between characters is the view of the whole.
enum class ReadingKind : uint8_t {
  kSelf,   // the character itself
  kSkip,   // passed over
  kSpace,  // a space separator
  kASCII,  // the ASCII bytes in `ascii`
};

struct Reading {
  ReadingKind Kind = ReadingKind::kSelf;
  uint8_t Size = 0;  // bytes of `ASCII`
  std::array<char, 7> ASCII{};
};

const UNormalizer2* compatibilityNormalizer() {
  static const UNormalizer2* const normalizer = [] {
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* n = unorm2_getNFKCInstance(&status);
    return U_SUCCESS(status) ? n : nullptr;
  }();
  return normalizer;
}

// The ASCII byte a digit, space or dash of a decomposition reads as, or 0.
char simpleReading(UChar32 cp) {
  if (cp < 0x80) return static_cast<char>(cp);
  switch (u_charType(cp)) {
    case U_DECIMAL_DIGIT_NUMBER:
      return static_cast<char>('0' + u_charDigitValue(cp));
    case U_SPACE_SEPARATOR:
      return ' ';
    default:
      break;
  }
  return u_hasBinaryProperty(cp, UCHAR_DASH) ? '-' : 0;
}

// The reading of a code point at or above 0x80.
Reading readCodePoint(char32_t cp) {
  const auto c = static_cast<UChar32>(cp);
  switch (u_charType(c)) {
    case U_FORMAT_CHAR:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
      return {ReadingKind::kSkip};
    case U_SPACE_SEPARATOR:
      return {ReadingKind::kSpace};
    case U_DECIMAL_DIGIT_NUMBER:
      return {ReadingKind::kASCII, 1, {static_cast<char>('0' + u_charDigitValue(c))}};
    default:
      break;
  }
  if (u_hasBinaryProperty(c, UCHAR_DASH)) return {ReadingKind::kASCII, 1, {'-'}};
  const UNormalizer2* normalizer = compatibilityNormalizer();
  if (normalizer == nullptr) return {};
  UChar decomposition[32];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length = unorm2_getDecomposition(normalizer, c, decomposition, 32, &status);
  if (U_FAILURE(status) || length <= 0) return {};
  Reading r{ReadingKind::kASCII};
  for (int32_t i = 0; i < length;) {
    UChar32 part;
    U16_NEXT(decomposition, i, length, part);
    const char ascii = simpleReading(part);
    if (ascii == 0 || r.Size == r.ASCII.size()) return {};
    r.ASCII[r.Size++] = ascii;
  }
  return r;
}

// The reading of a character as decodeRune gave it: `width` 1 with a code
// point above 0x7F is an invalid byte, which reads as itself (U+FFFD).
Reading readCharacter(char32_t cp, size_t width) {
  if (cp < 0x80) return {ReadingKind::kASCII, 1, {static_cast<char>(cp)}};
  if (width == 1) return {};
  return readCodePoint(cp);
}

// Appends what `r`, the reading of the character `original`, puts into a
// view. Returns false when that is not the character's own bytes.
bool appendReading(std::string& out, const Reading& r, std::string_view original, char spaceAs) {
  switch (r.Kind) {
    case ReadingKind::kSkip:
      return false;
    case ReadingKind::kSpace:
      out.push_back(spaceAs);
      return false;
    case ReadingKind::kASCII:
      out.append(r.ASCII.data(), r.Size);
      return original.size() == r.Size && original[0] == r.ASCII[0];
    case ReadingKind::kSelf:
      break;
  }
  if (original.size() == 1) {
    // An invalid byte: the view stays valid UTF-8, so no two bytes around a
    // passed-over character can form a character the text does not hold.
    json::AppendUTF8(out, kReplacementChar);
    return false;
  }
  out.append(original);
  return true;
}

// Whether no byte of `text` is above 0x7F. Sixty-four bytes are tested at
// once, in four 16-byte vectors, so the pass costs little beside the scans
// that follow it.
bool isASCII(std::string_view text) {
  using Bytes16 = uint8_t __attribute__((vector_size(16)));
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  size_t i = 0;
  for (; i + 64 <= text.size(); i += 64) {
    Bytes16 v[4];
    std::memcpy(v, text.data() + i, 64);
    const Bytes16 any = v[0] | v[1] | v[2] | v[3];
    uint64_t halves[2];
    std::memcpy(halves, &any, 16);
    if (((halves[0] | halves[1]) & kHigh) != 0) return false;
  }
  for (; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
  }
  return true;
}

// The readings of the characters of one text above 0x7F. Texts repeat
// their few non-ASCII characters: their readings are kept for the rest of
// the text instead of asking the tables again.
class ReadingCache {
 public:
  // The reading of a character as decodeRune gave it (see readCharacter).
  Reading of(char32_t cp, size_t width) {
    if (width == 1) return readCharacter(cp, width);
    Cached& slot = recent_[cp % recent_.size()];
    if (slot.CP != cp) slot = {cp, readCodePoint(cp)};
    return slot.Read;
  }

 private:
  struct Cached {
    char32_t CP = 0;
    Reading Read;
  };
  std::array<Cached, 64> recent_{};
};

// The view of `text` (see ReadingKind), with Unicode spaces read as
// `spaceAs`. `spaces`, when given, is told whether the text holds any.
PIIView normaliseText(std::string_view text, char spaceAs, bool* spaces = nullptr) {
  PIIView view;
  view.Text.reserve(text.size());
  view.Origin.reserve(text.size());
  ReadingCache readings;
  bool sawSpace = false;
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      view.Text.push_back(static_cast<char>(b));
      view.Origin.push_back(i++);
      continue;
    }
    const auto [cp, width] = decodeRune(text.substr(i));
    const Reading read = readings.of(cp, width);
    sawSpace = sawSpace || read.Kind == ReadingKind::kSpace;
    if (!appendReading(view.Text, read, text.substr(i, width), spaceAs)) view.SameAsOriginal = false;
    view.Origin.resize(view.Text.size(), i);
    i += width;
  }
  if (spaces != nullptr) *spaces = sawSpace;
  return view;
}

// The original bytes the view bytes [begin, end) come from.
std::pair<size_t, size_t> originalSpan(const PIIView& view, std::string_view text, size_t begin, size_t end) {
  if (begin == end) {
    const size_t at = begin < view.Origin.size() ? view.Origin[begin] : text.size();
    return {at, at};
  }
  const size_t last = view.Origin[end - 1];
  return {view.Origin[begin], last + decodeRune(text.substr(last)).second};
}

// How many characters PIIReadsJoined looks past before it gives up.
constexpr int kJoinLookaround = 32;

// The start of the character of `text` that ends at `end` (a character
// boundary above 0), as decodeRune reads the text from its start.
size_t characterStartBefore(std::string_view text, size_t end) {
  for (size_t start = end - 1;; --start) {
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) {
      return decodeRune(text.substr(start)).second == end - start ? start : end - 1;
    }
    if (start == 0 || end - start == 4) return end - 1;
  }
}

constexpr bool isDigitByte(char c) { return c >= '0' && c <= '9'; }

// \w as the patterns read it: ASCII letters, digits and '_'.
constexpr bool isWordChar(char c) {
  return isDigitByte(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

}  // namespace

bool PIIReadsJoined(std::string_view text, size_t pos) {
  pos = std::min(pos, text.size());
  // The last two bytes of the view before `pos`, and the first from it.
  std::string before;
  int looked = 0;
  for (size_t end = pos; end > 0 && before.size() < 2;) {
    if (++looked > kJoinLookaround) return true;
    const size_t start = characterStartBefore(text, end);
    const auto [cp, width] = decodeRune(text.substr(start));
    std::string piece;
    appendReading(piece, readCharacter(cp, end - start == width ? width : 1), text.substr(start, end - start), ' ');
    before.insert(0, piece);
    end = start;
  }
  if (before.empty()) return false;
  const char last = before.back();
  if (isWordChar(last)) return true;
  if ((last != ' ' && last != '-') || before.size() < 2 || !isDigitByte(before[before.size() - 2])) return false;
  looked = 0;
  for (size_t at = pos; at < text.size();) {
    if (++looked > kJoinLookaround) return true;
    const auto [cp, width] = decodeRune(text.substr(at));
    std::string piece;
    appendReading(piece, readCharacter(cp, width), text.substr(at, width), ' ');
    if (!piece.empty()) return isDigitByte(piece[0]);
    at += width;
  }
  return false;
}

namespace {

// Calls `f(begin, end)` for every match of `re` in `text`, left to right and
// non-overlapping. An empty match right after the previous match is skipped,
// and the search always advances by at least one character, so patterns
// that can match the empty string terminate.
template <typename F>
void forEachMatch(const RE2& re, std::string_view text, F&& f) {
  const re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  size_t pos = 0;
  size_t lastEnd = 0;
  while (pos <= text.size()) {
    if (!re.Match(input, pos, text.size(), RE2::UNANCHORED, &match, 1)) break;
    const size_t begin = static_cast<size_t>(match.data() - text.data());
    const size_t end = begin + match.size();
    if (end > lastEnd || begin == 0) f(begin, end);
    lastEnd = end;
    const size_t width = pos < text.size() ? decodeRune(text.substr(pos)).second : 0;
    if (pos + width > end) {
      pos += width;
    } else if (pos + 1 > end) {
      ++pos;
    } else {
      pos = end;
    }
  }
}

// Where the matches of a built-in detector can lie.
//
// Every built-in pattern matches only bytes of one class, so each of its
// matches lies inside one maximal run of bytes of that class: a match
// cannot contain the byte before or after a run. A leftmost-first search
// confined to a run, with the whole text as context (so that \b at the
// run's edges sees the bytes around it), therefore finds there exactly
// the matches a search of the whole text finds there, in the same order;
// and a run without the bytes every match needs holds no match and is
// passed over without a search. The built-ins then cost one cheap pass for
// their anchor bytes on clean text, and a search of a few bytes per find.
//
// Each class MUST cover every byte its pattern can match, and the start
// bytes, anchors and plausibility test must hold for every match: whoever
// changes a built-in pattern changes its shape with it, or finds silently
// go missing. The engine's tests compare this path against whole-text
// searches.
struct RunShape {
  std::array<bool, 256> Member{};
  // The bytes a match can begin with.
  std::array<bool, 256> Starts{};
  // Whether a match begins only where the byte before is no word byte (the
  // pattern opens with \b before a word byte) or at the start of the text.
  bool StartsAfterNonWord = false;
  // Every match contains at least one of these bytes; empty: card
  // numbers, found from their digits (see findCardAnchor). Anchors are
  // class members.
  std::string_view Anchors;
  // False only for runs that cannot hold a match.
  bool (*Plausible)(std::string_view run) = nullptr;
};

constexpr std::array<bool, 256> classOf(std::string_view ranges) {
  // `ranges` lists single bytes and "a-z" style ranges; a '-' at the end
  // stands for itself.
  std::array<bool, 256> member{};
  for (size_t i = 0; i < ranges.size(); ++i) {
    const auto lo = static_cast<unsigned char>(ranges[i]);
    if (i + 2 < ranges.size() && ranges[i + 1] == '-') {
      for (unsigned c = lo; c <= static_cast<unsigned char>(ranges[i + 2]); ++c) member[c] = true;
      i += 2;
    } else {
      member[lo] = true;
    }
  }
  return member;
}

size_t countDigits(std::string_view run) {
  return static_cast<size_t>(std::count_if(run.begin(), run.end(), isDigitByte));
}

// \b\d{3}-\d{2}-\d{4}\b: digits and hyphens; nine digits and a hyphen.
constexpr RunShape kSSNShape{
    .Member = classOf("0-9-"),
    .Starts = classOf("0-9"),
    .StartsAfterNonWord = true,
    .Anchors = "-",
    .Plausible = [](std::string_view run) { return countDigits(run) >= 9; },
};

// \b\d(?:[ -]?\d){12,18}\b: digits, spaces and hyphens; thirteen digits.
constexpr RunShape kCardShape{
    .Member = classOf("0-9 -"),
    .Starts = classOf("0-9"),
    .StartsAfterNonWord = true,
    .Anchors = "",
    .Plausible = [](std::string_view run) { return countDigits(run) >= 13; },
};

// \b(?:sk-[A-Za-z0-9_-]{16,}|AKIA[0-9A-Z]{16})\b: word bytes and hyphens;
// at least 19 of them, with "sk-" (anchored on its '-') or "AKIA" (on its
// 'K').
constexpr RunShape kKeyShape{
    .Member = classOf("A-Za-z0-9_-"),
    .Starts = classOf("sA"),
    .StartsAfterNonWord = true,
    .Anchors = "-K",
    .Plausible =
        [](std::string_view run) {
          return run.size() >= 19 &&
                 (run.find("sk-") != std::string_view::npos || run.find("AKIA") != std::string_view::npos);
        },
};

// \b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}\b: those bytes and '@';
// a '.' somewhere after the first '@'.
constexpr RunShape kEmailShape{
    .Member = classOf("A-Za-z0-9._%+@-"),
    .Starts = classOf("A-Za-z0-9._%+-"),
    .Anchors = "@",
    .Plausible =
        [](std::string_view run) {
          const size_t at = run.find('@');
          return at != std::string_view::npos && run.find('.', at) != std::string_view::npos;
        },
};

// Card numbers are found from the blocks of eight bytes, counted from the
// start of the text, that hold four or more ASCII digits. Every card number
// puts four of its digits in one block: its digits are never more than one
// byte apart, so a block inside it holds at least four, and one that
// contains no whole block lies in at most two blocks, which share its
// thirteen or more digits. Searched from the end of the last run (every
// later card number lies past it), the first such block's first digit
// belongs to the next card number's run or to a run before it, so no card
// number is passed over.
constexpr size_t kCardDigitsPerBlock = 4;

// Eight bytes of `text` from `at`, byte j in bits 8j to 8j+7; zero bytes
// past the end of the text.
uint64_t loadBlock(std::string_view text, size_t at) {
  uint64_t word = 0;
  if (at + 8 <= text.size()) {
    std::memcpy(&word, text.data() + at, 8);  // one load
  } else {
    std::memcpy(&word, text.data() + at, text.size() - at);
  }
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

// The high bit of each byte of `word` that is an ASCII digit. Per byte,
// without carries between bytes: the high bit of low + 0x50 is set when the
// low seven bits are at least '0', that of low + 0x46 when they are past
// '9'; ~word keeps bytes below 0x80.
uint64_t digitBits(uint64_t word) {
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  const uint64_t low = word & kLow7;
  return (low + 0x5050505050505050ULL) & ~(low + 0x4646464646464646ULL) & ~word & kHigh;
}

constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// The high bit of each byte of `word` from `lo` to `hi` (ASCII bytes), as
// digitBits computes it for the digits.
uint64_t bytesInRange(uint64_t word, uint8_t lo, uint8_t hi) {
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  const uint64_t low = word & kLow7;
  return (low + kOnes * (0x80u - lo)) & ~(low + kOnes * (0x7Fu - hi)) & ~word & kHighBits;
}

// The high bit of each byte of `word` that is a word byte (\w).
uint64_t wordBits(uint64_t word) {
  return bytesInRange(word, '0', '9') | bytesInRange(word, 'A', 'Z') | bytesInRange(word, 'a', 'z') |
         bytesInRange(word, '_', '_');
}

// Whether `bits` has kCardDigitsPerBlock bits set.
bool holdsCardDigits(uint64_t bits) {
  static_assert(kCardDigitsPerBlock == 4);
  bits &= bits - 1;
  bits &= bits - 1;
  bits &= bits - 1;
  return bits != 0;
}

// The first digit at or after `from` in the first block holding
// kCardDigitsPerBlock digits at or after `from`, or text.size().
size_t findCardAnchor(std::string_view text, size_t from) {
  size_t block = from - from % 8;
  // Leaves out the first block's bytes before `from`.
  uint64_t keep = ~uint64_t{0} << (8 * (from - block));
  for (; block < text.size(); block += 8) {
    const uint64_t digits = digitBits(loadBlock(text, block)) & keep;
    keep = ~uint64_t{0};
    if (holdsCardDigits(digits)) return block + static_cast<size_t>(std::countr_zero(digits) / 8);
  }
  return text.size();
}

// Finds a shape's anchors left to right in one text. Positions asked for
// never decrease, so each anchor byte's search resumes where it stopped and
// the whole text is read once per anchor byte.
class AnchorFinder {
 public:
  AnchorFinder(const RunShape& shape, std::string_view text) : shape_(shape), text_(text) {
    for (size_t k = 0; k < kMaxAnchors; ++k) {
      found_[k] = k < shape_.Anchors.size() ? find(shape_.Anchors[k], 0) : text_.size();
    }
  }

  // The position of the first anchor at or after `from`, or text.size().
  size_t next(size_t from) {
    if (shape_.Anchors.empty()) return findCardAnchor(text_, from);
    size_t first = text_.size();
    for (size_t k = 0; k < kMaxAnchors; ++k) {
      if (found_[k] < from) found_[k] = find(shape_.Anchors[k], from);
      first = std::min(first, found_[k]);
    }
    return first;
  }

  static constexpr size_t kMaxAnchors = 2;

 private:
  size_t find(char anchor, size_t from) const {
    if (from >= text_.size()) return text_.size();
    const void* at = std::memchr(text_.data() + from, anchor, text_.size() - from);
    return at != nullptr ? static_cast<size_t>(static_cast<const char*>(at) - text_.data()) : text_.size();
  }

  const RunShape& shape_;
  std::string_view text_;
  size_t found_[kMaxAnchors];
};

// What the scans rely on beyond the patterns themselves: anchors and start
// bytes are class members, and there are few enough anchors.
constexpr bool wellFormed(const RunShape& shape) {
  if (shape.Anchors.size() > AnchorFinder::kMaxAnchors) return false;
  for (char anchor : shape.Anchors) {
    if (!shape.Member[static_cast<unsigned char>(anchor)]) return false;
  }
  for (unsigned c = 0; c < 256; ++c) {
    if (shape.Starts[c] && !shape.Member[c]) return false;
    if (shape.Anchors.empty() && c >= '0' && c <= '9' && !shape.Member[c]) return false;
  }
  return true;
}
static_assert(wellFormed(kSSNShape) && wellFormed(kCardShape) && wellFormed(kKeyShape) && wellFormed(kEmailShape));

// The first position in [from, end) where a match of `shape` can begin, or
// `end`.
size_t nextStart(const RunShape& shape, std::string_view text, size_t from, size_t end) {
  for (size_t p = from; p < end; ++p) {
    if (shape.Starts[static_cast<unsigned char>(text[p])] &&
        (!shape.StartsAfterNonWord || p == 0 || !isWordChar(text[p - 1]))) {
      return p;
    }
  }
  return end;
}

// Calls `f(begin, end)` for every match of `re` in `text`, left to right
// and non-overlapping, searching only the plausible runs of `shape`. For
// patterns that never match the empty string (every built-in), the calls
// are those forEachMatch makes.
template <typename F>
void forEachRunMatch(const RunShape& shape, const RE2& re, std::string_view text, F&& f) {
  const re2::StringPiece input(text.data(), text.size());
  const auto member = [&](size_t i) { return shape.Member[static_cast<unsigned char>(text[i])]; };
  AnchorFinder anchors(shape, text);
  re2::StringPiece match;
  // The next anchor is searched from the end of the last run, so no run is
  // visited twice and the work stays linear in the text, however long its
  // runs are.
  for (size_t at = anchors.next(0); at < text.size(); at = anchors.next(at)) {
    size_t begin = at;
    while (begin > 0 && member(begin - 1)) --begin;
    size_t end = at + 1;
    while (end < text.size() && member(end)) ++end;
    at = end;
    if (!shape.Plausible(text.substr(begin, end - begin))) continue;
    for (size_t pos = begin; pos < end;) {
      // No match begins before the first place one can begin, so a match
      // anchored there is the leftmost one. Most plausible runs are one
      // find that begins there: one automaton pass instead of the
      // unanchored search's forward and backward passes. Past it, the
      // unanchored search keeps the work linear.
      const size_t start = nextStart(shape, text, pos, end);
      if (start == end) break;
      if (!re.Match(input, start, end, RE2::ANCHOR_START, &match, 1)) {
        const size_t later = nextStart(shape, text, start + 1, end);
        if (later == end || !re.Match(input, later, end, RE2::UNANCHORED, &match, 1)) break;
      }
      const size_t matchBegin = static_cast<size_t>(match.data() - text.data());
      const size_t matchEnd = matchBegin + match.size();
      f(matchBegin, matchEnd);
      pos = std::max(matchEnd, pos + 1);
    }
  }
}

// The grammars of the built-in patterns, as bits of a set: what a streamed
// text's cut must keep apart (see safeCuts).
enum BuiltinGrammar : unsigned {
  kSSNGrammar = 1,
  kCardGrammar = 2,
  kKeyGrammar = 4,
  kEmailGrammar = 8,
};

struct BuiltinSpec {
  std::shared_ptr<const RE2> RE;
  Validator Validate = nullptr;
  const RunShape* Shape = nullptr;
  char SpaceAs = ' ';  // what Unicode spaces read as in its view
  BuiltinGrammar Grammar = kSSNGrammar;
};

const std::map<std::string, BuiltinSpec, std::less<>>& builtinDetectors() {
  static const auto* table = [] {
    struct Spec {
      const char* Name;
      const char* Pattern;
      Validator Validate;
      const RunShape* Shape;
      BuiltinGrammar Grammar;
      char SpaceAs = ' ';
    };
    // Each pattern's run shape above, and its grammar in safeCuts below,
    // must change with it.
    const Spec specs[] = {
        // A number written with no-break or thin spaces between its groups
        // is the same number: in its view a Unicode space is the hyphen.
        {"ssn", R"(\b\d{3}-\d{2}-\d{4}\b)", nullptr, &kSSNShape, kSSNGrammar, '-'},
        {"credit_card", R"(\b\d(?:[ -]?\d){12,18}\b)", &LuhnValid, &kCardShape, kCardGrammar},
        // Secret keys of the LLM vendor ("sk-...") and cloud access-key IDs
        // ("AKIA" and sixteen capitals or digits).
        {"api_key", R"(\b(?:sk-[A-Za-z0-9_-]{16,}|AKIA[0-9A-Z]{16})\b)", nullptr, &kKeyShape, kKeyGrammar},
        {"email", R"(\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}\b)", nullptr, &kEmailShape, kEmailGrammar},
    };
    auto* built = new std::map<std::string, BuiltinSpec, std::less<>>();
    for (const Spec& s : specs) {
      auto re = std::make_shared<const RE2>(s.Pattern, patternOptions());
      if (!re->ok()) {
        std::fprintf(stderr, "pii: built-in detector %s does not compile: %s\n", s.Name, re->error().c_str());
        std::abort();
      }
      built->emplace(s.Name, BuiltinSpec{std::move(re), s.Validate, s.Shape, s.SpaceAs, s.Grammar});
    }
    return built;
  }();
  return *table;
}

// --- Where a streamed text may be cut (PIIEngine::SafeReleaseLen).
//
// A text streamed to the client is released piece by piece, and each piece
// is redacted on its own. A cut is final when, whatever text follows, the
// engine's output for the whole is its output for the part before the cut
// followed by its output for the rest: no match of any detector, valid or
// not (a number that fails its checksum still decides where the next match
// starts), contains the characters on both sides of the cut, and no \b at
// the cut reads otherwise in the whole than at the end of the one part or
// the start of the other (where the edge of the text counts as no word
// character).
//
// Each built-in pattern matches only characters of a few ASCII classes,
// so the test needs the two characters before the cut and the two after it
// (fewer where the text ends: those that have not arrived yet may be
// anything), and for keys and addresses whether a match can have begun in
// the run of class characters that reaches the cut. The detectors read two
// texts, the bytes themselves and the view (where a fullwidth letter is a
// letter, a no-break space a space and a zero-width space nothing), so a
// cut must be final in both readings.
//
// A detector that redacts an earlier find changes only characters inside
// it, into a placeholder ("[" ... "]") or the mask character, both read as
// no class character (see cutsStayFinal), so a cut final in the original
// text stays final for every detector that scans the rewritten text.

// One character of a held text as a reading gives it: an ASCII byte, or 0
// for a character that no built-in pattern matches.
struct CutToken {
  char Char = 0;
  bool UnicodeSpace = false;  // a Unicode space: the ssn view reads it as '-'
};

// [A-Za-z0-9._%+@-]: the characters of an address.
constexpr bool isAddressChar(char c) {
  return isWordChar(c) || c == '.' || c == '%' || c == '+' || c == '-' || c == '@';
}

// [A-Za-z0-9_-]: the characters of a key.
constexpr bool isKeyChar(char c) { return isWordChar(c) || c == '-'; }

// Whether the character can be part of a match of any built-in pattern.
bool isPatternChar(char c) { return isAddressChar(c) || c == ' '; }

// The tokens of one reading, with what lies past the end of the text read
// as unknown.
class CutTokens {
 public:
  explicit CutTokens(const std::vector<CutToken>& tokens) : t_(tokens) {}

  size_t size() const { return t_.size(); }
  bool known(size_t i) const { return i < t_.size(); }
  // Token i with Unicode spaces as `spaceAs`; 0 before the start.
  char at(size_t i, char spaceAs = ' ') const {
    if (i >= t_.size()) return 0;
    return t_[i].UnicodeSpace ? spaceAs : t_[i].Char;
  }
  // Whether token i is unknown or a digit.
  bool digitOrUnknown(size_t i, char spaceAs = ' ') const { return !known(i) || isDigitByte(at(i, spaceAs)); }

  // Whether a key ("sk-" or "AKIA" after no word character) can begin at
  // token p, as far as the tokens known tell.
  bool keyStartsAt(size_t p) const {
    const std::string_view start = at(p) == 's' ? "sk-" : at(p) == 'A' ? "AKIA" : "";
    if (start.empty() || (p > 0 && isWordChar(at(p - 1)))) return false;
    for (size_t j = 1; j < start.size(); ++j) {
      if (!known(p + j)) return true;
      if (at(p + j) != start[j]) return false;
    }
    return true;
  }

 private:
  const std::vector<CutToken>& t_;
};

// Whether a run of digits joined by single separators (`seps`), as the
// ssn and card patterns match, goes on across the cut before token k: a
// digit then a separator and a digit, or a digit, a separator, then a digit.
bool digitRunCrosses(const CutTokens& t, size_t k, std::string_view seps, char spaceAs) {
  const auto isSep = [&](char c) { return c != 0 && seps.find(c) != std::string_view::npos; };
  const char a = t.at(k - 1, spaceAs);
  if (isDigitByte(a) && t.known(k) && isSep(t.at(k, spaceAs)) && t.digitOrUnknown(k + 1, spaceAs)) return true;
  return isSep(a) && k >= 2 && isDigitByte(t.at(k - 2, spaceAs)) && t.digitOrUnknown(k, spaceAs);
}

// For each cut before token k (0 to n) of one reading, whether it is final
// for every grammar in `grammars`.
std::vector<bool> safeCuts(const std::vector<CutToken>& tokens, unsigned grammars) {
  const CutTokens t(tokens);
  const size_t n = t.size();
  std::vector<bool> safe(n + 1, true);
  // Whether the run of key characters that ends at token k-1 holds a place
  // where a key can begin, and whether the run of address characters that
  // ends there holds a word character (an address begins at \b, so before
  // its first word character at the latest).
  bool keyBegun = false;
  bool addressBegun = false;
  for (size_t k = 1; k <= n; ++k) {
    const char a = t.at(k - 1);
    keyBegun = isKeyChar(a) && (keyBegun || t.keyStartsAt(k - 1));
    addressBegun = isAddressChar(a) && (addressBegun || isWordChar(a));
    const bool known = t.known(k);
    const char b = t.at(k);
    // Every built-in pattern begins and ends at \b, and a cut between two
    // word characters reads as one at the edge of each part: a number or a
    // key could begin or end there that the whole text does not hold (cut
    // after "x" in "xsk-...", the rest would start with a key). So the word
    // being written is held whole.
    bool joined = isWordChar(a) && (!known || isWordChar(b));
    if ((grammars & kCardGrammar) != 0) joined = joined || digitRunCrosses(t, k, " -", ' ');
    if ((grammars & kSSNGrammar) != 0) joined = joined || digitRunCrosses(t, k, "-", '-');
    // A key that began goes on while key characters follow.
    if ((grammars & kKeyGrammar) != 0) joined = joined || (keyBegun && (!known || isKeyChar(b)));
    if ((grammars & kEmailGrammar) != 0) joined = joined || (addressBegun && (!known || isAddressChar(b)));
    safe[k] = !joined;
  }
  return safe;
}

// A character boundary of a held text: its byte position and how many
// tokens of each reading lie before it.
struct CutBoundary {
  size_t Pos;
  size_t RawTokens;
  size_t ViewTokens;
};

// The largest final cut of `held` at or before `limit` for `grammars`,
// from both readings of every character: the reference the searches of
// pure-ASCII text are held to, and the search for text with non-ASCII
// bytes.
size_t forwardFinalCut(std::string_view held, size_t limit, unsigned grammars) {
  std::vector<CutToken> raw;
  raw.reserve(held.size());
  std::vector<CutToken> view;
  view.reserve(held.size());
  std::vector<CutBoundary> bounds;
  bounds.reserve(held.size() + 1);
  ReadingCache readings;
  for (size_t i = 0; i < held.size();) {
    bounds.push_back({i, raw.size(), view.size()});
    const auto b = static_cast<unsigned char>(held[i]);
    if (b < 0x80) {
      raw.push_back({static_cast<char>(b)});
      view.push_back({static_cast<char>(b)});
      ++i;
      continue;
    }
    const auto [cp, width] = decodeRune(held.substr(i));
    const Reading r = readings.of(cp, width);
    raw.push_back({});
    switch (r.Kind) {
      case ReadingKind::kSkip:
        break;
      case ReadingKind::kSpace:
        view.push_back({' ', true});
        break;
      case ReadingKind::kASCII:
        for (size_t j = 0; j < r.Size; ++j) view.push_back({r.ASCII[j]});
        break;
      case ReadingKind::kSelf:
        view.push_back({});
        break;
    }
    i += width;
  }
  bounds.push_back({held.size(), raw.size(), view.size()});
  const std::vector<bool> rawSafe = safeCuts(raw, grammars);
  const std::vector<bool> viewSafe = safeCuts(view, grammars);
  for (auto it = bounds.rbegin(); it != bounds.rend() && it->Pos > 0; ++it) {
    if (it->Pos <= limit && rawSafe[it->RawTokens] && viewSafe[it->ViewTokens]) return it->Pos;
  }
  return 0;
}

// The byte classes the cut rules test, one table lookup per byte.
enum CutClass : uint8_t {
  kWordClass = 1,     // \w
  kKeyClass = 2,      // [A-Za-z0-9_-]
  kAddressClass = 4,  // [A-Za-z0-9._%+@-]
  kDigitClass = 8,
};

constexpr std::array<uint8_t, 256> cutClasses() {
  std::array<uint8_t, 256> classes{};
  for (unsigned c = 0; c < 128; ++c) {
    const char ch = static_cast<char>(c);
    classes[c] = static_cast<uint8_t>((isWordChar(ch) ? kWordClass : 0) | (isKeyChar(ch) ? kKeyClass : 0) |
                                      (isAddressChar(ch) ? kAddressClass : 0) | (isDigitByte(ch) ? kDigitClass : 0));
  }
  return classes;
}

constexpr std::array<uint8_t, 256> kCutClasses = cutClasses();

// The search for the largest final cut of a pure-ASCII held text (its own
// view), from the end backwards. It decides exactly as safeCuts does, but
// asks the cheapest rule first: the word rule rejects every cut inside a
// word from the two bytes around it, so the word being written (however
// long) costs one lookup per byte and builds nothing. Whether a key or an
// address can have begun in the run of class bytes that reaches a cut is
// learnt once per run, when a cut in it first needs it, and holds for every
// cut of that run the search passes afterwards.
class ASCIICutSearch {
 public:
  ASCIICutSearch(std::string_view held, unsigned grammars) : held_(held), grammars_(grammars) {}

  // The largest final cut in (floor, limit], or 0.
  size_t largest(size_t limit, size_t floor) {
    const size_t n = held_.size();
    for (size_t p = limit; p > floor;) {
      if (is(p - 1, kWordClass) && (p == n || is(p, kWordClass))) {
        // Inside a word (or the word being written): no cut until its
        // first byte.
        p = wordStart(p - 1, floor);
        continue;
      }
      if (!joined(p)) return p;
      --p;
    }
    return 0;
  }

 private:
  bool is(size_t i, uint8_t cls) const { return (kCutClasses[static_cast<unsigned char>(held_[i])] & cls) != 0; }

  // The first byte of the word that holds byte j, or `floor` if the word
  // reaches back past it; eight bytes are tested at once.
  size_t wordStart(size_t j, size_t floor) const {
    size_t start = j;
    while (start >= floor + 8) {
      const uint64_t other = ~wordBits(loadBlock(held_, start - 8)) & kHighBits;
      if (other != 0) return start - 8 + static_cast<size_t>(63 - std::countl_zero(other)) / 8 + 1;
      start -= 8;
    }
    while (start > floor && is(start - 1, kWordClass)) --start;
    return start;
  }

  // Whether a run of digits joined by single separators crosses the cut
  // before byte k (digitRunCrosses on the bytes).
  bool digitRunCrosses(size_t k, std::string_view seps) const {
    const size_t n = held_.size();
    const auto isSep = [&](size_t i) { return seps.find(held_[i]) != std::string_view::npos; };
    const auto digitOrUnknown = [&](size_t i) { return i >= n || is(i, kDigitClass); };
    if (is(k - 1, kDigitClass) && k < n && isSep(k) && digitOrUnknown(k + 1)) return true;
    return isSep(k - 1) && k >= 2 && is(k - 2, kDigitClass) && digitOrUnknown(k);
  }

  // safeCuts' verdict for the cut before byte k, past its word rule.
  bool joined(size_t k) {
    const size_t n = held_.size();
    if ((grammars_ & kCardGrammar) != 0 && digitRunCrosses(k, " -")) return true;
    if ((grammars_ & kSSNGrammar) != 0 && digitRunCrosses(k, "-")) return true;
    if ((grammars_ & kKeyGrammar) != 0 && is(k - 1, kKeyClass) && (k == n || is(k, kKeyClass)) && keyBegun(k)) {
      return true;
    }
    return (grammars_ & kEmailGrammar) != 0 && is(k - 1, kAddressClass) && (k == n || is(k, kAddressClass)) &&
           addressBegun(k);
  }

  // Whether a key can begin at byte p (CutTokens::keyStartsAt).
  bool keyStartsAt(size_t p) const {
    const std::string_view start = held_[p] == 's' ? "sk-" : held_[p] == 'A' ? "AKIA" : "";
    if (start.empty() || (p > 0 && is(p - 1, kWordClass))) return false;
    for (size_t j = 1; j < start.size(); ++j) {
      if (p + j >= held_.size()) return true;
      if (held_[p + j] != start[j]) return false;
    }
    return true;
  }

  // Whether a key can have begun in the run of key bytes that ends at byte
  // k-1 (a key byte).
  bool keyBegun(size_t k) {
    if (k <= keyRun_) {
      size_t start = k - 1;
      while (start > 0 && is(start - 1, kKeyClass)) --start;
      keyRun_ = start;
      keyFrom_ = std::string_view::npos;
      for (size_t q = start; q < k; ++q) {
        if (keyStartsAt(q)) {
          keyFrom_ = q;
          break;
        }
      }
    }
    return keyFrom_ < k;
  }

  // Whether the run of address bytes that ends at byte k-1 (an address
  // byte) holds a word byte: an address begins at \b, so before its first
  // word byte at the latest.
  bool addressBegun(size_t k) {
    if (k <= addressRun_) {
      size_t start = k - 1;
      while (start > 0 && is(start - 1, kAddressClass)) --start;
      addressRun_ = start;
      addressFrom_ = std::string_view::npos;
      for (size_t q = start; q < k; ++q) {
        if (is(q, kWordClass)) {
          addressFrom_ = q;
          break;
        }
      }
    }
    return addressFrom_ < k;
  }

  std::string_view held_;
  unsigned grammars_;
  // The start of the last key run and address run learnt (cuts after it
  // and up to where it was learnt lie in it), and where in it a key or an
  // address can first have begun (npos: nowhere).
  size_t keyRun_ = std::string_view::npos;
  size_t keyFrom_ = std::string_view::npos;
  size_t addressRun_ = std::string_view::npos;
  size_t addressFrom_ = std::string_view::npos;
};

// How many bytes past a cut the cut rules read: the verdict on a cut more
// than this before the end of a held text no longer changes as the text
// grows (a key's start is read three bytes on).
constexpr size_t kCutLookahead = 3;

// The largest final cut of `held` at or before `limit` for `grammars`. With
// `memo`, cuts at or before memo->Settled are known not to be final and
// are not tried again; a pure-ASCII text searched to its end that offers no
// cut moves it on.
size_t finalCut(std::string_view held, size_t limit, unsigned grammars, PIICutMemo* memo) {
  if (isASCII(held)) {
    // Pure ASCII is its own view.
    const size_t floor = memo != nullptr ? std::min(memo->Settled, limit) : 0;
    const size_t cut = ASCIICutSearch(held, grammars).largest(limit, floor);
    if (memo != nullptr && cut == 0 && limit == held.size() && held.size() > kCutLookahead) {
      memo->Settled = std::max(memo->Settled, held.size() - kCutLookahead);
    }
    return cut;
  }
  return forwardFinalCut(held, limit, grammars);
}

// Whether the engine's rewriting keeps final cuts final: the mask
// character, when a detector masks, must read as no class character in
// either reading (placeholders begin with "[" and end with "]").
bool cutsStayFinal(char32_t maskChar) {
  if (maskChar < 0x80) return !isPatternChar(static_cast<char>(maskChar));
  const Reading r = readCodePoint(maskChar);
  switch (r.Kind) {
    case ReadingKind::kSelf:
      return true;
    case ReadingKind::kASCII:
      return std::none_of(r.ASCII.begin(), r.ASCII.begin() + r.Size, isPatternChar);
    case ReadingKind::kSkip:
    case ReadingKind::kSpace:
      break;
  }
  return false;
}

// Whether `pos` falls inside a run of ASCII digits joined by single spaces
// or hyphens, between the joint and the next digit.
bool insideDigitRun(std::string_view text, size_t pos) {
  return pos >= 2 && pos < text.size() && (text[pos - 1] == ' ' || text[pos - 1] == '-') &&
         isDigitByte(text[pos - 2]) && isDigitByte(text[pos]);
}

// `pos` moved back to the nearest place where a text held behind a window
// may be cut: between characters, right after a character that is no word
// character, and not inside a run of joined digits, in the bytes and in the
// view (PIIReadsJoined). The text after such a cut is scanned on its own
// later; a \b or \B at its start then means what it means in the whole
// text. (Cut after "x" in "xsk-...", a key would be found at the start of
// the rest that the whole text does not hold.)
size_t windowCutBefore(std::string_view text, size_t pos) {
  for (;;) {
    pos = json::UTF8CutBefore(text, pos);
    if (pos == 0 || !(isWordChar(text[pos - 1]) || insideDigitRun(text, pos) || PIIReadsJoined(text, pos))) {
      return pos;
    }
    --pos;
  }
}

// Finds by detector name (views of the engine's own names), the action
// recorded last winning.
using Finds = std::map<std::string_view, PIIAction>;

std::vector<Detection> sortedDetections(const Finds& found) {
  std::vector<Detection> out;
  out.reserve(found.size());
  for (const auto& [name, action] : found)
    out.push_back(Detection{std::string(name), std::string(PIIActionName(action))});
  return out;
}

std::vector<std::string> sortedSet(const std::set<std::string, std::less<>>& names) {
  return std::vector<std::string>(names.begin(), names.end());
}

}  // namespace

struct PIIEngine::Detector {
  std::string Name;
  std::shared_ptr<const RE2> RE;
  Validator Validate = nullptr;
  // Where a built-in's matches can lie; null for custom detectors, which
  // search whole texts.
  const RunShape* Shape = nullptr;
  PIIAction Action = PIIAction::kPlaceholder;
  std::string Placeholder;  // "[REDACTED_<NAME>]"
  char SpaceAs = ' ';       // what Unicode spaces read as in its view

  // Calls `f(begin, end)` for every match in `text`, left to right.
  template <typename F>
  void forEach(std::string_view text, F&& f) const {
    if (Shape != nullptr) {
      forEachRunMatch(*Shape, *RE, text, f);
    } else {
      forEachMatch(*RE, text, f);
    }
  }
};

std::string_view PIIActionName(PIIAction action) {
  switch (action) {
    case PIIAction::kOff:
      return "off";
    case PIIAction::kMask:
      return "mask";
    case PIIAction::kBlock:
      return "block";
    case PIIAction::kPlaceholder:
      break;
  }
  return "placeholder";
}

std::string_view PIIScopeName(PIIScope scope) {
  switch (scope) {
    case PIIScope::kResponse:
      return "response";
    case PIIScope::kBoth:
      return "both";
    case PIIScope::kRequest:
      break;
  }
  return "request";
}

std::string piiActionLabel(const Detection& detection) { return detection.Action == kOff ? "observe" : "redact"; }

bool LuhnValid(std::string_view text) {
  int digits[19];
  int count = 0;
  for (char c : text) {
    if (c < '0' || c > '9') continue;
    if (count == 19) return false;
    digits[count++] = c - '0';
  }
  if (count < 13) return false;
  int sum = 0;
  bool doubled = false;
  for (int i = count - 1; i >= 0; --i) {
    int d = digits[i];
    if (doubled) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
    doubled = !doubled;
  }
  return sum % 10 == 0;
}

struct PIIEngine::Prefilter {
  RE2::Set Set{patternOptions(), RE2::UNANCHORED};
  std::vector<size_t> DetectorOf;  // by pattern index in the set
};

PIIEngine::PIIEngine() = default;
PIIEngine::~PIIEngine() = default;

std::vector<bool> PIIEngine::candidates(std::string_view text) const {
  std::vector<bool> out(detectors_.size(), prefilter_ == nullptr);
  if (prefilter_ == nullptr) return out;
  for (size_t i = 0; i < detectors_.size(); ++i) out[i] = detectors_[i].Shape != nullptr;
  std::vector<int> hits;
  RE2::Set::ErrorInfo info{RE2::Set::kNoError};
  if (!prefilter_->Set.Match(re2::StringPiece(text.data(), text.size()), &hits, &info) &&
      info.kind != RE2::Set::kNoError) {
    // The combined automaton gave up (out of memory); scan with every
    // detector instead.
    out.assign(detectors_.size(), true);
    return out;
  }
  for (int i : hits) out[prefilter_->DetectorOf[static_cast<size_t>(i)]] = true;
  return out;
}

void PIIEngine::appendMasked(std::string& out, std::string_view match) const {
  size_t runes = 0;
  for (std::string_view rest = match; !rest.empty(); ++runes) rest.remove_prefix(decodeRune(rest).second);
  // A match shorter than the visible tail is masked whole.
  size_t masked = runes >= static_cast<size_t>(keepLast_) ? runes - static_cast<size_t>(keepLast_) : runes;
  for (size_t i = 0; !match.empty(); ++i) {
    auto [cp, width] = decodeRune(match);
    json::AppendUTF8(out, i < masked && isAlphanumeric(cp) ? maskChar_ : cp);
    match.remove_prefix(width);
  }
}

size_t PIIEngine::SafeReleaseLen(std::string_view held, size_t limit, PIICutMemo* memo) const {
  // A character still arriving is held whole.
  held = held.substr(0, json::UTF8CutBefore(held, held.size()));
  limit = std::min(limit, held.size());
  if (finalCuts_) return finalCut(held, limit, grammars_, memo);
  const auto window = static_cast<size_t>(holdback_);
  if (held.size() <= window) return 0;
  return windowCutBefore(held, std::min(limit, held.size() - window));
}

PIIResult PIIEngine::Apply(std::string_view body) const {
  return isASCII(body) ? applyBytewise(body) : applyNormalised(body);
}

PIIResult PIIEngine::applyBytewise(std::string_view body) const {
  const std::vector<bool> candidate = candidates(body);
  Finds found;
  std::set<std::string, std::less<>> blocked;

  for (size_t i = 0; i < detectors_.size(); ++i) {
    const Detector& d = detectors_[i];
    if (d.Action != PIIAction::kBlock || !candidate[i]) continue;
    bool hit = false;
    d.forEach(body, [&](size_t begin, size_t end) {
      hit = hit || d.Validate == nullptr || d.Validate(body.substr(begin, end - begin));
    });
    if (!hit) continue;
    found[d.Name] = d.Action;
    blocked.insert(d.Name);
  }
  if (!blocked.empty()) return PIIResult{std::string(body), sortedDetections(found), sortedSet(blocked)};

  // The running text: the input until a detector rewrites it, then the
  // last rewrite, held in `text`.
  std::string_view current = body;
  std::string text;
  // Until a detector rewrites the text, the prefilter's answer for the input
  // holds for the running text too.
  bool rewritten = false;
  std::string out;
  for (size_t i = 0; i < detectors_.size(); ++i) {
    const Detector& d = detectors_[i];
    if (d.Action == PIIAction::kBlock || (!rewritten && !candidate[i])) continue;
    size_t copied = 0;
    bool hit = false;
    bool changed = false;
    d.forEach(current, [&](size_t begin, size_t end) {
      const std::string_view match = current.substr(begin, end - begin);
      if (d.Validate != nullptr && !d.Validate(match)) return;
      hit = true;
      if (d.Action == PIIAction::kOff) return;
      if (!changed) {
        // Room for placeholders longer than what they replace, so that a
        // long text with many finds is not copied again as it grows.
        out.clear();
        out.reserve(current.size() + current.size() / 8);
      }
      out.append(current.substr(copied, begin - copied));
      if (d.Action == PIIAction::kMask) {
        appendMasked(out, match);
      } else {
        out.append(d.Placeholder);
      }
      copied = end;
      changed = true;
    });
    if (hit) found[d.Name] = d.Action;
    if (!changed) continue;
    out.append(current.substr(copied));
    text.swap(out);
    current = text;
    rewritten = true;
  }
  if (!rewritten) text = body;
  return PIIResult{std::move(text), sortedDetections(found), {}};
}

namespace {

// The bytes [begin, end) of a text that one find covers.
struct FindSpan {
  size_t Begin = 0;
  size_t End = 0;
};

// The views of one text, built when a detector first asks for one.
class ViewCache {
 public:
  explicit ViewCache(std::string_view text) : text_(text) {}

  // The view with Unicode spaces read as `spaceAs` (' ' or '-'). Both are
  // one view when the text holds no Unicode space.
  const PIIView& of(char spaceAs) {
    if (!spaces_.has_value() && !hyphens_.has_value()) {
      bool anySpace = false;
      PIIView first = normaliseText(text_, spaceAs, &anySpace);
      (spaceAs == ' ' ? spaces_ : hyphens_) = std::move(first);
      shared_ = !anySpace;
    }
    std::optional<PIIView>& slot = spaceAs == ' ' ? spaces_ : hyphens_;
    if (slot.has_value()) return *slot;
    if (shared_) return spaceAs == ' ' ? *hyphens_ : *spaces_;
    slot = normaliseText(text_, spaceAs);
    return *slot;
  }

  void reset(std::string_view text) {
    text_ = text;
    spaces_.reset();
    hyphens_.reset();
  }

 private:
  std::string_view text_;
  std::optional<PIIView> spaces_;
  std::optional<PIIView> hyphens_;
  bool shared_ = false;  // the text holds no Unicode space
};

// `spans` sorted, and joined where they overlap or start together. An
// empty span where the one before ends is dropped, as forEachMatch drops an
// empty match right after a match.
void mergeSpans(std::vector<FindSpan>& spans) {
  std::sort(spans.begin(), spans.end(), [](const FindSpan& a, const FindSpan& b) {
    return a.Begin != b.Begin ? a.Begin < b.Begin : a.End < b.End;
  });
  size_t kept = 0;
  for (const FindSpan& s : spans) {
    if (kept > 0) {
      FindSpan& last = spans[kept - 1];
      if (s.Begin < last.End || s.Begin == last.Begin) {
        last.End = std::max(last.End, s.End);
        continue;
      }
      if (s.Begin == s.End && s.Begin == last.End) continue;
    }
    spans[kept++] = s;
  }
  spans.resize(kept);
}

// The finds of detector `d` in `text`, which holds non-ASCII bytes: its
// matches in the text and in the text's view, the latter mapped back to the
// original bytes, each passing the detector's validation where it was
// found, merged where they overlap. Reading the text itself as well keeps
// every find an ASCII reading makes (a format character between a letter
// and a number is a boundary there, not in the view), and a custom
// pattern written for non-ASCII text still matches it.
template <typename Detector>
std::vector<FindSpan> findsIn(const Detector& d, std::string_view text, ViewCache& views) {
  std::vector<FindSpan> spans;
  d.forEach(text, [&](size_t begin, size_t end) {
    if (d.Validate == nullptr || d.Validate(text.substr(begin, end - begin))) spans.push_back({begin, end});
  });
  const PIIView& view = views.of(d.SpaceAs);
  if (view.SameAsOriginal) return spans;
  const std::string_view viewText = view.Text;
  d.forEach(viewText, [&](size_t begin, size_t end) {
    if (d.Validate != nullptr && !d.Validate(viewText.substr(begin, end - begin))) return;
    const auto [b, e] = originalSpan(view, text, begin, end);
    spans.push_back({b, e});
  });
  mergeSpans(spans);
  return spans;
}

}  // namespace

PIIResult PIIEngine::applyNormalised(std::string_view body) const {
  Finds found;
  std::set<std::string, std::less<>> blocked;
  ViewCache views(body);
  for (const Detector& d : detectors_) {
    if (d.Action != PIIAction::kBlock || findsIn(d, body, views).empty()) continue;
    found[d.Name] = d.Action;
    blocked.insert(d.Name);
  }
  if (!blocked.empty()) return PIIResult{std::string(body), sortedDetections(found), sortedSet(blocked)};

  std::string text(body);
  std::string out;
  for (const Detector& d : detectors_) {
    if (d.Action == PIIAction::kBlock) continue;
    const std::vector<FindSpan> spans = findsIn(d, text, views);
    if (spans.empty()) continue;
    found[d.Name] = d.Action;
    if (d.Action == PIIAction::kOff) continue;
    out.clear();
    out.reserve(text.size() + text.size() / 8);
    size_t copied = 0;
    for (const FindSpan& s : spans) {
      out.append(text, copied, s.Begin - copied);
      if (d.Action == PIIAction::kMask) {
        appendMaskedFind(out, std::string_view(text).substr(s.Begin, s.End - s.Begin));
      } else {
        out.append(d.Placeholder);
      }
      copied = s.End;
    }
    out.append(text, copied);
    text.swap(out);
    views.reset(text);
  }
  return PIIResult{std::move(text), sortedDetections(found), {}};
}

void PIIEngine::appendMaskedFind(std::string& out, std::string_view match) const {
  // Characters as the detectors read them; those passed over are invisible
  // and neither masked nor counted.
  struct Character {
    std::string_view Bytes;
    char32_t CP;
    Reading Read;
  };
  std::vector<Character> chars;
  size_t visible = 0;
  for (std::string_view rest = match; !rest.empty();) {
    const auto [cp, width] = decodeRune(rest);
    chars.push_back({rest.substr(0, width), cp, readCharacter(cp, width)});
    if (chars.back().Read.Kind != ReadingKind::kSkip) ++visible;
    rest.remove_prefix(width);
  }
  const auto keep = static_cast<size_t>(keepLast_);
  const size_t masked = visible >= keep ? visible - keep : visible;
  size_t seen = 0;
  for (const Character& c : chars) {
    if (c.Read.Kind == ReadingKind::kSkip) {
      out.append(c.Bytes);
      continue;
    }
    const bool alphanumeric =
        c.Read.Kind == ReadingKind::kASCII &&
        std::any_of(c.Read.ASCII.begin(), c.Read.ASCII.begin() + c.Read.Size, [](char a) { return isAlphanumeric(a); });
    if (seen++ < masked && alphanumeric) {
      json::AppendUTF8(out, maskChar_);
    } else if (c.Bytes.size() == 1 && c.CP >= 0x80) {
      json::AppendUTF8(out, kReplacementChar);  // an invalid byte, as appendMasked writes it
    } else {
      out.append(c.Bytes);
    }
  }
}

PIIResult PIIEngineTestAccess::ApplyBytewise(const PIIEngine& engine, std::string_view body) {
  return engine.applyBytewise(body);
}

size_t PIIEngineTestAccess::ForwardFinalCut(const PIIEngine& engine, std::string_view held, size_t limit) {
  held = held.substr(0, json::UTF8CutBefore(held, held.size()));
  return forwardFinalCut(held, std::min(limit, held.size()), engine.grammars_);
}

PIIView PIIEngineTestAccess::View(std::string_view original, char spaceAs) { return normaliseText(original, spaceAs); }

std::pair<size_t, size_t> PIIEngineTestAccess::OriginalSpan(const PIIView& view, std::string_view original,
                                                            size_t viewBegin, size_t viewEnd) {
  return originalSpan(view, original, viewBegin, viewEnd);
}

PIIResponseResult PIIEngine::RedactResponse(llm::ChatResponse& response) const {
  std::map<std::string, std::string, std::less<>> found;
  std::set<std::string, std::less<>> blocked;
  for (llm::Choice& choice : response.Choices) {
    PIIResult scanned = Apply(choice.Message.Content);
    for (Detection& d : scanned.Detected) found[d.Name] = std::move(d.Action);
    if (scanned.Blocked.empty()) {
      choice.Message.Content = std::move(scanned.Out);
      continue;
    }
    blocked.insert(scanned.Blocked.begin(), scanned.Blocked.end());
    choice.Message.Content = std::string(kWithheldContent);
    choice.FinishReason = "content_filter";
  }
  std::vector<Detection> detected;
  detected.reserve(found.size());
  for (auto& [name, action] : found) detected.push_back(Detection{name, std::move(action)});
  return PIIResponseResult{std::move(detected), sortedSet(blocked)};
}

Result<std::shared_ptr<const PIIEngine>> NewPIIEngine(const std::optional<PIIConfig>& config) {
  return PIIEngine::build(config, false);
}

Result<std::shared_ptr<const PIIEngine>> PIIEngineTestAccess::NewWholeTextEngine(
    const std::optional<PIIConfig>& config) {
  return PIIEngine::build(config, true);
}

namespace {

// Whether an engine built from `config` has final stream cuts (see
// PIIEngine::StreamCutsFinal), with the grammars of its detectors put in
// `grammars`. The configuration is known to be valid.
bool finalStreamCuts(const PIIConfig& config, char32_t maskChar, unsigned& grammars) {
  bool masks = false;
  for (const PIIDetector& spec : config.Detectors) {
    if (!spec.Regex.empty()) return false;
    grammars |= builtinDetectors().find(spec.Name)->second.Grammar;
    const std::string_view action = spec.Action.empty() ? std::string_view(config.DefaultAction) : spec.Action;
    masks = masks || action == PIIActionName(PIIAction::kMask);
  }
  return !masks || cutsStayFinal(maskChar);
}

}  // namespace

Result<std::shared_ptr<const PIIEngine>> PIIEngine::build(const std::optional<PIIConfig>& config, bool wholeTextScans) {
  if (!config.has_value() || config->Detectors.empty()) return std::shared_ptr<const PIIEngine>();

  // Actions and scopes are parsed here, once; the engine compares enums.
  std::optional<PIIAction> defaultAction = PIIAction::kPlaceholder;
  if (!config->DefaultAction.empty()) defaultAction = parseAction(config->DefaultAction);
  if (!defaultAction.has_value()) return Error("pii: invalid DefaultAction " + Quote(config->DefaultAction));
  std::optional<PIIScope> scope = PIIScope::kRequest;
  if (!config->Scope.empty()) scope = parseScope(config->Scope);
  if (!scope.has_value()) return Error("pii: invalid Scope " + Quote(config->Scope));

  std::shared_ptr<PIIEngine> engine(new PIIEngine());
  engine->scope_ = *scope;
  engine->holdback_ = config->StreamHoldbackBytes > 0 ? config->StreamHoldbackBytes : kDefaultHoldback;
  if (config->Mask.has_value()) {
    if (!config->Mask->Char.empty()) engine->maskChar_ = decodeRune(config->Mask->Char).first;
    // A negative count would widen the masked range past the match.
    engine->keepLast_ = std::max(config->Mask->KeepLast, 0);
  }

  for (const PIIDetector& spec : config->Detectors) {
    PIIEngine::Detector d;
    d.Name = spec.Name;
    const std::optional<PIIAction> action = spec.Action.empty() ? defaultAction : parseAction(spec.Action);
    if (!action.has_value()) {
      return Error("pii: detector " + Quote(spec.Name) + ": invalid action " + Quote(spec.Action));
    }
    d.Action = *action;
    if (!spec.Regex.empty()) {
      auto re = std::make_shared<const RE2>(spec.Regex, patternOptions());
      if (!re->ok()) {
        const Error cause(re->error());
        return Error::Wrapping("pii: detector " + Quote(spec.Name) + ": invalid regex: " + cause.message(), cause);
      }
      d.RE = std::move(re);
    } else {
      const auto& table = builtinDetectors();
      const auto it = table.find(spec.Name);
      if (it == table.end()) {
        return Error("pii: detector " + Quote(spec.Name) + ": unknown built-in (supply a Regex for custom detectors)");
      }
      d.RE = it->second.RE;
      d.Validate = it->second.Validate;
      d.SpaceAs = it->second.SpaceAs;
      if (!wholeTextScans) d.Shape = it->second.Shape;
    }
    d.Placeholder = "[REDACTED_" + upperCase(d.Name) + "]";
    engine->detectors_.push_back(std::move(d));
  }
  engine->finalCuts_ = finalStreamCuts(*config, engine->maskChar_, engine->grammars_);

  // One combined pass tells which of the detectors that search whole texts
  // can match a text at all, so a clean text costs one scan instead of one
  // per detector. Built-ins find their candidates themselves.
  auto prefilter = std::make_unique<PIIEngine::Prefilter>();
  bool usable = true;
  for (size_t i = 0; i < engine->detectors_.size() && usable; ++i) {
    const PIIEngine::Detector& d = engine->detectors_[i];
    if (d.Shape != nullptr) continue;
    usable = prefilter->Set.Add(d.RE->pattern(), nullptr) >= 0;
    prefilter->DetectorOf.push_back(i);
  }
  if (usable && !prefilter->DetectorOf.empty() && prefilter->Set.Compile()) {
    engine->prefilter_ = std::move(prefilter);
  }

  return std::shared_ptr<const PIIEngine>(std::move(engine));
}

}  // namespace gw::pipeline
