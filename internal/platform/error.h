// Error values. An Error keeps its full text and, optionally, the error it
// wraps, so that callers can both print "outer: inner" and ask whether a
// known sentinel (ErrProtocol, context cancellation) is anywhere in the chain.
// Errors are cheap to copy (shared immutable state) and safe across threads.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace velmora {

class Error {
 public:
  // An empty error (no failure). Result<T> never holds one; it exists so that
  // an Error can be default-constructed inside records.
  Error() = default;

  // A new error with the given text and no cause.
  explicit Error(std::string text);

  // A sentinel: an error with identity. Copies of it compare equal under
  // IsError; a different error with the same text does not.
  static Error Sentinel(std::string text);

  // The full text, causes included ("outer: inner").
  const std::string& Text() const;
  // The wrapped cause, or an empty Error.
  Error Cause() const;

  bool Empty() const { return !node_; }
  explicit operator bool() const { return !Empty(); }

  // True when this error or one of its causes is `target` (by identity).
  bool Is(const Error& target) const;

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  friend Error Wrap(std::string_view prefix, const Error& cause);
  friend Error WrapWith(const Error& cause, std::string text);
  std::shared_ptr<const Node> node_;
};

// "prefix: <cause text>", keeping cause reachable (the %w form).
[[nodiscard]] Error Wrap(std::string_view prefix, const Error& cause);
// An error with the given full text that still wraps `cause`, for formats
// where the cause is not at the end ("%w: want %s, got %s").
[[nodiscard]] Error WrapWith(const Error& cause, std::string text);

// Walks the cause chain of err looking for target.
inline bool IsError(const Error& err, const Error& target) { return err.Is(target); }

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}
inline Status Ok() { return {}; }

}  // namespace velmora

// Propagates a failed Result/Status out of the calling function.
#define VELMORA_TRY(expr)                                  \
  do {                                                     \
    auto velmora_try_result_ = (expr);                     \
    if (!velmora_try_result_)                              \
      return ::std::unexpected(velmora_try_result_.error()); \
  } while (0)
