#pragma once
// Coroutine adapter: linear protocol steps written with co_await, run as a future of the runtime.
//
//   Async<Result<Session, Error>> handshake(TcpStream& s) {
//     co_await write_all(s, msg1);
//     auto n = co_await poll_fn([&](Context& cx) { return s.poll_read(cx, buf); });
//     ...
//     co_return session;
//   }
//
// Async<T> is itself a Future with Output T (Unit for Async<void>). Inside the body, `co_await f`
// accepts any Future f (by value or by reference): it is polled with the context of the poll
// that drives the coroutine; while it is pending the coroutine stays suspended and the next poll
// of Async<T> polls f again before resuming. An exception thrown by any poll of f is raised at the
// co_await inside the body; exceptions escaping the body are rethrown from poll.

#include <coroutine>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "korvalen-base/task/future.hpp"

namespace korvalen_base::task {

template <class T>
class Async;

namespace detail {

struct AsyncPromiseCore {
  Context* cx = nullptr;
  // The awaited future that was pending when the body suspended; polled before resuming.
  void* awaiter = nullptr;
  bool (*poll_awaiter)(void*, Context&) = nullptr;
  std::exception_ptr exception;

  std::suspend_always initial_suspend() noexcept { return {}; }
  std::suspend_always final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { exception = std::current_exception(); }
};

template <class F>
struct FutureAwaiter {
  using Output = OutputOf<std::remove_reference_t<F>>;
  F future;  // a value, or an lvalue reference to a future living outside the frame
  AsyncPromiseCore* promise;
  std::optional<Output> result;
  // Thrown by a later poll of the future; rethrown inside the body at the co_await, so that the
  // body's own try/catch sees it whichever poll failed.
  std::exception_ptr failure = nullptr;

  bool await_ready() {
    auto poll = future.poll(*promise->cx);
    if (poll.is_ready()) {
      result.emplace(poll.take());
      return true;
    }
    return false;
  }
  template <class P>
  void await_suspend(std::coroutine_handle<P>) noexcept {
    promise->awaiter = this;
    promise->poll_awaiter = &FutureAwaiter::poll_again;
  }
  Output await_resume() {
    if (failure) std::rethrow_exception(std::exchange(failure, nullptr));
    return std::move(*result);
  }

  static bool poll_again(void* self, Context& cx) {
    auto* me = static_cast<FutureAwaiter*>(self);
    try {
      auto poll = me->future.poll(cx);
      if (poll.is_pending()) return false;
      me->result.emplace(poll.take());
    } catch (...) {
      me->failure = std::current_exception();
    }
    return true;
  }
};

template <class T>
struct AsyncPromise : AsyncPromiseCore {
  std::optional<T> value;
  Async<T> get_return_object() noexcept;
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  template <class F>
  auto await_transform(F&& future) {
    static_assert(Future<std::remove_cvref_t<F>>, "co_await needs a future (poll(Context&) and Output)");
    return FutureAwaiter<F>{std::forward<F>(future), this, std::nullopt};
  }
};

template <>
struct AsyncPromise<void> : AsyncPromiseCore {
  std::optional<Unit> value;
  Async<void> get_return_object() noexcept;
  void return_void() noexcept { value.emplace(); }
  template <class F>
  auto await_transform(F&& future) {
    static_assert(Future<std::remove_cvref_t<F>>, "co_await needs a future (poll(Context&) and Output)");
    return FutureAwaiter<F>{std::forward<F>(future), this, std::nullopt};
  }
};

}  // namespace detail

template <class T>
class [[nodiscard]] Async {
 public:
  using promise_type = detail::AsyncPromise<T>;
  using Output = std::conditional_t<std::is_void_v<T>, Unit, T>;

  explicit Async(std::coroutine_handle<promise_type> handle) noexcept : handle_(handle) {}
  Async(Async&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Async& operator=(Async&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Async(const Async&) = delete;
  Async& operator=(const Async&) = delete;
  ~Async() {
    if (handle_) handle_.destroy();
  }

  Poll<Output> poll(Context& cx) {
    auto& promise = handle_.promise();
    if (handle_.done()) return take_result();
    promise.cx = &cx;
    if (promise.awaiter != nullptr) {
      if (!promise.poll_awaiter(promise.awaiter, cx)) return Pending;
      promise.awaiter = nullptr;
    }
    handle_.resume();
    if (!handle_.done()) return Pending;
    return take_result();
  }

 private:
  Poll<Output> take_result() {
    auto& promise = handle_.promise();
    if (promise.exception) std::rethrow_exception(std::exchange(promise.exception, nullptr));
    return std::move(*promise.value);
  }

  std::coroutine_handle<promise_type> handle_;
};

namespace detail {
template <class T>
Async<T> AsyncPromise<T>::get_return_object() noexcept {
  return Async<T>(std::coroutine_handle<AsyncPromise<T>>::from_promise(*this));
}
inline Async<void> AsyncPromise<void>::get_return_object() noexcept {
  return Async<void>(std::coroutine_handle<AsyncPromise<void>>::from_promise(*this));
}
}  // namespace detail

}  // namespace korvalen_base::task
