#pragma once
// A blocking start-up step (reading the base directory, a reseed download) run on the runtime's
// pool for blocking work while Ctrl-C stays able to cut it short: every interrupt that arrives
// meanwhile sets the step's stop flag, and the step is expected to end soon after.

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include "korvalen-cli/signal/interrupt.hpp"
#include "korvalen-runtime/runtime/async_runtime.hpp"
#include "korvalen-base/task/async.hpp"
#include "korvalen-base/task/oneshot.hpp"

namespace korvalen_cli::startup {

template <class T>
struct InterruptibleRun {
  std::optional<T> result;  // absent only when the step itself failed abnormally
  bool interrupted = false;
};

namespace detail {

// Outside the coroutine below, so that the job owns plain copies and no coroutine parameter is
// captured by a lambda inside a coroutine body.
template <class T, class Step>
void spawn_step(Step step, std::shared_ptr<std::atomic<bool>> stop,
                std::shared_ptr<korvalen_base::task::OneshotSender<T>> sender) {
  korvalen_runtime::runtime::AsyncRuntime::spawn_blocking(
      [step = std::move(step), stop = std::move(stop), sender = std::move(sender)] {
        (void)sender->send(step(*stop));
      });
}

struct NoInterruptHook {
  void operator()() const noexcept {}
};

}  // namespace detail

// `step(const std::atomic<bool>& stop)` runs on a blocking thread and returns a T. Each interrupt
// also calls `on_interrupt()`, for steps that are stopped through a flag of their own.
template <class T, class Step, class OnInterrupt = detail::NoInterruptHook>
korvalen_base::task::Async<InterruptibleRun<T>> run_interruptible(Step step, signal::InterruptReceiver& interrupts,
                                                                  OnInterrupt on_interrupt = {}) {
  using korvalen_base::task::Context;
  using korvalen_base::task::Poll;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto channel = korvalen_base::task::oneshot<T>();
  auto sender = std::make_shared<korvalen_base::task::OneshotSender<T>>(std::move(channel.first));
  auto done = std::move(channel.second);
  detail::spawn_step<T>(std::move(step), stop, std::move(sender));

  bool interrupted = false;
  bool interrupts_open = true;
  auto outcome = co_await korvalen_base::task::poll_fn([&](Context& cx) -> Poll<std::optional<T>> {
    while (interrupts_open) {
      auto next = interrupts.poll_recv(cx);
      if (next.is_pending()) break;
      if (!next->has_value()) {
        interrupts_open = false;  // the handler's thread is gone; nothing more will come
        break;
      }
      interrupted = true;
      stop->store(true, std::memory_order_relaxed);
      on_interrupt();
    }
    return done.poll(cx);
  });
  co_return InterruptibleRun<T>{std::move(outcome), interrupted};
}

}  // namespace korvalen_cli::startup
