/*
 * Wraps an optional so that empty means pending and filled means ready. Implicit constructors let
 * a poll function return either Pending or a plain value, and callers must test readiness before
 * reading.
 */
#pragma once
// Poll<T>: the answer of one poll of a future, either pending or ready with a value.

#include <cassert>
#include <concepts>
#include <optional>
#include <utility>

namespace korvalen_base::task {

// The value of futures that produce nothing.
struct Unit {
  bool operator==(const Unit&) const = default;
};

struct PendingTag {};
inline constexpr PendingTag Pending{};

template <class T>
class [[nodiscard]] Poll {
 public:
  using value_type = T;

  Poll(PendingTag) noexcept {}
  // Keeps Pending and Poll itself out of this template, even when T could be built from them. If T
  // is an optional, returning nullopt is ready with an empty value, not pending.
  template <class U = T>
    requires std::constructible_from<T, U&&> && (!std::same_as<std::decay_t<U>, PendingTag>) &&
             (!std::same_as<std::decay_t<U>, Poll>)
  Poll(U&& value) : value_(std::in_place, std::forward<U>(value)) {}

  static Poll ready(T value) { return Poll(std::move(value)); }

  bool is_ready() const noexcept { return value_.has_value(); }
  bool is_pending() const noexcept { return !value_.has_value(); }

  T& operator*() & { assert(is_ready()); return *value_; }
  const T& operator*() const& { assert(is_ready()); return *value_; }
  T* operator->() { assert(is_ready()); return &*value_; }
  const T* operator->() const { assert(is_ready()); return &*value_; }
  // Leaves the Poll ready but holding a moved-from T, so take once.
  T take() { assert(is_ready()); return std::move(*value_); }

  template <class F>
  auto map(F&& f) && -> Poll<decltype(f(std::declval<T&&>()))> {
    if (!value_) return Pending;
    return f(std::move(*value_));
  }

 private:
  std::optional<T> value_;
};

}  // namespace korvalen_base::task
