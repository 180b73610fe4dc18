#pragma once
// Bounded multi-producer, single-consumer channel.
//
// - try_send never waits: a refused value is handed back with the reason (Full or Closed).
// - send(value) is a future that waits for room (for the few places that must not drop).
// - The channel closes when the last sender is gone or the receiver closes or drops it; the
//   receiver still drains what is queued before it sees the end. Dropping the receiver drops
//   whatever is still queued.
// - poll_recv registers the receiver's waker; senders waiting for room are woken as slots free up.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "korvalen-util/result/result.hpp"
#include "korvalen-util/task/future.hpp"

namespace korvalen_util::task {

enum class SendErrorKind { Full, Closed };

template <class T>
struct TrySendError {
  SendErrorKind kind;
  T value;
  bool is_full() const noexcept { return kind == SendErrorKind::Full; }
  bool is_closed() const noexcept { return kind == SendErrorKind::Closed; }
};

enum class TryRecvError { Empty, Closed };

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  std::mutex mutex;
  std::deque<T> queue;
  std::size_t capacity;
  std::size_t senders = 1;
  bool closed = false;  // no sender left, or the receiver closed
  WakerSlot receiver_waker;
  std::vector<Waker> waiting_senders;

  // Called with the lock held; returns the wakers to wake once it is released.
  std::vector<Waker> take_waiting_senders() { return std::exchange(waiting_senders, {}); }

  // Called with the lock held. A task polling again while it waits is remembered once, so the
  // list grows with the number of waiting tasks, not with the number of polls.
  void add_waiting_sender(const Waker& waker) {
    for (const auto& waiting : waiting_senders) {
      if (waiting.will_wake(waker)) return;
    }
    waiting_senders.push_back(waker);
  }
};

inline void wake_all(std::vector<Waker>& wakers) {
  for (auto& w : wakers) w.wake();
}

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      Sender copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Queues the value at once, or hands it back with Full or Closed.
  std::optional<TrySendError<T>> try_send(T value) {
    Waker to_wake;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed) return TrySendError<T>{SendErrorKind::Closed, std::move(value)};
      if (state_->queue.size() >= state_->capacity) return TrySendError<T>{SendErrorKind::Full, std::move(value)};
      state_->queue.push_back(std::move(value));
      to_wake = state_->receiver_waker.take();
    }
    to_wake.wake();
    return std::nullopt;
  }

  // Polls for room and queues the value when there is some. Ready with nullopt once sent, or
  // with the value when the channel is closed. The value stays in `slot` while pending.
  Poll<std::optional<T>> poll_send(Context& cx, std::optional<T>& slot) {
    Waker to_wake;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed) return std::optional<T>(std::move(slot));
      if (state_->queue.size() >= state_->capacity) {
        state_->add_waiting_sender(cx.waker());
        return Pending;
      }
      state_->queue.push_back(std::move(*slot));
      slot.reset();
      to_wake = state_->receiver_waker.take();
    }
    to_wake.wake();
    return std::optional<T>();
  }

  class SendFuture {
   public:
    using Output = std::optional<T>;  // nullopt: sent; a value: channel closed, value returned
    SendFuture(Sender* sender, T value) : sender_(sender), value_(std::move(value)) {}
    Poll<Output> poll(Context& cx) { return sender_->poll_send(cx, value_); }

   private:
    Sender* sender_;
    std::optional<T> value_;
  };

  // Waits for room. The sender must outlive the returned future.
  SendFuture send(T value) { return SendFuture(this, std::move(value)); }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }
  std::size_t capacity() const noexcept { return state_->capacity; }
  bool same_channel(const Sender& other) const noexcept { return state_ == other.state_; }
  explicit operator bool() const noexcept { return static_cast<bool>(state_); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  void release() noexcept {
    if (!state_) return;
    Waker to_wake;
    std::vector<Waker> senders;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) {
        state_->closed = true;
        to_wake = state_->receiver_waker.take();
        senders = state_->take_waiting_senders();
      }
    }
    to_wake.wake();
    detail::wake_all(senders);
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // Ready with the next value, or with nullopt once the channel is closed and drained.
  Poll<std::optional<T>> poll_recv(Context& cx) {
    std::vector<Waker> senders;
    std::optional<T> value;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->queue.empty()) {
        if (state_->closed) return std::optional<T>();
        state_->receiver_waker.register_waker(cx.waker());
        return Pending;
      }
      value.emplace(std::move(state_->queue.front()));
      state_->queue.pop_front();
      senders = state_->take_waiting_senders();
    }
    detail::wake_all(senders);
    return value;
  }

  // Non-waiting receive: the next value, or Empty, or Closed once closed and drained.
  korvalen_util::result::Result<T, TryRecvError> try_recv() {
    std::vector<Waker> senders;
    std::optional<T> value;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->queue.empty()) {
        return korvalen_util::result::err(state_->closed ? TryRecvError::Closed : TryRecvError::Empty);
      }
      value.emplace(std::move(state_->queue.front()));
      state_->queue.pop_front();
      senders = state_->take_waiting_senders();
    }
    detail::wake_all(senders);
    return std::move(*value);
  }

  // Stops accepting values; queued ones can still be received.
  void close() noexcept {
    if (!state_) return;
    std::vector<Waker> senders;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      senders = state_->take_waiting_senders();
    }
    detail::wake_all(senders);
  }

  std::size_t len() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }
  bool is_empty() const { return len() == 0; }
  explicit operator bool() const noexcept { return static_cast<bool>(state_); }

  // A future yielding the next value (nullopt at the end); the receiver must outlive it.
  auto recv() {
    return poll_fn([this](Context& cx) { return poll_recv(cx); });
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  // Closes the channel and drops what is still queued: nobody can receive it any more, and a
  // queued value may own something its sender waits on (a reply sender, for example). The
  // values and the wakers are released after the lock.
  void release() noexcept {
    if (!state_) return;
    std::vector<Waker> senders;
    std::deque<T> dropped;
    Waker own;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      senders = state_->take_waiting_senders();
      dropped.swap(state_->queue);
      own = state_->receiver_waker.take();
    }
    detail::wake_all(senders);
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace korvalen_util::task
