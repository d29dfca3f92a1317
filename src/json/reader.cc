#include "json/reader.h"

#include <simdjson.h>

#include <limits>
#include <memory>

#include "errors/quote.h"
#include "json/text.h"

namespace gw::json {

namespace sj = simdjson::ondemand;

// The notes a read is taking of a document's texts (see TextNotes), shared
// by every position in the document.
struct ReadNoting {
  const TextFilter* Filter = nullptr;
  TextNotes* Notes = nullptr;
  const char* Base = nullptr;  // the document's first byte in the parse buffer
  Path Place;                  // the place of the value being read
  int Muted = 0;               // inside values the filter left out: nothing is noted
};

// A position in the document being read: the root document itself, or a
// value inside it.
struct Reader::Impl {
  sj::document* doc = nullptr;
  sj::value* value = nullptr;  // null for the root
  const char* text_end = nullptr;
  int depth = 0;
  bool consumed = false;
  RootMembers* members = nullptr;  // set for the root only, when asked
  ReadNoting* noting = nullptr;    // set when the read notes texts
};

namespace {

// Deeper nesting than this is refused rather than risking the stack.
constexpr int kMaxDepth = 512;

Error ParseError(simdjson::error_code code) {
  switch (code) {
    case simdjson::EMPTY:
      return Error("unexpected end of input");
    case simdjson::UTF8_ERROR:
      return Error("invalid utf-8");
    case simdjson::NUMBER_ERROR:
      return Error("invalid number");
    case simdjson::NUMBER_OUT_OF_RANGE:
      return Error("number out of range");
    case simdjson::STRING_ERROR:
      return Error("invalid string");
    case simdjson::UNCLOSED_STRING:
      return Error("unterminated string");
    case simdjson::DEPTH_ERROR:
      return Error("nesting too deep");
    case simdjson::T_ATOM_ERROR:
    case simdjson::F_ATOM_ERROR:
    case simdjson::N_ATOM_ERROR:
      return Error("invalid literal");
    case simdjson::CAPACITY:
      return Error("document too large");
    case simdjson::TRAILING_CONTENT:
      return Error("syntax error: data after the top-level value");
    case simdjson::INCOMPLETE_ARRAY_OR_OBJECT:
      return Error("syntax error: unexpected end of input");
    case simdjson::INCORRECT_TYPE:
      return Error("syntax error: invalid value");
    default: {
      // simdjson's texts are sentences; error texts here are lower-case
      // phrases.
      std::string text = simdjson::error_message(code);
      if (!text.empty() && text.back() == '.') text.pop_back();
      if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
      return Error("syntax error: " + text);
    }
  }
}

Result<Kind> KindOf(sj::json_type t) {
  switch (t) {
    case sj::json_type::array:
      return Kind::kArray;
    case sj::json_type::object:
      return Kind::kObject;
    case sj::json_type::number:
      return Kind::kNumber;
    case sj::json_type::string:
      return Kind::kString;
    case sj::json_type::boolean:
      return Kind::kBool;
    case sj::json_type::null:
      return Kind::kNull;
  }
  return Error("syntax error: unexpected character");
}

// Calls f with the simdjson value or the root document, which share their
// method names but not a type.
template <typename F>
decltype(auto) Visit(Reader::Impl* impl, F&& f) {
  if (impl->value != nullptr) return f(*impl->value);
  return f(*impl->doc);
}

// The text of a scalar token; values and the root document return it in
// different wrappers.
std::string_view TokenText(std::string_view s) { return s; }
std::string_view TokenText(simdjson::simdjson_result<std::string_view> r) {
  std::string_view s;
  if (std::move(r).get(s)) return {};
  return s;
}

template <typename V>
Result<Kind> TypeOf(V& v) {
  sj::json_type t;
  if (auto err = v.type().get(t)) return ParseError(err);
  return KindOf(t);
}

// The error for a value that could not be read as `want`: either a value of
// another JSON type, or a malformed one of the wanted type.
Error TypeError(Reader::Impl* impl, std::string_view want, Kind want_kind) {
  Result<Kind> k = Visit(impl, [](auto& v) { return TypeOf(v); });
  if (!k.ok()) return k.error();
  if (*k == want_kind) return Error("invalid " + std::string(KindName(*k)));
  return Error(std::string("cannot read ") + std::string(KindName(*k)) + " as " + std::string(want));
}

// The token of a string value about to be read, when the read notes it;
// else empty.
std::string_view notedToken(Reader::Impl* impl) {
  if (impl->noting == nullptr || impl->noting->Muted > 0) return {};
  std::string_view token = Visit(impl, [](auto& v) { return TokenText(v.raw_json_token()); });
  // A missing token cannot be noted: the notes no longer vouch for the
  // document.
  if (token.data() == nullptr) impl->noting->Notes->Complete = false;
  return token;
}

// Notes the string value whose token is `token` and whose decoded text is
// `text`.
void noteString(Reader::Impl* impl, std::string_view token, std::string_view text) {
  if (token.data() == nullptr) return;
  while (!token.empty() && token.back() != '"') token.remove_suffix(1);  // white space after the literal
  ReadNoting& noting = *impl->noting;
  NotedText& noted = noting.Notes->Texts.emplace_back();
  noted.Begin = static_cast<size_t>(token.data() - noting.Base);
  noted.End = noted.Begin + token.size();
  // Every escape is longer than what it stands for.
  noted.Escaped = token.size() < 2 || text.size() != token.size() - 2;
  if (noted.Escaped) noted.Decoded.assign(text);
}

// Notes the member name whose literal's inside starts at `raw` and decodes
// to `name`.
void noteName(Reader::Impl* impl, const char* raw, std::string_view name) {
  ReadNoting& noting = *impl->noting;
  if (noting.Muted > 0) return;
  const char* end = raw;
  while (*end != '"') end += *end == '\\' ? 2 : 1;
  NotedText& noted = noting.Notes->Texts.emplace_back();
  noted.Begin = static_cast<size_t>(raw - 1 - noting.Base);
  noted.End = static_cast<size_t>(end + 1 - noting.Base);
  noted.Name = true;
  noted.Escaped = name.size() != static_cast<size_t>(end - raw);
  if (noted.Escaped) noted.Decoded.assign(name);
}

// One more step on the noted path while an object or array is read.
class PathLevel {
 public:
  explicit PathLevel(ReadNoting* noting) : noting_(noting) {
    if (noting_ != nullptr) noting_->Place.emplace_back();
  }
  ~PathLevel() {
    if (noting_ != nullptr) noting_->Place.pop_back();
  }
  PathLevel(const PathLevel&) = delete;
  PathLevel& operator=(const PathLevel&) = delete;

 private:
  ReadNoting* noting_;
};

// Asks the filter about the value `impl` is at, before it is read. True when
// the value is left out and the caller must unmute once it is read.
bool enterNoted(Reader::Impl* impl) {
  ReadNoting& noting = *impl->noting;
  // The rewriter refuses a value this deep, even where the read takes it.
  if (impl->depth >= kMaxDepth) noting.Notes->Complete = false;
  if (noting.Muted > 0) return false;
  Result<Kind> kind = Visit(impl, [](auto& v) { return TypeOf(v); });
  if (!kind.ok()) {
    noting.Notes->Complete = false;
    return false;
  }
  if (noting.Filter->Notes(noting.Place, *kind)) return false;
  ++noting.Muted;
  return true;
}

}  // namespace

Result<Kind> Reader::Type() {
  return Visit(impl_, [](auto& v) { return TypeOf(v); });
}

bool Reader::ConsumeNull() {
  bool null = false;
  const auto err = Visit(impl_, [&](auto& v) { return v.is_null().get(null); });
  if (err == simdjson::SUCCESS && null) {
    impl_->consumed = true;
    return true;
  }
  return false;
}

Status Reader::ReadString(std::string& out) {
  impl_->consumed = true;
  const std::string_view token = notedToken(impl_);
  std::string_view s;
  const auto err = Visit(impl_, [&](auto& v) { return v.get_string().get(s); });
  if (err == simdjson::INCORRECT_TYPE) return TypeError(impl_, "string", Kind::kString);
  if (err) return ParseError(err);
  noteString(impl_, token, s);
  out.assign(s);
  return {};
}

Status Reader::ReadBool(bool& out) {
  impl_->consumed = true;
  bool b = false;
  const auto err = Visit(impl_, [&](auto& v) { return v.get_bool().get(b); });
  if (err == simdjson::INCORRECT_TYPE) return TypeError(impl_, "bool", Kind::kBool);
  if (err) return ParseError(err);
  out = b;
  return {};
}

Status Reader::ReadInt64(int64_t& out) {
  impl_->consumed = true;
  Result<Kind> k = Type();
  if (!k.ok()) return k.error();
  if (*k != Kind::kNumber) return TypeError(impl_, "integer", Kind::kNumber);
  sj::number n;
  std::string_view token;
  const auto err = Visit(impl_, [&](auto& v) {
    token = TokenText(v.raw_json_token());
    return v.get_number().get(n);
  });
  const bool integral = token.find_first_of(".eE") == std::string_view::npos;
  if (err) {
    if (integral && err != simdjson::INCORRECT_TYPE) return Error("integer out of range");
    return ParseError(err);
  }
  switch (n.get_number_type()) {
    case simdjson::ondemand::number_type::signed_integer:
      out = n.get_int64();
      return {};
    case simdjson::ondemand::number_type::unsigned_integer:
      return Error("integer out of range");
    case simdjson::ondemand::number_type::floating_point_number:
      break;
  }
  if (integral) return Error("integer out of range");
  return Error("cannot read number with a fraction or exponent as integer");
}

Status Reader::ReadInt32(int32_t& out) {
  int64_t i = 0;
  Status st = ReadInt64(i);
  if (!st.ok()) return st;
  if (i < std::numeric_limits<int32_t>::min() || i > std::numeric_limits<int32_t>::max()) {
    return Error("integer out of range");
  }
  out = static_cast<int32_t>(i);
  return {};
}

Status Reader::ReadDouble(double& out) {
  impl_->consumed = true;
  double d = 0;
  const auto err = Visit(impl_, [&](auto& v) { return v.get_double().get(d); });
  if (err == simdjson::INCORRECT_TYPE) return TypeError(impl_, "number", Kind::kNumber);
  if (err) return ParseError(err);
  out = d;
  return {};
}

Status Reader::Skip() {
  impl_->consumed = true;
  Result<Kind> k = Type();
  if (!k.ok()) return k.error();
  switch (*k) {
    case Kind::kObject:
      return ForEachMember([](std::string_view, Reader& v) { return v.Skip(); });
    case Kind::kArray:
      return ForEachElement([](Reader& v) { return v.Skip(); });
    case Kind::kString: {
      const std::string_view token = notedToken(impl_);
      std::string_view s;
      const auto err = Visit(impl_, [&](auto& v) { return v.get_string().get(s); });
      if (err) return ParseError(err);
      noteString(impl_, token, s);
      return {};
    }
    case Kind::kNumber: {
      double d;
      const auto err = Visit(impl_, [&](auto& v) { return v.get_double().get(d); });
      if (err) return ParseError(err);
      return {};
    }
    case Kind::kBool: {
      bool b;
      const auto err = Visit(impl_, [&](auto& v) { return v.get_bool().get(b); });
      if (err) return ParseError(err);
      return {};
    }
    case Kind::kNull:
      if (!ConsumeNull()) return Error("invalid literal");
      return {};
  }
  return {};
}

Status Reader::ReadRaw(std::string& out) {
  const std::string_view token = Visit(impl_, [](auto& v) { return TokenText(v.raw_json_token()); });
  if (token.data() == nullptr) return Error("syntax error: missing value");
  const char* begin = token.data();
  Status st = Skip();
  if (!st.ok()) return st;
  // The value ends where the next token (or the end of the text) begins.
  const char* end = impl_->text_end;
  const char* next = nullptr;
  if (impl_->doc->current_location().get(next) == simdjson::SUCCESS && next >= begin && next <= end) {
    end = next;
  }
  std::string_view raw(begin, static_cast<size_t>(end - begin));
  while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\n' || raw.back() == '\r')) {
    raw.remove_suffix(1);
  }
  out.assign(raw);
  return {};
}

Status Reader::ReadValue(Value& out) {
  impl_->consumed = true;
  Result<Kind> k = Type();
  if (!k.ok()) return k.error();
  switch (*k) {
    case Kind::kObject: {
      Object obj;
      Status st = ForEachMember([&obj](std::string_view name, Reader& v) -> Status {
        Value& slot = obj[std::string(name)];
        slot = Value();
        return v.ReadValue(slot);
      });
      if (!st.ok()) return st;
      out = Value(std::move(obj));
      return {};
    }
    case Kind::kArray: {
      Array arr;
      Status st = ForEachElement([&arr](Reader& v) -> Status {
        arr.emplace_back();
        return v.ReadValue(arr.back());
      });
      if (!st.ok()) return st;
      out = Value(std::move(arr));
      return {};
    }
    case Kind::kString: {
      std::string s;
      Status st = ReadString(s);
      if (!st.ok()) return st;
      out = Value(std::move(s));
      return {};
    }
    case Kind::kNumber: {
      double d = 0;
      Status st = ReadDouble(d);
      if (!st.ok()) return st;
      out = Value(d);
      return {};
    }
    case Kind::kBool: {
      bool b = false;
      Status st = ReadBool(b);
      if (!st.ok()) return st;
      out = Value(b);
      return {};
    }
    case Kind::kNull:
      if (!ConsumeNull()) return Error("invalid literal");
      out = Value();
      return {};
  }
  return {};
}

Status Reader::forEachMember(MemberFn fn, void* ctx) {
  impl_->consumed = true;
  if (impl_->depth >= kMaxDepth) return ParseError(simdjson::DEPTH_ERROR);
  sj::object obj;
  const auto err = Visit(impl_, [&](auto& v) { return v.get_object().get(obj); });
  if (err == simdjson::INCORRECT_TYPE) return TypeError(impl_, "object", Kind::kObject);
  if (err) return ParseError(err);
  if (impl_->members != nullptr) impl_->members->Object = true;
  ReadNoting* const noting = impl_->noting;
  const PathLevel level(noting);
  for (auto member : obj) {
    sj::field field;
    if (auto e = std::move(member).get(field)) return ParseError(e);
    // Most member names hold no escape and are taken from the input as they
    // are; unescaping each one costs a call into the parser library. The
    // input was checked for closed strings and valid UTF-8 before reading.
    std::string_view name;
    const char* const raw = field.key().raw();
    const char* end = raw;
    while (*end != '"' && *end != '\\') ++end;
    if (*end == '"') {
      name = std::string_view(raw, static_cast<size_t>(end - raw));
    } else if (auto e = field.unescaped_key().get(name)) {
      return ParseError(e);
    }
    if (impl_->members != nullptr) impl_->members->Names.emplace_back(name);
    sj::value value = field.value();
    Impl child{impl_->doc, &value, impl_->text_end, impl_->depth + 1, false, nullptr, noting};
    bool muted = false;
    if (noting != nullptr) {
      noteName(impl_, raw, name);
      noting->Place.back() = PathStep{name, 0, false};
      muted = enterNoted(&child);
    }
    Reader r(&child);
    Status st = fn(ctx, name, r);
    if (st.ok() && !child.consumed) st = r.Skip();
    if (muted) --noting->Muted;
    if (!st.ok()) return st;
  }
  return {};
}

Status Reader::forEachElement(ElementFn fn, void* ctx) {
  impl_->consumed = true;
  if (impl_->depth >= kMaxDepth) return ParseError(simdjson::DEPTH_ERROR);
  sj::array arr;
  const auto err = Visit(impl_, [&](auto& v) { return v.get_array().get(arr); });
  if (err == simdjson::INCORRECT_TYPE) return TypeError(impl_, "array", Kind::kArray);
  if (err) return ParseError(err);
  ReadNoting* const noting = impl_->noting;
  const PathLevel level(noting);
  size_t index = 0;
  for (auto element : arr) {
    sj::value value;
    if (auto e = std::move(element).get(value)) return ParseError(e);
    Impl child{impl_->doc, &value, impl_->text_end, impl_->depth + 1, false, nullptr, noting};
    bool muted = false;
    if (noting != nullptr) {
      noting->Place.back() = PathStep{"", index++, true};
      muted = enterNoted(&child);
    }
    Reader r(&child);
    Status st = fn(ctx, r);
    if (st.ok() && !child.consumed) st = r.Skip();
    if (muted) --noting->Muted;
    if (!st.ok()) return st;
  }
  return {};
}

namespace {

// One parser and padded copy buffer per thread and nesting level, reused
// across documents so steady-state reads allocate nothing here.
struct ParserSlot {
  sj::parser parser;
  std::string buffer;
};

thread_local std::vector<std::unique_ptr<ParserSlot>> tls_slots;
thread_local size_t tls_depth = 0;

// A parser sized for a document holds several times its size; one that grew
// past this for a rare large body is released instead of staying with the
// thread for good.
constexpr size_t kKeptCapacity = 1 << 20;

struct SlotLease {
  SlotLease() {
    if (tls_slots.size() <= tls_depth) tls_slots.push_back(std::make_unique<ParserSlot>());
    slot = tls_slots[tls_depth].get();
    ++tls_depth;
  }
  ~SlotLease() {
    --tls_depth;
    if (slot->parser.capacity() > kKeptCapacity || slot->buffer.capacity() > kKeptCapacity + 4096) {
      tls_slots[tls_depth] = std::make_unique<ParserSlot>();
    }
  }
  ParserSlot* slot;
};

// Parses once; sets *invalid_utf8 when the text was refused for its
// encoding before anything was read.
Status ParseOnce(std::string_view text, const std::function<Status(Reader&)>& fn, bool* invalid_utf8,
                 RootMembers* members, ReadNoting* noting) {
  if (members != nullptr) *members = RootMembers{};
  SlotLease lease;
  std::string& buf = lease.slot->buffer;
  buf.assign(text);
  buf.append(simdjson::SIMDJSON_PADDING, ' ');
  sj::document doc;
  if (auto err = lease.slot->parser.iterate(buf.data(), text.size(), buf.size()).get(doc)) {
    if (err == simdjson::UTF8_ERROR) *invalid_utf8 = true;
    return ParseError(err);
  }
  // A literal as the whole document is checked by its full token: the root
  // accessors look only at the literal's own letters ("null1" would pass).
  sj::json_type type;
  if (doc.type().get(type) == simdjson::SUCCESS && (type == sj::json_type::null || type == sj::json_type::boolean)) {
    std::string_view token = TokenText(doc.raw_json_token());
    while (!token.empty() &&
           (token.back() == ' ' || token.back() == '\t' || token.back() == '\n' || token.back() == '\r')) {
      token.remove_suffix(1);
    }
    if (token != "null" && token != "true" && token != "false") return Error("invalid literal");
  }
  Reader::Impl root{&doc, nullptr, buf.data() + text.size(), 0, false, members, noting};
  if (noting != nullptr) {
    noting->Notes->Texts.clear();
    noting->Notes->Complete = true;
    noting->Base = buf.data();
    noting->Place.clear();
    noting->Muted = 0;
    enterNoted(&root);  // a root left out stays muted for the whole read
  }
  Reader r(&root);
  Status st = fn(r);
  if (!st.ok()) return st;
  if (!root.consumed) {
    st = r.Skip();
    if (!st.ok()) return st;
  }
  const char* next = nullptr;
  if (doc.current_location().get(next) == simdjson::SUCCESS && next < buf.data() + text.size()) {
    return Error("syntax error: data after the top-level value");
  }
  return {};
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a \uXXXX escape starting at text[i] (the backslash), or
// -1 when there is none.
int EscapedUnit(std::string_view text, size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const int h = HexValue(text[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Rewrites \u escapes of unpaired UTF-16 surrogates inside strings as
// \ufffd (what JavaScript writes for a string cut inside a surrogate pair).
// Sets *changed when anything was rewritten.
std::string ReplaceLoneSurrogates(std::string_view text, bool* changed) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out.push_back(c);
      ++i;
      continue;
    }
    if (c != '\\' || i + 1 >= text.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    const int unit = EscapedUnit(text, i);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const int low = EscapedUnit(text, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        out.append(text, i, 12);
        i += 12;
        continue;
      }
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      out += "\\ufffd";
      *changed = true;
      i += 6;
      continue;
    }
    out.append(text, i, 2);  // any other escape, kept as it is
    i += 2;
  }
  return out;
}

}  // namespace

Status ParseDocument(std::string_view text, const std::function<Status(Reader&)>& fn) {
  return ParseDocument(text, fn, nullptr);
}

namespace {

Status parseDocument(std::string_view text, const std::function<Status(Reader&)>& fn, RootMembers* members,
                     ReadNoting* noting) {
  bool invalid_utf8 = false;
  Status st = ParseOnce(text, fn, &invalid_utf8, members, noting);
  if (st.ok()) return st;
  // Two kinds of input other readers accept are recovered rather than
  // refused: stray bytes that are not UTF-8, and escapes of unpaired
  // surrogates. Both read as U+FFFD, as the writer would write them.
  std::string clean;
  bool changed = false;
  if (invalid_utf8) {
    clean = ReplaceInvalidUTF8(text);
    changed = true;
  }
  if (text.find("\\u") != std::string_view::npos) {
    bool replaced = false;
    std::string fixed = ReplaceLoneSurrogates(changed ? std::string_view(clean) : text, &replaced);
    if (replaced) {
      clean = std::move(fixed);
      changed = true;
    }
  }
  if (changed) {
    // The repaired copy is not the text the notes would point into: they
    // are not taken, and the caller walks the text itself.
    if (noting != nullptr) {
      noting->Notes->Texts.clear();
      noting->Notes->Complete = false;
    }
    bool again = false;
    st = ParseOnce(clean, fn, &again, members, nullptr);
    if (st.ok()) return st;
  }
  return Error::Wrap("json", st.error());
}

}  // namespace

Status ParseDocument(std::string_view text, const std::function<Status(Reader&)>& fn, RootMembers* members) {
  return parseDocument(text, fn, members, nullptr);
}

Status ParseDocument(std::string_view text, const std::function<Status(Reader&)>& fn, const TextFilter& filter,
                     TextNotes& notes) {
  ReadNoting noting;
  noting.Filter = &filter;
  noting.Notes = &notes;
  notes = TextNotes{};
  Status st = parseDocument(text, fn, nullptr, &noting);
  if (!st.ok()) notes.Complete = false;
  return st;
}

Error MemberError(std::string_view name, const Error& cause) { return Error::Wrap("member " + Quote(name), cause); }

bool MemberNameFolds(std::string_view key, std::string_view name) { return EqualFold(key, name); }

Status ReadInto(Reader& r, std::string& out) {
  if (r.ConsumeNull()) return {};
  return r.ReadString(out);
}

Status ReadInto(Reader& r, bool& out) {
  if (r.ConsumeNull()) return {};
  return r.ReadBool(out);
}

Status ReadInto(Reader& r, int32_t& out) {
  if (r.ConsumeNull()) return {};
  return r.ReadInt32(out);
}

Status ReadInto(Reader& r, int64_t& out) {
  if (r.ConsumeNull()) return {};
  return r.ReadInt64(out);
}

Status ReadInto(Reader& r, double& out) {
  if (r.ConsumeNull()) return {};
  return r.ReadDouble(out);
}

Status ReadInto(Reader& r, RawJSON& out) { return r.ReadRaw(out.text); }

Status ReadInto(Reader& r, Value& out) { return r.ReadValue(out); }

Status ReadInto(Reader& r, Object& out) {
  out.clear();
  if (r.ConsumeNull()) return {};
  Result<Kind> k = r.Type();
  if (!k.ok()) return k.error();
  if (*k != Kind::kObject) {
    return Error(std::string("cannot read ") + std::string(KindName(*k)) + " as object");
  }
  return r.ForEachMember([&out](std::string_view name, Reader& v) -> Status {
    Value& slot = out[std::string(name)];
    slot = Value();
    return v.ReadValue(slot);
  });
}

Status ReadInto(Reader& r, RawObject& out) {
  out.clear();
  if (r.ConsumeNull()) return {};
  return r.ForEachMember([&out](std::string_view name, Reader& v) -> Status {
    RawJSON& slot = out[std::string(name)];
    return v.ReadRaw(slot.text);
  });
}

bool Valid(std::string_view text) {
  return ParseDocument(text, [](Reader& r) { return r.Skip(); }).ok();
}

}  // namespace gw::json
