/*
 * Walks a JSON document's own text with a recursive-descent parser that both validates it and
 * calls the RewriteVisitor: Enter before each value, and String, Name or Number on each text.
 * Replacements are spliced into `out_`, which is built lazily: `copied_` marks how far `doc_` has
 * already been copied, so unchanged stretches are copied only when a later splice or the final
 * tail needs them. `skipping_` turns off visitor calls inside values that Enter kept or replaced,
 * and `path_` with `names_` track where the walk is. Rewrite makes one Walker per call, and Run
 * drives the whole walk.
 */
#include "json/rewrite.h"

#include <cstdint>
#include <deque>

#include "json/escape.h"
#include "json/utf8.h"

namespace gw::json {
namespace {

// Deeper nesting than this is refused rather than risking the stack, as the
// reader does.
constexpr int kMaxDepth = 512;

// Appended once for each invalid UTF-8 byte or unpaired surrogate escape, whenever `lossy` is set.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// JSON allows only these four characters between tokens.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The -1 result lets hex4 reject a non-hex digit.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The walk over one document. Output is built lazily: bytes are copied only
// once something before them was replaced.
class Walker {
 public:
  Walker(std::string_view doc, RewriteVisitor& visitor) : doc_(doc), visitor_(visitor) {}

  // Absent means no splice happened. Otherwise the tail after `copied_` is appended: for
  // `{"a":"x"}` with "x" replaced by "y", the splice writes `{"a":"y"` and sets `copied_` to 8,
  // and this appends `}`.
  Result<std::optional<std::string>> Run() {
    skipSpace();
    if (Status st = value(0); !st.ok()) return st.error();
    skipSpace();
    // Only white space may follow the value; anything else fails the whole rewrite and nothing is
    // returned.
    if (pos_ != doc_.size()) return Error("json: rewrite: data after the top-level value");
    if (!changed_) return std::optional<std::string>();
    out_.append(doc_.substr(copied_));
    return std::optional<std::string>(std::move(out_));
  }

 private:
  Error syntax(std::string_view what) const { return Error("json: rewrite: " + std::string(what)); }

  void skipSpace() {
    while (pos_ < doc_.size() && isSpace(doc_[pos_])) ++pos_;
  }

  // Puts `text` in place of doc_[from, to).
  void splice(size_t from, size_t to, std::string_view text) {
    // Needs `from >= copied_`. That holds because the walk only moves forward, and nothing inside
    // a replaced value splices while `skipping_` is set.
    out_.append(doc_.substr(copied_, from - copied_));
    out_.append(text);
    copied_ = to;
    changed_ = true;
  }

  // Looks only at the first byte; visit checks the rest, so "tru" is typed here as a boolean and
  // fails later in literal.
  Result<Kind> peekKind() const {
    if (pos_ >= doc_.size()) return syntax("unexpected end of input");
    switch (doc_[pos_]) {
      case '{':
        return Kind::kObject;
      case '[':
        return Kind::kArray;
      case '"':
        return Kind::kString;
      case 't':
      case 'f':
        return Kind::kBool;
      case 'n':
        return Kind::kNull;
      default:
        if (doc_[pos_] == '-' || isDigit(doc_[pos_])) return Kind::kNumber;
        return syntax("invalid value");
    }
  }

  Status value(int depth) {
    if (depth >= kMaxDepth) return syntax("nesting too deep");
    Result<Kind> kind = peekKind();
    if (!kind.ok()) return kind.error();
    // Inside a kept or replaced value the walk only validates, so neither Enter nor any other
    // visitor call happens.
    if (skipping_ > 0) return visit(*kind, depth);
    Entry entry = visitor_.Enter(path_, *kind);
    if (entry.action == Entry::kVisit) return visit(*kind, depth);
    // Recorded before the value is consumed, so a replacement covers the value's whole text,
    // brackets and quotes included.
    const size_t start = pos_;
    // A kept or replaced value is still checked, so a document is rewritten
    // only when it is valid as a whole; nothing inside it is visited.
    skipping_++;
    Status st = visit(*kind, depth);
    skipping_--;
    if (!st.ok()) return st;
    // kKeep falls through with no splice, so its bytes stay exactly as sent.
    if (entry.action == Entry::kReplace) splice(start, pos_, entry.raw);
    return {};
  }

  Status visit(Kind kind, int depth) {
    switch (kind) {
      case Kind::kObject:
        return object(depth);
      case Kind::kArray:
        return array(depth);
      case Kind::kString:
        return stringValue();
      case Kind::kNumber:
        return number();
      case Kind::kBool:
        return literal(doc_[pos_] == 't' ? "true" : "false");
      case Kind::kNull:
        return literal("null");
    }
    return syntax("invalid value");
  }

  Status literal(std::string_view word) {
    // substr stops at the end of the input, so truncated input simply mismatches here.
    if (doc_.substr(pos_, word.size()) != word) return syntax("invalid literal");
    pos_ += word.size();
    return {};
  }

  // Follows the JSON number grammar. A leading 0 ends the integer part, so in "01" only "0" is
  // taken and afterItem then fails on the '1'.
  Status number() {
    const size_t start = pos_;
    if (doc_[pos_] == '-') ++pos_;
    if (pos_ >= doc_.size() || !isDigit(doc_[pos_])) return syntax("invalid number");
    if (doc_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < doc_.size() && isDigit(doc_[pos_])) ++pos_;
    }
    if (pos_ < doc_.size() && doc_[pos_] == '.') {
      ++pos_;
      if (pos_ >= doc_.size() || !isDigit(doc_[pos_])) return syntax("invalid number");
      while (pos_ < doc_.size() && isDigit(doc_[pos_])) ++pos_;
    }
    if (pos_ < doc_.size() && (doc_[pos_] == 'e' || doc_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < doc_.size() && (doc_[pos_] == '+' || doc_[pos_] == '-')) ++pos_;
      if (pos_ >= doc_.size() || !isDigit(doc_[pos_])) return syntax("invalid number");
      while (pos_ < doc_.size() && isDigit(doc_[pos_])) ++pos_;
    }
    if (skipping_ > 0) return {};
    const std::string_view spelled = doc_.substr(start, pos_ - start);
    // The visitor gets the spelling as written, such as "1.0e2", not a parsed value.
    if (std::optional<std::string> text = visitor_.Number(path_, spelled)) splice(start, pos_, *text);
    return {};
  }

  // Reads the string literal at pos_ into `out` (decoded). `lossy` is set
  // when invalid UTF-8 or an unpaired surrogate was replaced by U+FFFD.
  // When the literal needs no decoding, `out` stays empty and `plain` is
  // set: the text is the literal's inside.
  Status readString(std::string& out, bool& plain, bool& lossy, std::string_view& inside) {
    // While `plain` holds, nothing is copied. At the first escape or invalid byte, the prefix is
    // copied into `out`, and from then on every byte goes there too. For a\nb, "a" is copied at
    // the backslash, escape appends a newline, then 'b' is pushed.
    ++pos_;  // the opening quote
    const size_t start = pos_;
    plain = true;
    lossy = false;
    out.clear();
    while (true) {
      if (pos_ >= doc_.size()) return syntax("unterminated string");
      const auto c = static_cast<unsigned char>(doc_[pos_]);
      if (c == '"') break;
      // JSON strings may not hold raw control characters.
      if (c < 0x20) return syntax("control character in string");
      if (c == '\\') {
        if (plain) {
          out.assign(doc_.substr(start, pos_ - start));
          plain = false;
        }
        if (Status st = escape(out, lossy); !st.ok()) return st;
        continue;
      }
      if (c >= 0x80) {
        // Gives the length of a valid sequence at `pos_`, or 0. An invalid byte advances the
        // cursor by one, so each bad byte gets its own replacement.
        const size_t n = ValidUTF8Sequence(doc_, pos_);
        if (n == 0) {
          if (plain) {
            out.assign(doc_.substr(start, pos_ - start));
            plain = false;
          }
          out.append(kReplacement);
          lossy = true;
          ++pos_;
          continue;
        }
        if (!plain) out.append(doc_.substr(pos_, n));
        pos_ += n;
        continue;
      }
      if (!plain) out.push_back(static_cast<char>(c));
      ++pos_;
    }
    // The raw bytes between the quotes; they are the decoded text only when `plain` holds.
    inside = doc_.substr(start, pos_ - start);
    ++pos_;  // the closing quote
    return {};
  }

  Result<uint32_t> hex4() {
    if (pos_ + 4 > doc_.size()) return syntax("invalid escape");
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hexValue(doc_[pos_ + i]);
      if (h < 0) return syntax("invalid escape");
      v = v * 16 + static_cast<uint32_t>(h);
    }
    pos_ += 4;
    return v;
  }

  Status escape(std::string& out, bool& lossy) {
    ++pos_;  // the backslash
    if (pos_ >= doc_.size()) return syntax("invalid escape");
    const char e = doc_[pos_++];
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out.push_back(e);
        return {};
      case 'b':
        out.push_back('\b');
        return {};
      case 'f':
        out.push_back('\f');
        return {};
      case 'n':
        out.push_back('\n');
        return {};
      case 'r':
        out.push_back('\r');
        return {};
      case 't':
        out.push_back('\t');
        return {};
      case 'u':
        break;
      default:
        return syntax("invalid escape");
    }
    Result<uint32_t> unit = hex4();
    if (!unit.ok()) return unit.error();
    uint32_t cp = *unit;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high surrogate counts only with the low one right after it.
      if (pos_ + 1 < doc_.size() && doc_[pos_] == '\\' && doc_[pos_ + 1] == 'u') {
        const size_t mark = pos_;
        pos_ += 2;
        Result<uint32_t> low = hex4();
        // Bad hex in the following escape fails the whole read rather than becoming a replacement.
        if (!low.ok()) return low.error();
        if (*low >= 0xDC00 && *low <= 0xDFFF) {
          AppendUTF8(out, 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00));
          return {};
        }
        pos_ = mark;  // the next escape is read on its own
      }
      out.append(kReplacement);
      lossy = true;
      return {};
    }
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      out.append(kReplacement);
      lossy = true;
      return {};
    }
    AppendUTF8(out, cp);
    return {};
  }

  // `start` is the opening quote, so a splice replaces the literal with its quotes. A lossy
  // literal is rewritten even when the visitor keeps it, so the output holds the decoded text the
  // visitor saw; an untouched literal keeps its escapes as sent.
  Status stringValue() {
    const size_t start = pos_;
    std::string decoded;
    bool plain = false;
    bool lossy = false;
    std::string_view inside;
    if (Status st = readString(decoded, plain, lossy, inside); !st.ok()) return st;
    if (skipping_ > 0) return {};
    const std::string_view text = plain ? inside : std::string_view(decoded);
    std::optional<std::string> replaced = visitor_.String(path_, text);
    if (!replaced.has_value() && !lossy) return {};
    std::string encoded;
    AppendString(encoded, replaced.has_value() ? std::string_view(*replaced) : text);
    splice(start, pos_, encoded);
    return {};
  }

  // An empty object pushes no path step or name buffer. Otherwise one placeholder step is pushed,
  // which each member then overwrites.
  Status object(int depth) {
    ++pos_;  // {
    skipSpace();
    if (pos_ < doc_.size() && doc_[pos_] == '}') {
      ++pos_;
      return {};
    }
    std::string& nameStore = names_.emplace_back();
    path_.push_back(PathStep{});
    Status st = members(depth, nameStore);
    path_.pop_back();
    names_.pop_back();
    return st;
  }

  Status members(int depth, std::string& nameStore) {
    while (true) {
      skipSpace();
      if (pos_ >= doc_.size() || doc_[pos_] != '"') return syntax("expected a member name");
      const size_t start = pos_;
      bool plain = false;
      bool lossy = false;
      std::string_view inside;
      if (Status st = readString(nameStore, plain, lossy, inside); !st.ok()) return st;
      const std::string_view name = plain ? inside : std::string_view(nameStore);
      if (skipping_ == 0) {
        // Name receives the path of the object itself, so the member step is popped for the call
        // and pushed back after it. In {"a":{"b":1}}, Name("b") sees the path [a].
        path_.pop_back();
        std::optional<std::string> replaced = visitor_.Name(path_, name);
        path_.push_back(PathStep{});
        if (replaced.has_value() || lossy) {
          std::string encoded;
          AppendString(encoded, replaced.has_value() ? std::string_view(*replaced) : name);
          splice(start, pos_, encoded);
        }
      }
      // `name` views either `doc_` or `nameStore`. It stays valid while the member's value is
      // walked, and the next member's readString overwrites it.
      path_.back() = PathStep{name, 0, false};
      skipSpace();
      if (pos_ >= doc_.size() || doc_[pos_] != ':') return syntax("expected a colon");
      ++pos_;
      skipSpace();
      if (Status st = value(depth + 1); !st.ok()) return st;
      bool more = false;
      // A comma loops on to the next member, so {"a":1,} fails there with "expected a member
      // name".
      if (Status st = afterItem('}', "expected a comma or a closing brace", more); !st.ok() || !more) return st;
    }
  }

  Status array(int depth) {
    ++pos_;  // [
    skipSpace();
    if (pos_ < doc_.size() && doc_[pos_] == ']') {
      ++pos_;
      return {};
    }
    path_.push_back(PathStep{"", 0, true});
    Status st = elements(depth);
    path_.pop_back();
    return st;
  }

  Status elements(int depth) {
    for (size_t i = 0;; ++i) {
      // Set before the value, so Enter and String see the element's position: the third element
      // has index 2.
      path_.back().index = i;
      skipSpace();
      if (Status st = value(depth + 1); !st.ok()) return st;
      bool more = false;
      if (Status st = afterItem(']', "expected a comma or a closing bracket", more); !st.ok() || !more) return st;
    }
  }

  // Reads what follows a member or an element: a comma (`more` is set) or
  // the `close` of its object or array (consumed).
  Status afterItem(char close, const char* expected, bool& more) {
    // A trailing comma, as in [1,], is caught on the next pass, where peekKind reports an invalid
    // value.
    skipSpace();
    if (pos_ >= doc_.size()) return syntax("unexpected end of input");
    if (doc_[pos_] != ',' && doc_[pos_] != close) return syntax(expected);
    more = doc_[pos_] == ',';
    ++pos_;
    return {};
  }

  std::string_view doc_;
  RewriteVisitor& visitor_;
  size_t pos_ = 0;
  std::string out_;
  size_t copied_ = 0;
  bool changed_ = false;
  int skipping_ = 0;  // inside a kept or replaced value: no visitor calls
  Path path_;
  // One decoded-name buffer per open object; a deque keeps the views of
  // outer names valid while inner objects add theirs.
  std::deque<std::string> names_;
};

}  // namespace

// Each call uses a fresh Walker, so no state carries over between documents.
Result<std::optional<std::string>> Rewrite(std::string_view doc, RewriteVisitor& visitor) {
  Walker w(doc, visitor);
  return w.Run();
}

}  // namespace gw::json
