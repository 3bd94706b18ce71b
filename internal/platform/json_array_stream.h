// ArrayStream: the elements of a JSON array read while its text is still
// arriving, so that a long list (an HTTP body) is decoded element by element
// and never held whole.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace velmora::json {

// In the cause chain of ArrayStream's error for an element past its bound.
extern const Error ErrElementTooLarge;

// Splits a JSON array that arrives in pieces (an HTTP body) into the exact
// text of each element as soon as it is complete, holding at most the one
// element in progress. It checks the array's own punctuation; what is inside
// an element is left to the element's decoder, which sees every fault there.
// Text that does not start with an array is kept whole instead (not_array()),
// so that the caller can read it as before. Not thread-safe.
class ArrayStream {
 public:
  using Each = std::function<Status(std::string_view element)>;
  // max_element bounds one element, and the text kept when it is not an array.
  explicit ArrayStream(size_t max_element);
  // Takes the next piece; calls each for every element it completes. Fails
  // with each's error, on bad punctuation or when an element passes the bound.
  [[nodiscard]] Status Feed(std::string_view piece, const Each& each);
  // At the end of the text: fails with "unexpected end of JSON input" when
  // the array was not closed. What follows the closing bracket is ignored.
  [[nodiscard]] Status Finish();
  // The text did not start with "[": text() holds all of it.
  bool not_array() const { return state_ == State::kStart || state_ == State::kOther; }
  std::string_view text() const { return held_; }

 private:
  enum class State { kStart, kOther, kFirst, kNext, kAfter, kElement, kDone };
  size_t max_element_;
  State state_ = State::kStart;
  std::string held_;   // the element in progress, or the text that is not an array
  std::string stack_;  // open brackets of the element in progress
  bool in_string_ = false, escaped_ = false, scalar_ = false;
};

}  // namespace velmora::json
