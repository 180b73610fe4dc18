#pragma once
// ShutdownContext: the graceful stage of the router's shutdown. Registered subsystems are told
// when it starts; the context completes once each of them has reported completion or gone away.

#include <utility>
#include <vector>

#include "korvalen-core/shutdown/shutdown_handle.hpp"
#include "korvalen-base/task/future.hpp"
#include "korvalen-base/task/oneshot.hpp"

namespace korvalen_core::shutdown {

namespace detail {
// Ends when the owner fires the completion or drops it.
struct CompletionWait {
  using Output = korvalen_base::task::Unit;
  korvalen_base::task::OneshotReceiver<korvalen_base::task::Unit> rx;
  korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx) {
    if (rx.poll(cx).is_pending()) return korvalen_base::task::Pending;
    return Output{};
  }
};
}  // namespace detail

template <class R>
class ShutdownContext {
 public:
  using Output = korvalen_base::task::Unit;

  ShutdownContext() = default;
  ShutdownContext(ShutdownContext&&) noexcept = default;
  ShutdownContext& operator=(ShutdownContext&&) noexcept = default;

  // A handle taken after the shutdown started is never told.
  ShutdownHandle handle() {
    auto [tx, rx] = korvalen_base::task::oneshot<CompletionSender>();
    handles_.push_back(std::move(tx));
    return ShutdownHandle(std::move(rx));
  }

  void shutdown() {
    shutting_down_ = true;
    auto handles = std::exchange(handles_, {});
    for (auto& entry : handles) {
      auto [done_tx, done_rx] = korvalen_base::task::oneshot<korvalen_base::task::Unit>();
      if (entry.send(std::move(done_tx)).has_value()) continue;  // handle dropped
      pending_.push(detail::CompletionWait{std::move(done_rx)});
    }
    korvalen_base::task::Waker waker = std::exchange(waker_, korvalen_base::task::Waker{});
    waker.wake();
  }

  bool is_shutting_down() const noexcept { return shutting_down_; }

  korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx) {
    for (;;) {
      auto next = pending_.poll_next(cx);
      if (next.is_pending()) break;
      if (!next.take().has_value()) return Output{};  // a wait failed
    }
    if (pending_.is_empty() && shutting_down_) return Output{};
    waker_ = cx.waker();
    return korvalen_base::task::Pending;
  }

 private:
  std::vector<korvalen_base::task::OneshotSender<CompletionSender>> handles_;
  typename R::template JoinSet<korvalen_base::task::Unit> pending_;
  korvalen_base::task::Waker waker_;
  bool shutting_down_ = false;
};

}  // namespace korvalen_core::shutdown
