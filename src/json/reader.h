#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "errors/error.h"
#include "json/list.h"
#include "json/notes.h"
#include "json/raw.h"
#include "json/value.h"

// Reading JSON into records.
//
// simdjson parses and validates; this layer binds members to fields under
// the conventions every body the gateway reads follows:
//   - members the record does not name are ignored (but must be valid JSON);
//   - a member name matches a field's name exactly, failing that without
//     regard to case; when a member occurs twice the last one wins;
//   - null leaves a plain field (text, number, boolean, nested record) as it
//     is, and makes an optional field, a list or a generic object absent; a
//     RawJSON field holds the text null;
//   - a value of the wrong JSON type, an integer written with a fraction or
//     an exponent, or a number out of the field's range fails the whole
//     read, and the partly filled record is never handed out;
//   - RawJSON fields keep the member's value text exactly.
//
// A record is made readable by an overload `Status ReadInto(Reader&, T&)`
// in its own namespace, normally written with the record's Binding, built
// once by StaticBinding:
//
//   Status ReadInto(json::Reader& r, Candidate& c) {
//     return json::StaticBinding<Candidate>([](auto& b) {
//              b.Field("content", &Candidate::Content)
//                  .Field("finishReason", &Candidate::FinishReason)
//                  .Field("index", &Candidate::Index);
//            })
//         .Read(r, c);
//   }
//
// and is then read with `json::Decode<Candidate>(text)`.

namespace gw::json {

// Reader is a cursor over one JSON value while a document is being read. It
// is only valid inside the callbacks that hand it out. Each value is to be
// consumed once, by exactly one of the Read/Skip/ForEach calls.
class Reader {
 public:
  // The JSON type of the value, without consuming it.
  Result<Kind> Type();

  // Consumes the value and returns true when it is null; otherwise consumes
  // nothing and returns false.
  bool ConsumeNull();

  Status ReadString(std::string& out);
  Status ReadBool(bool& out);
  // Integers: a number with a fraction or an exponent, or out of range,
  // fails.
  Status ReadInt64(int64_t& out);
  Status ReadInt32(int32_t& out);
  Status ReadDouble(double& out);
  // The value's exact text, validated.
  Status ReadRaw(std::string& out);
  // The value as a generic tree.
  Status ReadValue(Value& out);
  // Validates and consumes the value.
  Status Skip();

  // Calls `f(std::string_view name, Reader& value) -> Status` for every
  // member of an object, in document order, stopping at the first error. A
  // value that is not an object fails. A member value `f` leaves
  // unconsumed is validated and skipped.
  template <typename F>
  Status ForEachMember(F&& f) {
    return forEachMember(
        [](void* ctx, std::string_view name, Reader& value) -> Status {
          return (*static_cast<std::remove_reference_t<F>*>(ctx))(name, value);
        },
        &f);
  }

  // Calls `f(Reader& element) -> Status` for every element of an array.
  template <typename F>
  Status ForEachElement(F&& f) {
    return forEachElement(
        [](void* ctx, Reader& element) -> Status { return (*static_cast<std::remove_reference_t<F>*>(ctx))(element); },
        &f);
  }

  // Implementation detail: the reader wraps a parser position.
  struct Impl;
  explicit Reader(Impl* impl) : impl_(impl) {}

 private:
  using MemberFn = Status (*)(void*, std::string_view, Reader&);
  using ElementFn = Status (*)(void*, Reader&);
  Status forEachMember(MemberFn fn, void* ctx);
  Status forEachElement(ElementFn fn, void* ctx);

  Impl* impl_;
};

// Parses `text` as one JSON document and hands its root value to `fn`.
// Leading and trailing white space is allowed; anything else after the value
// fails. Input with invalid UTF-8 is read as if each invalid byte were
// U+FFFD, and \u escapes of unpaired surrogates as U+FFFD; to recover such
// input `fn` may be called a second time, and must then start afresh.
Status ParseDocument(std::string_view text, const std::function<Status(Reader&)>& fn);

// What a read met of the root object's members.
struct RootMembers {
  bool Object = false;             // the root was read as an object
  std::vector<std::string> Names;  // its member names in document order, repeats included
};

// ParseDocument, noting in `members` the names of the root object's members
// as `fn` goes through them: one parse both reads the document and tells
// how its members are spelled. `members` starts afresh with every call of
// `fn`.
Status ParseDocument(std::string_view text, const std::function<Status(Reader&)>& fn, RootMembers* members);

// ParseDocument, noting in `notes` the string values and member names that
// `fn`'s read goes through, as `filter` asks: one parse both reads the
// document and tells where its texts are, for RewriteNoted. The notes start
// afresh with every read and are complete only after a read that succeeded
// on `text` itself (see TextNotes::Complete).
Status ParseDocument(std::string_view text, const std::function<Status(Reader&)>& fn, const TextFilter& filter,
                     TextNotes& notes);

// ReadInto overloads for the field types the conventions cover. Plain
// fields are left unchanged by null.
Status ReadInto(Reader& r, std::string& out);
Status ReadInto(Reader& r, bool& out);
Status ReadInto(Reader& r, int32_t& out);
Status ReadInto(Reader& r, int64_t& out);
Status ReadInto(Reader& r, double& out);
Status ReadInto(Reader& r, RawJSON& out);  // null is held as the text null
Status ReadInto(Reader& r, Value& out);    // null is the null value
Status ReadInto(Reader& r, Object& out);   // null makes it empty (absent)

template <typename T>
Status ReadInto(Reader& r, std::optional<T>& out) {
  if (r.ConsumeNull()) {
    out.reset();
    return {};
  }
  out.emplace();
  return ReadInto(r, *out);
}

template <typename T>
Status ReadInto(Reader& r, std::vector<T>& out) {
  out.clear();
  if (r.ConsumeNull()) return {};
  return r.ForEachElement([&out](Reader& element) -> Status {
    out.emplace_back();
    return ReadInto(element, out.back());
  });
}

template <typename T>
Status ReadInto(Reader& r, List<T>& out) {
  out.Reset();
  if (r.ConsumeNull()) return {};
  out.MarkPresent();
  return r.ForEachElement([&out](Reader& element) -> Status {
    out.emplace_back();
    return ReadInto(element, out.back());
  });
}

// Wraps a member's read error with the member's name.
Error MemberError(std::string_view name, const Error& cause);

// True when a member name `key` names the field `name` without regard to
// case (see EqualFold).
bool MemberNameFolds(std::string_view key, std::string_view name);

// Binding is the field table of a record type T: the JSON member name of
// each field and the field itself. Build it once (it is immutable after
// construction and safe to share between threads).
template <typename T>
class Binding {
 public:
  template <typename F>
  Binding& Field(std::string_view name, F T::*member) {
    entries_.push_back(
        Entry{std::string(name), [member](Reader& r, T& record) -> Status { return ReadInto(r, record.*member); }});
    return *this;
  }

  // A member read by `read(Reader&, T&) -> Status` instead of a field's
  // own ReadInto: for members whose accepted shapes differ from their
  // field's type.
  template <typename F>
  Binding& Custom(std::string_view name, F read) {
    entries_.push_back(Entry{std::string(name), std::function<Status(Reader&, T&)>(std::move(read))});
    return *this;
  }

  // Reads an object into `out`; null leaves `out` unchanged.
  Status Read(Reader& r, T& out) const {
    if (r.ConsumeNull()) return {};
    return r.ForEachMember([this, &out](std::string_view key, Reader& value) -> Status {
      const Entry* entry = find(key);
      if (entry == nullptr) return value.Skip();
      Status st = entry->read(value, out);
      if (!st.ok()) return MemberError(entry->name, st.error());
      return st;
    });
  }

 private:
  struct Entry {
    std::string name;
    std::function<Status(Reader&, T&)> read;
  };

  const Entry* find(std::string_view key) const {
    for (const Entry& e : entries_) {
      if (e.name == key) return &e;
    }
    for (const Entry& e : entries_) {
      if (MemberNameFolds(key, e.name)) return &e;
    }
    return nullptr;
  }

  std::vector<Entry> entries_;
};

// The field table of T, built by `build(Binding<T>&)` on first use and
// shared afterwards (thread-safe static initialisation). Each T must be
// built by one function only.
template <typename T, typename Build>
const Binding<T>& StaticBinding(Build build) {
  static const Binding<T>* binding = [&] {
    auto* b = new Binding<T>();
    build(*b);
    return b;
  }();
  return *binding;
}

// Reads `text` as a T through its ReadInto overload. On failure nothing of
// the partly read record is returned.
template <typename T>
Result<T> Decode(std::string_view text) {
  T out{};
  Status st = ParseDocument(text, [&out](Reader& r) -> Status {
    out = T{};
    return ReadInto(r, out);
  });
  if (!st.ok()) return st.error();
  return out;
}

// Decode, with the names of the root object's members noted in `members`
// by the same parse.
template <typename T>
Result<T> DecodeNoting(std::string_view text, RootMembers& members) {
  T out{};
  Status st = ParseDocument(
      text,
      [&out](Reader& r) -> Status {
        out = T{};
        return ReadInto(r, out);
      },
      &members);
  if (!st.ok()) return st.error();
  return out;
}

// Decode, with the texts of the document noted in `notes` by the same parse
// as `filter` asks.
template <typename T>
Result<T> DecodeNotingTexts(std::string_view text, const TextFilter& filter, TextNotes& notes) {
  T out{};
  Status st = ParseDocument(
      text,
      [&out](Reader& r) -> Status {
        out = T{};
        return ReadInto(r, out);
      },
      filter, notes);
  if (!st.ok()) return st.error();
  return out;
}

// A JSON object read member by member as raw values (names in ascending
// byte order, last duplicate wins). Null reads as an empty object.
using RawObject = std::map<std::string, RawJSON, std::less<>>;
Status ReadInto(Reader& r, RawObject& out);

// True when `text` is exactly one valid JSON value (white space around it
// allowed).
bool Valid(std::string_view text);

}  // namespace gw::json
