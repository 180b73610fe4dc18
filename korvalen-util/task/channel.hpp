#pragma once
// Bounded multi-producer, single-consumer channel.
//
// - try_send never waits: a refused value is handed back with the reason (Full or Closed).
// - send(value) is a future that waits for room (for the few places that must not drop).
// - The channel closes when the last sender is gone or the receiver closes or drops it; the
//   receiver still drains what is queued before it sees the end. Dropping the receiver drops
//   whatever is still queued.
// - poll_recv registers the receiver's waker; each freed slot wakes one waiting sender, in the
//   order they started waiting.

#include <atomic>
#include <cstddef>
#include <cstdint>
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

// A send future waiting for room: queued in arrival order; a freed slot is granted to the first
// one, which then owns it until it sends (or passes it on when dropped).
struct SendWaiter {
  enum Stage : std::uint8_t { kIdle, kQueued, kGranted };
  SendWaiter* prev = nullptr;
  SendWaiter* next = nullptr;
  Waker waker;
  // Written under the channel's lock; the owner may read kIdle without it (nobody else changes
  // an idle waiter).
  std::atomic<std::uint8_t> stage{kIdle};
};

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  std::mutex mutex;
  std::deque<T> queue;
  std::size_t capacity;
  std::size_t senders = 1;
  bool closed = false;  // no sender left, or the receiver closed
  WakerSlot receiver_waker;
  // Waiting send futures, first come first served, and the slots granted to woken ones.
  SendWaiter* head = nullptr;
  SendWaiter* tail = nullptr;
  std::size_t granted = 0;

  // All of the following are called with the lock held.
  bool has_room() const noexcept { return queue.size() + granted < capacity; }

  void link(SendWaiter& waiter) noexcept {
    waiter.prev = tail;
    waiter.next = nullptr;
    (tail != nullptr ? tail->next : head) = &waiter;
    tail = &waiter;
    waiter.stage.store(SendWaiter::kQueued, std::memory_order_relaxed);
  }
  void unlink(SendWaiter& waiter) noexcept {
    (waiter.prev != nullptr ? waiter.prev->next : head) = waiter.next;
    (waiter.next != nullptr ? waiter.next->prev : tail) = waiter.prev;
    waiter.prev = waiter.next = nullptr;
  }
  // Puts `to` where `from` is in the queue (a waiting future that moved).
  void relink(SendWaiter& from, SendWaiter& to) noexcept {
    to.prev = from.prev;
    to.next = from.next;
    (to.prev != nullptr ? to.prev->next : head) = &to;
    (to.next != nullptr ? to.next->prev : tail) = &to;
    from.prev = from.next = nullptr;
  }
  // A slot has come free: grant it to the first waiting sender. Returns the waker to wake once
  // the lock is released (empty when nobody waits).
  Waker grant_next() noexcept {
    if (head == nullptr || !has_room()) return Waker{};
    SendWaiter& first = *head;
    unlink(first);
    first.stage.store(SendWaiter::kGranted, std::memory_order_relaxed);
    ++granted;
    return std::move(first.waker);
  }
  // The channel has closed: every waiting sender is woken to take its value back.
  std::vector<Waker> release_waiters() {
    std::vector<Waker> wakers;
    while (head != nullptr) {
      SendWaiter& first = *head;
      unlink(first);
      first.stage.store(SendWaiter::kIdle, std::memory_order_relaxed);
      wakers.push_back(std::move(first.waker));
    }
    return wakers;
  }
};

inline void wake_all(std::vector<Waker>& wakers) {
  for (auto& w : wakers) std::move(w).wake();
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
      if (!state_->has_room()) return TrySendError<T>{SendErrorKind::Full, std::move(value)};
      state_->queue.push_back(std::move(value));
      to_wake = state_->receiver_waker.take();
    }
    std::move(to_wake).wake();
    return std::nullopt;
  }

  // Waits for room: ready with nullopt once sent, or with the value when the channel is closed.
  // Waiting senders are served in the order they started waiting, one freed slot each; a send
  // future dropped while it holds a slot passes the slot on to the next one.
  class SendFuture {
   public:
    using Output = std::optional<T>;  // nullopt: sent; a value: channel closed, value returned

    SendFuture(std::shared_ptr<detail::ChannelState<T>> state, T value)
        : state_(std::move(state)), value_(std::move(value)) {}
    SendFuture(SendFuture&& other) : state_(std::move(other.state_)), value_(std::move(other.value_)) {
      if (!state_ || other.waiter_.stage.load(std::memory_order_relaxed) == detail::SendWaiter::kIdle) return;
      std::lock_guard lock(state_->mutex);
      const auto stage = other.waiter_.stage.load(std::memory_order_relaxed);
      if (stage == detail::SendWaiter::kQueued) state_->relink(other.waiter_, waiter_);
      waiter_.waker = std::move(other.waiter_.waker);
      waiter_.stage.store(stage, std::memory_order_relaxed);
      other.waiter_.stage.store(detail::SendWaiter::kIdle, std::memory_order_relaxed);
    }
    SendFuture& operator=(SendFuture&&) = delete;
    SendFuture(const SendFuture&) = delete;
    SendFuture& operator=(const SendFuture&) = delete;
    ~SendFuture() { abandon(); }

    Poll<Output> poll(Context& cx) {
      if (!state_) return Output(std::move(value_));
      Waker replaced, to_wake;  // released or woken after the lock
      {
        std::lock_guard lock(state_->mutex);
        const auto stage = waiter_.stage.load(std::memory_order_relaxed);
        if (state_->closed) {
          if (stage == detail::SendWaiter::kQueued) state_->unlink(waiter_);
          if (stage == detail::SendWaiter::kGranted) --state_->granted;
          waiter_.stage.store(detail::SendWaiter::kIdle, std::memory_order_relaxed);
          replaced = std::move(waiter_.waker);
          return Output(std::move(value_));
        }
        if (stage == detail::SendWaiter::kQueued) {
          if (!waiter_.waker.will_wake(cx.waker())) replaced = std::exchange(waiter_.waker, cx.waker());
          return Pending;
        }
        if (stage == detail::SendWaiter::kGranted) {
          --state_->granted;
          waiter_.stage.store(detail::SendWaiter::kIdle, std::memory_order_relaxed);
        } else if (!state_->has_room()) {
          waiter_.waker = cx.waker();
          state_->link(waiter_);
          return Pending;
        }
        state_->queue.push_back(std::move(*value_));
        value_.reset();
        to_wake = state_->receiver_waker.take();
      }
      std::move(to_wake).wake();
      return Output();
    }

   private:
    // Leaves the queue; a granted slot goes to the next waiting sender.
    void abandon() noexcept {
      if (!state_ || waiter_.stage.load(std::memory_order_relaxed) == detail::SendWaiter::kIdle) return;
      Waker own, next;
      {
        std::lock_guard lock(state_->mutex);
        const auto stage = waiter_.stage.load(std::memory_order_relaxed);
        if (stage == detail::SendWaiter::kQueued) state_->unlink(waiter_);
        if (stage == detail::SendWaiter::kGranted) {
          --state_->granted;
          if (!state_->closed) next = state_->grant_next();
        }
        waiter_.stage.store(detail::SendWaiter::kIdle, std::memory_order_relaxed);
        own = std::move(waiter_.waker);
      }
      std::move(next).wake();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
    std::optional<T> value_;
    detail::SendWaiter waiter_;
  };

  // Waits for room.
  SendFuture send(T value) { return SendFuture(state_, std::move(value)); }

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
        senders = state_->release_waiters();
      }
    }
    std::move(to_wake).wake();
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
    Waker replaced, sender;  // released or woken after the lock
    std::optional<T> value;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->queue.empty()) {
        if (state_->closed) return std::optional<T>();
        replaced = state_->receiver_waker.replace(cx.waker());
        return Pending;
      }
      value.emplace(std::move(state_->queue.front()));
      state_->queue.pop_front();
      sender = state_->grant_next();
    }
    std::move(sender).wake();
    return value;
  }

  // Non-waiting receive: the next value, or Empty, or Closed once closed and drained.
  korvalen_util::result::Result<T, TryRecvError> try_recv() {
    Waker sender;
    std::optional<T> value;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->queue.empty()) {
        return korvalen_util::result::err(state_->closed ? TryRecvError::Closed : TryRecvError::Empty);
      }
      value.emplace(std::move(state_->queue.front()));
      state_->queue.pop_front();
      sender = state_->grant_next();
    }
    std::move(sender).wake();
    return std::move(*value);
  }

  // Stops accepting values; queued ones can still be received.
  void close() noexcept {
    if (!state_) return;
    std::vector<Waker> senders;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      senders = state_->release_waiters();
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
      senders = state_->release_waiters();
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
