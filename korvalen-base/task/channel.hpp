#pragma once
// Bounded multi-producer, single-consumer channel.
//
// - try_send never waits: a refused value is handed back with the reason (Full or Closed);
//   try_send_many queues a run of values the same way under one lock and one wake.
// - send(value) is a future that waits for room (for the few places that must not drop).
// - The channel closes when the last sender is gone or the receiver closes or drops it; the
//   receiver still drains what is queued before it sees the end. Dropping the receiver drops
//   whatever is still queued.
// - poll_recv registers the receiver's waker; each freed slot wakes one waiting sender, in the
//   order they started waiting.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "korvalen-base/result/result.hpp"
#include "korvalen-base/task/future.hpp"
#include "korvalen-base/task/ring.hpp"

namespace korvalen_base::task {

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
  // Values sent and not yet taken by the receiver, which takes them all at once.
  Ring<T> queue;
  // Values in `queue` plus those the receiver has taken and not yet handed out: what counts
  // against the capacity. Changed by senders under the lock, by the receiver without it.
  std::atomic<std::size_t> queued{0};
  // Number of send futures linked below, for the receiver to skip the lock when there are none.
  std::atomic<std::size_t> waiting{0};
  std::size_t capacity;
  std::size_t senders = 1;
  bool closed = false;  // no sender left, or the receiver closed
  WakerSlot receiver_waker;
  // Waiting send futures, first come first served, and the slots granted to woken ones.
  SendWaiter* head = nullptr;
  SendWaiter* tail = nullptr;
  std::size_t granted = 0;

  // All of the following are called with the lock held.
  bool has_room() const noexcept { return queued.load(std::memory_order_seq_cst) + granted < capacity; }
  void push(T&& value) {
    queue.push_back(std::move(value));
    queued.fetch_add(1, std::memory_order_relaxed);
  }

  void link(SendWaiter& waiter) noexcept {
    waiter.prev = tail;
    waiter.next = nullptr;
    (tail != nullptr ? tail->next : head) = &waiter;
    tail = &waiter;
    waiter.stage.store(SendWaiter::kQueued, std::memory_order_relaxed);
    waiting.fetch_add(1, std::memory_order_seq_cst);
  }
  void unlink(SendWaiter& waiter) noexcept {
    (waiter.prev != nullptr ? waiter.prev->next : head) = waiter.next;
    (waiter.next != nullptr ? waiter.next->prev : tail) = waiter.prev;
    waiter.prev = waiter.next = nullptr;
    waiting.fetch_sub(1, std::memory_order_relaxed);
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
      state_->push(std::move(value));
      to_wake = state_->receiver_waker.take();
    }
    std::move(to_wake).wake();
    return std::nullopt;
  }

  // Queues values from the front of `values` while there is room, under one lock, and wakes the
  // receiver once: returns how many were queued (those are moved from). The rest stay where
  // they are, refused for the reason put in `refused` (Full or Closed).
  std::size_t try_send_many(std::span<T> values, SendErrorKind* refused = nullptr) {
    if (values.empty()) return 0;
    Waker to_wake;
    std::size_t sent = 0;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed) {
        if (refused != nullptr) *refused = SendErrorKind::Closed;
        return 0;
      }
      for (; sent < values.size() && state_->has_room(); ++sent) state_->push(std::move(values[sent]));
      if (sent < values.size() && refused != nullptr) *refused = SendErrorKind::Full;
      if (sent != 0) to_wake = state_->receiver_waker.take();
    }
    std::move(to_wake).wake();
    return sent;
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
      Outcome outcome;
      {
        std::lock_guard lock(state_->mutex);
        outcome = step(cx, replaced, to_wake);
      }
      std::move(to_wake).wake();
      if (outcome == Outcome::kPending) return Pending;
      if (outcome == Outcome::kClosed) return Output(std::move(value_));
      return Output();
    }

   private:
    enum class Outcome { kPending, kSent, kClosed };

    // One poll with the lock held; sets the wakers to release or wake once it is gone.
    Outcome step(Context& cx, Waker& replaced, Waker& to_wake) {
      const auto stage = waiter_.stage.load(std::memory_order_relaxed);
      if (state_->closed) {
        if (stage == detail::SendWaiter::kQueued) state_->unlink(waiter_);
        if (stage == detail::SendWaiter::kGranted) --state_->granted;
        waiter_.stage.store(detail::SendWaiter::kIdle, std::memory_order_relaxed);
        replaced = std::move(waiter_.waker);
        return Outcome::kClosed;
      }
      if (stage == detail::SendWaiter::kQueued) {
        if (!waiter_.waker.will_wake(cx.waker())) replaced = std::exchange(waiter_.waker, cx.waker());
        return Outcome::kPending;
      }
      if (stage == detail::SendWaiter::kIdle && !state_->has_room()) {
        waiter_.waker = cx.waker();
        state_->link(waiter_);
        // The receiver frees slots without the lock and looks for waiters after: a slot it
        // freed before it could see this one is granted here, to whoever waits first.
        if (!state_->has_room()) return Outcome::kPending;
        to_wake = state_->grant_next();
        if (waiter_.stage.load(std::memory_order_relaxed) != detail::SendWaiter::kGranted) return Outcome::kPending;
        replaced = std::move(to_wake);  // our own waker: nothing to wake
      }
      if (waiter_.stage.load(std::memory_order_relaxed) == detail::SendWaiter::kGranted) {
        --state_->granted;
        waiter_.stage.store(detail::SendWaiter::kIdle, std::memory_order_relaxed);
      }
      state_->push(std::move(*value_));
      value_.reset();
      to_wake = state_->receiver_waker.take();
      return Outcome::kSent;
    }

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
      batch_ = std::move(other.batch_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // Ready with the next value, or with nullopt once the channel is closed and drained.
  Poll<std::optional<T>> poll_recv(Context& cx) {
    if (batch_.empty()) {
      Waker replaced;  // released after the lock
      std::lock_guard lock(state_->mutex);
      if (state_->queue.empty()) {
        if (state_->closed) return std::optional<T>();
        replaced = state_->receiver_waker.replace(cx.waker());
        return Pending;
      }
      batch_.swap(state_->queue);
    }
    return std::optional<T>(next_from_batch());
  }

  // Up to `max` values at once, oldest first, each handed to `take` (called with a T&&; it
  // returns whether it wants the next one): ready with how many it had, 0 once the channel is
  // closed and drained; pending, with the receiver's waker registered, when nothing is queued.
  // The slots of the values handed over are freed together after the last, so they count
  // against the capacity until `take` is done with them, and the shared count is touched once.
  template <class F>
  Poll<std::size_t> poll_recv_each(Context& cx, std::size_t max, F&& take) {
    if (batch_.empty()) {
      Waker replaced;  // released after the lock
      std::lock_guard lock(state_->mutex);
      if (state_->queue.empty()) {
        if (state_->closed) return std::size_t{0};
        replaced = state_->receiver_waker.replace(cx.waker());
        return Pending;
      }
      batch_.swap(state_->queue);
    }
    // The slots are freed also when `take` throws, so that none is lost for good.
    struct Freed {
      Receiver& receiver;
      std::size_t taken = 0;
      ~Freed() { receiver.free_slots(taken); }
    } freed{*this};
    for (bool more = true; more && freed.taken < max && !batch_.empty();) {
      ++freed.taken;
      more = take(batch_.take_front());
    }
    return freed.taken;
  }

  // Non-waiting receive: the next value, or Empty, or Closed once closed and drained.
  korvalen_base::result::Result<T, TryRecvError> try_recv() {
    if (batch_.empty()) {
      std::lock_guard lock(state_->mutex);
      if (state_->queue.empty()) {
        return korvalen_base::result::err(state_->closed ? TryRecvError::Closed : TryRecvError::Empty);
      }
      batch_.swap(state_->queue);
    }
    return next_from_batch();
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

  std::size_t len() const { return state_->queued.load(std::memory_order_acquire); }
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

  // Hands out the oldest value taken; its slot is free again, and goes to the first waiting
  // sender if there is one (the lock is taken only then).
  T next_from_batch() {
    T value = batch_.take_front();
    free_slots(1);
    return value;
  }

  // `count` values are handed out: their slots are free again, and go to waiting senders in
  // their order, one lock each (taken only while one waits; nothing is allocated).
  void free_slots(std::size_t count) noexcept {
    if (count == 0) return;
    state_->queued.fetch_sub(count, std::memory_order_seq_cst);
    for (std::size_t i = 0; i < count && state_->waiting.load(std::memory_order_seq_cst) != 0; ++i) {
      Waker sender;
      {
        std::lock_guard lock(state_->mutex);
        sender = state_->grant_next();
      }
      if (!sender) break;
      std::move(sender).wake();
    }
  }

  // Closes the channel and drops what is still queued: nobody can receive it any more, and a
  // queued value may own something its sender waits on (a reply sender, for example). The
  // values and the wakers are released after the lock.
  void release() noexcept {
    if (!state_) return;
    std::vector<Waker> senders;
    detail::Ring<T> dropped;
    Waker own;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      senders = state_->release_waiters();
      dropped.swap(state_->queue);
      own = state_->receiver_waker.take();
    }
    batch_.clear();
    detail::wake_all(senders);
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
  // Values taken out of the channel in one go, handed out one per receive without the lock.
  detail::Ring<T> batch_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace korvalen_base::task
