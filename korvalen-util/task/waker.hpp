#pragma once
// Wakers and the poll context. A waker is a cheap, copyable reference to whatever must be
// scheduled again (a task of one of the runtimes); waking it from any thread is safe.

#include <memory>
#include <utility>

namespace korvalen_util::task {

class WakeTarget {
 public:
  virtual ~WakeTarget() = default;
  virtual void wake() noexcept = 0;
};

class Waker {
 public:
  Waker() = default;
  explicit Waker(std::shared_ptr<WakeTarget> target) noexcept : target_(std::move(target)) {}

  void wake() const noexcept {
    if (target_) target_->wake();
  }
  bool will_wake(const Waker& other) const noexcept { return target_ == other.target_; }
  explicit operator bool() const noexcept { return static_cast<bool>(target_); }

  // A waker that wakes nothing, for polling outside any task (tests, synchronous drains).
  static const Waker& noop() noexcept {
    static const Waker none;
    return none;
  }

 private:
  std::shared_ptr<WakeTarget> target_;
};

class Context {
 public:
  explicit Context(const Waker& waker) noexcept : waker_(&waker) {}
  const Waker& waker() const noexcept { return *waker_; }

 private:
  const Waker* waker_;
};

// Holds at most one waker; registering replaces (and releases) the previous one.
class WakerSlot {
 public:
  void register_waker(const Waker& waker) {
    if (!waker_.will_wake(waker)) waker_ = waker;
  }
  // Takes the stored waker out; wake it after releasing any lock.
  Waker take() noexcept { return std::exchange(waker_, Waker{}); }
  bool empty() const noexcept { return !waker_; }

 private:
  Waker waker_;
};

}  // namespace korvalen_util::task
