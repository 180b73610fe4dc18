#pragma once
// ShutdownHandle: a subsystem's part in the graceful shutdown. It becomes ready once, when the
// shutdown reaches it; its owner then finishes its work and calls shutdown(). Dropping the
// handle (or the completion it holds) counts as done.

#include <optional>
#include <utility>

#include "korvalen-base/task/future.hpp"
#include "korvalen-base/task/oneshot.hpp"

namespace korvalen_core::shutdown {

using CompletionSender = korvalen_base::task::OneshotSender<korvalen_base::task::Unit>;

class ShutdownHandle {
 public:
  using Output = korvalen_base::task::Unit;

  explicit ShutdownHandle(korvalen_base::task::OneshotReceiver<CompletionSender> rx) : rx_(std::move(rx)) {}
  ShutdownHandle(ShutdownHandle&&) noexcept = default;
  ShutdownHandle& operator=(ShutdownHandle&&) noexcept = default;

  korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx) {
    if (!rx_) return korvalen_base::task::Pending;
    auto received = rx_->poll(cx);
    if (received.is_pending()) return korvalen_base::task::Pending;
    auto completion = received.take();
    if (!completion) {
      // The context is gone without telling us; nothing will ever arrive.
      rx_.reset();
      return korvalen_base::task::Pending;
    }
    shutdown_requested_ = true;
    completion_ = std::move(*completion);
    rx_.reset();
    return Output{};
  }

  bool is_shutting_down() const noexcept { return shutdown_requested_; }

  // Reports completion; does nothing before the handle has become ready.
  void shutdown() {
    if (!completion_) return;
    (void)completion_->send(korvalen_base::task::Unit{});
    completion_.reset();
  }

 private:
  std::optional<korvalen_base::task::OneshotReceiver<CompletionSender>> rx_;
  std::optional<CompletionSender> completion_;
  bool shutdown_requested_ = false;
};

}  // namespace korvalen_core::shutdown
