#pragma once
// One-shot channel: one value from one sender to one receiver. The receiver is a future whose
// output is the value, or nullopt when the sender was dropped without sending.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "korvalen-base/task/future.hpp"

namespace korvalen_base::task {

namespace detail {
template <class T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  WakerSlot receiver_waker;
  WakerSlot sender_waker;  // for senders that wait for the receiver to go away
};
}  // namespace detail

template <class T>
class OneshotReceiver;

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { release(); }

  // Delivers the value; hands it back when the receiver is gone. Consumes the sender.
  std::optional<T> send(T value) {
    if (!state_) return std::optional<T>(std::move(value));
    Waker to_wake;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receiver_gone) return std::optional<T>(std::move(value));
      state_->value.emplace(std::move(value));
      state_->sender_gone = true;
      to_wake = state_->receiver_waker.take();
    }
    std::move(to_wake).wake();
    state_.reset();
    return std::nullopt;
  }

  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

  // Ready once the receiver has been dropped.
  Poll<Unit> poll_closed(Context& cx) {
    if (!state_) return Unit{};
    Waker replaced;  // released after the lock
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_gone) return Unit{};
    replaced = state_->sender_waker.replace(cx.waker());
    return Pending;
  }

  explicit operator bool() const noexcept { return static_cast<bool>(state_); }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

  void release() noexcept {
    if (!state_) return;
    Waker to_wake;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_gone = true;
      to_wake = state_->receiver_waker.take();
    }
    std::move(to_wake).wake();
    state_.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  using Output = std::optional<T>;

  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { release(); }

  Poll<Output> poll(Context& cx) {
    if (!state_) return Output();
    Waker replaced;  // released after the lock
    std::lock_guard lock(state_->mutex);
    if (state_->value) return Output(std::exchange(state_->value, std::nullopt));
    if (state_->sender_gone) return Output();
    replaced = state_->receiver_waker.replace(cx.waker());
    return Pending;
  }

  // Non-waiting: the value if it has arrived (taken out), else nullopt.
  std::optional<T> try_recv() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    return std::exchange(state_->value, std::nullopt);
  }

  // True once no value can arrive any more (sender gone and nothing queued).
  bool is_terminated() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->sender_gone && !state_->value;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

  void release() noexcept {
    if (!state_) return;
    Waker to_wake;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      to_wake = state_->sender_waker.take();
    }
    std::move(to_wake).wake();
    state_.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace korvalen_base::task
