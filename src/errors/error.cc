/*
 * Errors are immutable chains of shared nodes. Wrapping links the new node to the cause's node,
 * and identity is the node's address, so copies compare equal and Is finds a sentinel by walking
 * the chain by address.
 */
#include "errors/error.h"

namespace gw {

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), nullptr, std::nullopt})) {}

Error Error::Wrapping(std::string message, const Error& cause) {
  return Error(std::make_shared<const Node>(Node{std::move(message), cause.node_, std::nullopt}));
}

Error Error::WithCode(int code, std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), nullptr, code}));
}

std::optional<int> Error::Code() const {
  // When several nodes carry a code, the outermost one wins.
  for (const Node* n = node_.get(); n != nullptr; n = n->Cause.get()) {
    if (n->Code) return n->Code;
  }
  return std::nullopt;
}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  std::string message;
  message.reserve(prefix.size() + 2 + cause.message().size());
  message.append(prefix).append(": ").append(cause.message());
  return Wrapping(std::move(message), cause);
}

std::optional<Error> Error::Unwrap() const {
  if (!node_->Cause) return std::nullopt;
  return Error(node_->Cause);
}

bool Error::Is(const Error& target) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->Cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

// The error is built once, so every caller gets the same identity to test with Is.
const Error& ErrCanceled() {
  static const Error err("context canceled");
  return err;
}

}  // namespace gw
