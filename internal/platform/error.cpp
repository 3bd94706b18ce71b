/*
 * Stores an error as a chain of immutable, shared nodes, one per wrap, with the empty error being
 * a null pointer. Wrapping allocates a new head whose cause is the old node, so identity survives.
 * Lookups compare node addresses, not text.
 */
#include "internal/platform/error.h"

namespace velmora {

namespace {
const std::string kEmptyText;
}

Error::Error(std::string text)
    : node_(std::make_shared<const Node>(Node{std::move(text), nullptr})) {}

Error Error::Sentinel(std::string text) { return Error(std::move(text)); }

const std::string& Error::Text() const { return node_ ? node_->text : kEmptyText; }

Error Error::Cause() const {
  if (!node_ || !node_->cause) return Error();
  return Error(node_->cause);
}

bool Error::Is(const Error& target) const {
  // An empty target matches only an empty error, since no node stands for it.
  if (!target.node_) return !node_;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

Error Wrap(std::string_view prefix, const Error& cause) {
  std::string text(prefix);
  text += ": ";
  text += cause.Text();
  return WrapWith(cause, std::move(text));
}

Error WrapWith(const Error& cause, std::string text) {
  return Error(std::make_shared<const Error::Node>(
      Error::Node{std::move(text), cause.node_}));
}

}  // namespace velmora
