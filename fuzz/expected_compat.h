// clang 14 cannot compile libstdc++ 12's <expected> (it needs conditionally
// trivial special members), so that header defines nothing under it. The
// fuzz build force-includes this file, which supplies a plain stand-in for
// std::expected and std::unexpected with the members this code base uses.
// It does nothing where the real ones exist.
#pragma once

#include <version>

#if !defined(__cpp_lib_expected)

#include <exception>
#include <expected>
#include <initializer_list>
#include <memory>
#include <type_traits>
#include <utility>

namespace std {

// Wraps an error so that it can't be taken for a value, even where both have the same type: in
// expected<string, string> a plain string is a value and an unexpected<string> is an error.
template <class E>
class unexpected {
 public:
  // The constraints leave copies and moves to the implicit constructors and the in_place_t tag to
  // the overload below; without them this greedy template could capture either.
  template <class Err = E>
    requires(!is_same_v<remove_cvref_t<Err>, unexpected> && !is_same_v<remove_cvref_t<Err>, in_place_t> &&
             is_constructible_v<E, Err>)
  constexpr explicit unexpected(Err&& e) : err_(std::forward<Err>(e)) {}
  template <class... Args>
  constexpr explicit unexpected(in_place_t, Args&&... args) : err_(std::forward<Args>(args)...) {}

  constexpr const E& error() const& noexcept { return err_; }
  constexpr E& error() & noexcept { return err_; }
  // Chosen for std::move(u).error(), which lets expected move the error out of a temporary instead
  // of copying it.
  constexpr E&& error() && noexcept { return std::move(err_); }

  template <class G>
  friend constexpr bool operator==(const unexpected& a, const unexpected<G>& b) {
    return a.error() == b.error();
  }

 private:
  E err_;
};
// Deduces E from a by-value parameter, so arrays decay: unexpected("x") holds a const char*, not a
// char array.
template <class E>
unexpected(E) -> unexpected<E>;

// The explicit default constructor stops a bare {} from turning into this tag and selecting the
// error constructor by accident.
struct unexpect_t {
  explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

template <class E>
class bad_expected_access : public exception {
 public:
  explicit bad_expected_access(E e) : err_(std::move(e)) {}
  const char* what() const noexcept override { return "bad access to std::expected without expected value"; }
  const E& error() const& noexcept { return err_; }

 private:
  E err_;
};

// Holds either a T or an E in one union, with has_ telling which is alive. Each constructor starts
// one member and sets has_ to match, and the destructor ends that same member. Code added here
// must keep the two in step, since destroying the wrong member is undefined behaviour.
template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;
  using unexpected_type = unexpected<E>;

  // construct_at with no arguments value-initializes, so a default expected<int> holds 0 rather
  // than an indeterminate number.
  constexpr expected() requires is_default_constructible_v<T> : has_(true) { std::construct_at(&val_); }
  constexpr expected(const expected& o) : has_(o.has_) {
    if (has_) std::construct_at(&val_, o.val_);
    else std::construct_at(&err_, o.err_);
  }
  // The source keeps its has_, so it still owns a moved-from value or error, which its own
  // destructor ends.
  constexpr expected(expected&& o) noexcept(is_nothrow_move_constructible_v<T> && is_nothrow_move_constructible_v<E>)
      : has_(o.has_) {
    if (has_) std::construct_at(&val_, std::move(o.val_));
    else std::construct_at(&err_, std::move(o.err_));
  }
  // Implicit only where U converts to T implicitly, so a function can return a plain T, while an
  // explicit T constructor still has to be spelled out.
  template <class U = T>
    requires(!is_same_v<remove_cvref_t<U>, expected> && !is_same_v<remove_cvref_t<U>, in_place_t> &&
             !is_same_v<remove_cvref_t<U>, unexpect_t> && is_constructible_v<T, U>)
  constexpr explicit(!is_convertible_v<U, T>) expected(U&& v) : has_(true) {
    std::construct_at(&val_, std::forward<U>(v));
  }
  // Implicit, so a function returning expected can return an unexpected directly. G may differ
  // from E: a const char* error can build a std::string one.
  template <class G>
  constexpr expected(const unexpected<G>& u) : has_(false) {
    std::construct_at(&err_, u.error());
  }
  template <class G>
  constexpr expected(unexpected<G>&& u) : has_(false) {
    std::construct_at(&err_, std::move(u).error());
  }
  template <class... Args>
  constexpr explicit expected(in_place_t, Args&&... args) : has_(true) {
    std::construct_at(&val_, std::forward<Args>(args)...);
  }
  template <class... Args>
  constexpr explicit expected(unexpect_t, Args&&... args) : has_(false) {
    std::construct_at(&err_, std::forward<Args>(args)...);
  }
  constexpr ~expected() { Destroy(); }

  constexpr expected& operator=(const expected& o) {
    if (this != &o) {
      // Copying before Destroy means that a copy constructor that throws leaves this object as it
      // was.
      expected copy(o);
      Destroy();
      MoveFrom(std::move(copy));
    }
    return *this;
  }
  constexpr expected& operator=(expected&& o) noexcept(is_nothrow_move_constructible_v<T> &&
                                                       is_nothrow_move_constructible_v<E>) {
    if (this != &o) {
      Destroy();
      MoveFrom(std::move(o));
    }
    return *this;
  }
  template <class U = T>
    requires(!is_same_v<remove_cvref_t<U>, expected> && is_constructible_v<T, U>)
  constexpr expected& operator=(U&& v) {
    // The new value is built before the old one ends, both in case the constructor throws and
    // because v may refer to something inside the current value. The error assignments and emplace
    // keep the same order.
    T next(std::forward<U>(v));
    Destroy();
    std::construct_at(&val_, std::move(next));
    has_ = true;
    return *this;
  }
  template <class G>
  constexpr expected& operator=(const unexpected<G>& u) {
    E next(u.error());
    Destroy();
    std::construct_at(&err_, std::move(next));
    has_ = false;
    return *this;
  }
  template <class G>
  constexpr expected& operator=(unexpected<G>&& u) {
    E next(std::move(u).error());
    Destroy();
    std::construct_at(&err_, std::move(next));
    has_ = false;
    return *this;
  }
  template <class... Args>
  constexpr T& emplace(Args&&... args) {
    // Built as a local and then moved in, so T must be move constructible here, unlike with the
    // in_place_t constructor.
    T next(std::forward<Args>(args)...);
    Destroy();
    std::construct_at(&val_, std::move(next));
    has_ = true;
    return val_;
  }

  constexpr bool has_value() const noexcept { return has_; }
  constexpr explicit operator bool() const noexcept { return has_; }
  // This and the dereference operators don't look at has_. The caller must have tested it first;
  // value() is the checked way in.
  constexpr const T* operator->() const noexcept { return &val_; }
  constexpr T* operator->() noexcept { return &val_; }
  constexpr const T& operator*() const& noexcept { return val_; }
  constexpr T& operator*() & noexcept { return val_; }
  constexpr T&& operator*() && noexcept { return std::move(val_); }
  constexpr const T&& operator*() const&& noexcept { return std::move(val_); }
  constexpr const T& value() const& {
    if (!has_) throw bad_expected_access<E>(err_);
    return val_;
  }
  constexpr T& value() & {
    if (!has_) throw bad_expected_access<E>(err_);
    return val_;
  }
  constexpr T&& value() && {
    // On an rvalue the error is moved into the exception, where the lvalue overloads copy it and
    // leave this object intact.
    if (!has_) throw bad_expected_access<E>(std::move(err_));
    return std::move(val_);
  }
  // Unchecked as well: valid only while has_ is false.
  constexpr const E& error() const& noexcept { return err_; }
  constexpr E& error() & noexcept { return err_; }
  constexpr E&& error() && noexcept { return std::move(err_); }
  // The fallback argument is evaluated by the caller even when a value is present; only its
  // conversion to T is skipped.
  template <class U>
  constexpr T value_or(U&& fallback) const& {
    return has_ ? val_ : static_cast<T>(std::forward<U>(fallback));
  }
  template <class U>
  constexpr T value_or(U&& fallback) && {
    return has_ ? std::move(val_) : static_cast<T>(std::forward<U>(fallback));
  }

  template <class T2, class E2>
  friend constexpr bool operator==(const expected& a, const expected<T2, E2>& b) {
    // Differing states settle the result first, so the next line reads the same, living member on
    // both sides.
    if (a.has_value() != b.has_value()) return false;
    return a.has_value() ? *a == *b : a.error() == b.error();
  }
  // The constraint turns away types that have an error_type, so comparing two expected objects
  // goes to the overload above.
  template <class T2>
    requires(!requires { typename T2::error_type; })
  friend constexpr bool operator==(const expected& a, const T2& v) {
    return a.has_value() && *a == v;
  }
  template <class E2>
  friend constexpr bool operator==(const expected& a, const unexpected<E2>& u) {
    return !a.has_value() && a.error() == u.error();
  }

 private:
  // Ends the living member but leaves has_ as it was, so a caller must construct a new member and
  // set has_ before anything else uses the object.
  constexpr void Destroy() {
    if (has_) std::destroy_at(&val_);
    else std::destroy_at(&err_);
  }
  // Precondition: neither member is alive here. has_ is taken over first because it then selects
  // which member to construct.
  constexpr void MoveFrom(expected&& o) {
    has_ = o.has_;
    if (has_) std::construct_at(&val_, std::move(o.val_));
    else std::construct_at(&err_, std::move(o.err_));
  }

  // An anonymous union neither constructs nor destroys its members by itself, which is why every
  // start and end of a lifetime is written out by hand.
  union {
    T val_;
    E err_;
  };
  bool has_;
};

// With no value to store, only the error has a lifetime: err_ is alive exactly when has_ is false,
// and success leaves the union without a living member.
template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  using unexpected_type = unexpected<E>;

  constexpr expected() noexcept : has_(true) {}
  constexpr expected(const expected& o) : has_(o.has_) {
    if (!has_) std::construct_at(&err_, o.err_);
  }
  constexpr expected(expected&& o) noexcept(is_nothrow_move_constructible_v<E>) : has_(o.has_) {
    if (!has_) std::construct_at(&err_, std::move(o.err_));
  }
  template <class G>
  constexpr expected(const unexpected<G>& u) : has_(false) {
    std::construct_at(&err_, u.error());
  }
  template <class G>
  constexpr expected(unexpected<G>&& u) : has_(false) {
    std::construct_at(&err_, std::move(u).error());
  }
  constexpr explicit expected(in_place_t) noexcept : has_(true) {}
  template <class... Args>
  constexpr explicit expected(unexpect_t, Args&&... args) : has_(false) {
    std::construct_at(&err_, std::forward<Args>(args)...);
  }
  constexpr ~expected() {
    if (!has_) std::destroy_at(&err_);
  }

  constexpr expected& operator=(const expected& o) {
    if (this != &o) {
      // The copy may throw, so it is made aside; the move assignment below then does the actual
      // change.
      expected copy(o);
      *this = std::move(copy);
    }
    return *this;
  }
  constexpr expected& operator=(expected&& o) noexcept(is_nothrow_move_constructible_v<E>) {
    if (this != &o) {
      // has_ is tested twice around its update: first for the old state, then for the new.
      // Assigning an error to a success skips the destroy, sets has_ to false and constructs err_.
      if (!has_) std::destroy_at(&err_);
      has_ = o.has_;
      if (!has_) std::construct_at(&err_, std::move(o.err_));
    }
    return *this;
  }
  template <class G>
  constexpr expected& operator=(const unexpected<G>& u) {
    // Builds a temporary in the error state and leaves the switch of states to move assignment.
    return *this = expected(u);
  }
  template <class G>
  constexpr expected& operator=(unexpected<G>&& u) {
    return *this = expected(std::move(u));
  }
  constexpr void emplace() noexcept {
    if (!has_) std::destroy_at(&err_);
    has_ = true;
  }

  constexpr bool has_value() const noexcept { return has_; }
  constexpr explicit operator bool() const noexcept { return has_; }
  // Does nothing, but lets generic code write *e for a void result too.
  constexpr void operator*() const noexcept {}
  // There is nothing to return, so the call serves only to throw when an error is held.
  constexpr void value() const& {
    if (!has_) throw bad_expected_access<E>(err_);
  }
  constexpr void value() && {
    if (!has_) throw bad_expected_access<E>(std::move(err_));
  }
  constexpr const E& error() const& noexcept { return err_; }
  constexpr E& error() & noexcept { return err_; }
  constexpr E&& error() && noexcept { return std::move(err_); }

  template <class E2>
  friend constexpr bool operator==(const expected& a, const expected<void, E2>& b) {
    if (a.has_value() != b.has_value()) return false;
    // Two successes are equal at once; the short circuit keeps error() from being read when no
    // error is alive.
    return a.has_value() || a.error() == b.error();
  }
  template <class E2>
  friend constexpr bool operator==(const expected& a, const unexpected<E2>& u) {
    return !a.has_value() && a.error() == u.error();
  }

 private:
  union {
    E err_;
  };
  bool has_;
};

}  // namespace std

#endif  // !__cpp_lib_expected
