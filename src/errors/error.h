#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace gw {

// Error is an immutable error value: a message, an optional wrapped cause,
// and an identity. Copies share identity, so a package-level sentinel such
// as ErrNoAdapter can be recognised with Is() however deeply it is wrapped.
// Messages are lower case, prefixed with the component, and a wrapping
// error's message already contains its cause's text.
class Error {
 public:
  // A new error with its own identity and no cause.
  explicit Error(std::string message);

  // A new error whose message is `message` and whose cause is `cause`. The
  // caller writes the cause's text into `message` where it belongs.
  static Error Wrapping(std::string message, const Error& cause);

  // "<prefix>: <cause text>", wrapping `cause`.
  static Error Wrap(std::string_view prefix, const Error& cause);

  const std::string& message() const { return node_->Message; }

  // A new error carrying an RPC status code (gRPC's numbering), as errors
  // that come from a transport do.
  static Error WithCode(int code, std::string message);

  // The first status code found along the chain of causes, if any.
  std::optional<int> Code() const;

  // The wrapped cause, if any.
  std::optional<Error> Unwrap() const;

  // True when this error, or any error it wraps, is `target` (same identity).
  bool Is(const Error& target) const;

  // Same identity (not merely the same text).
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string Message;
    std::shared_ptr<const Node> Cause;
    std::optional<int> Code;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

// The cancellation error: what a worker or stream reports when its context
// was cancelled.
const Error& ErrCanceled();

// Result<T> holds either a value or an Error. It mirrors the parts of
// std::expected the code base uses; success of Result<void> is the default.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(const T& value) : state_(std::in_place_index<0>, value) {}
  Result(T&& value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  bool has_value() const { return ok(); }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  bool has_value() const { return ok(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace gw
