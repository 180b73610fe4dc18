#pragma once
// The future protocol: a type with `using Output = ...;` and `Poll<Output> poll(Context&)`.
// A pending poll must have arranged for the context's waker to be woken when progress is
// possible. Futures are polled by one task at a time but may move between threads.

#include <concepts>
#include <memory>
#include <type_traits>
#include <utility>

#include "korvalen-base/task/poll.hpp"
#include "korvalen-base/task/waker.hpp"

namespace korvalen_base::task {

template <class F>
concept Future = requires(F& f, Context& cx) {
  typename F::Output;
  { f.poll(cx) } -> std::same_as<Poll<typename F::Output>>;
};

template <Future F>
using OutputOf = typename F::Output;

// A heap-allocated, type-erased future.
template <class T>
class BoxFuture {
 public:
  using Output = T;

  BoxFuture() = default;
  template <Future F>
    requires(!std::same_as<std::decay_t<F>, BoxFuture>) && std::same_as<typename std::decay_t<F>::Output, T>
  BoxFuture(F&& future) : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(future))) {}

  Poll<T> poll(Context& cx) { return impl_->poll(cx); }
  explicit operator bool() const noexcept { return static_cast<bool>(impl_); }
  void reset() noexcept { impl_.reset(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual Poll<T> poll(Context& cx) = 0;
  };
  template <class F>
  struct Impl final : Base {
    template <class G>
    explicit Impl(G&& g) : future(std::forward<G>(g)) {}
    Poll<T> poll(Context& cx) override { return future.poll(cx); }
    F future;
  };
  std::unique_ptr<Base> impl_;
};

namespace detail {
template <class P>
struct PollValue;
template <class T>
struct PollValue<Poll<T>> {
  using type = T;
};
}  // namespace detail

// A future from a poll function: poll_fn([&](Context& cx) { return stream.poll_read(cx, buf); }).
template <class Fn>
class PollFn {
 public:
  using Output = typename detail::PollValue<std::invoke_result_t<Fn&, Context&>>::type;
  explicit PollFn(Fn fn) : fn_(std::move(fn)) {}
  Poll<Output> poll(Context& cx) { return fn_(cx); }

 private:
  Fn fn_;
};

template <class Fn>
PollFn<Fn> poll_fn(Fn fn) {
  return PollFn<Fn>(std::move(fn));
}

// A future that is ready at once.
template <class T>
class Ready {
 public:
  using Output = T;
  explicit Ready(T value) : value_(std::move(value)) {}
  Poll<T> poll(Context&) { return std::move(value_); }

 private:
  T value_;
};

}  // namespace korvalen_base::task
