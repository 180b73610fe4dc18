#pragma once
// Wakers and the poll context. A waker is a cheap, copyable reference to whatever must be
// scheduled again (a task of one of the runtimes); waking it from any thread is safe.
//
// The waker a task hands to its own poll only borrows the task (the run queue owns it), so a
// poll that wakes itself or finds its waker already registered touches no reference count.
// Copying a borrowed waker makes an owning one.

#include <memory>
#include <utility>

namespace korvalen_base::task {

class WakeTarget : public std::enable_shared_from_this<WakeTarget> {
 public:
  virtual ~WakeTarget() = default;
  virtual void wake() noexcept = 0;
  // Wakes the target through a reference the caller gives up, which the target may keep (a
  // task hands it to its run queue) instead of taking a new one.
  virtual void wake_owned(std::shared_ptr<WakeTarget>&& self) noexcept {
    wake();
    self.reset();
  }

 protected:
  // Set through the borrowed waker of the target's own poll in progress, on the polling thread
  // (a poll that wants to run again); the runtime reads and clears it when the poll is over.
  bool woken_by_own_poll_ = false;

  friend class Waker;
};

class Waker {
 public:
  Waker() = default;
  explicit Waker(std::shared_ptr<WakeTarget> target) noexcept : target_(target.get()), owner_(std::move(target)) {}
  Waker(const Waker& other) : target_(other.target_), owner_(other.owner_) {
    if (target_ != nullptr && !owner_) owner_ = target_->shared_from_this();
  }
  Waker(Waker&& other) noexcept : target_(std::exchange(other.target_, nullptr)), owner_(std::move(other.owner_)) {}
  Waker& operator=(const Waker& other) {
    if (this != &other) *this = Waker(other);
    return *this;
  }
  Waker& operator=(Waker&& other) noexcept {
    if (this != &other) {
      target_ = std::exchange(other.target_, nullptr);
      owner_ = std::move(other.owner_);
    }
    return *this;
  }
  ~Waker() = default;

  // A waker that refers to `target` without owning it, for the target's own poll: valid only
  // during that poll, woken only on the polling thread (copies own the target and wake it fully).
  static Waker borrow(WakeTarget& target) noexcept {
    Waker waker;
    waker.target_ = &target;
    return waker;
  }

  void wake() const& noexcept {
    if (target_ == nullptr) return;
    if (owner_) {
      target_->wake();
    } else {
      target_->woken_by_own_poll_ = true;
    }
  }
  // Wakes and lets go of the waker; its reference moves to whoever runs the target next.
  void wake() && noexcept {
    WakeTarget* target = std::exchange(target_, nullptr);
    if (target == nullptr) return;
    if (owner_) {
      target->wake_owned(std::move(owner_));
    } else {
      target->woken_by_own_poll_ = true;
    }
  }
  bool will_wake(const Waker& other) const noexcept { return target_ == other.target_; }
  explicit operator bool() const noexcept { return target_ != nullptr; }

  // A waker that wakes nothing, for polling outside any task (tests, synchronous drains).
  static const Waker& noop() noexcept {
    static const Waker none;
    return none;
  }

 private:
  WakeTarget* target_ = nullptr;
  std::shared_ptr<WakeTarget> owner_;  // empty for a borrowed waker
};

class Context {
 public:
  explicit Context(const Waker& waker) noexcept : waker_(&waker) {}
  const Waker& waker() const noexcept { return *waker_; }

 private:
  const Waker* waker_;
};

// Holds at most one waker.
class WakerSlot {
 public:
  // Registering replaces (and releases) the previous waker; for slots no lock guards.
  void register_waker(const Waker& waker) {
    if (!waker_.will_wake(waker)) waker_ = waker;
  }
  // Registers `waker` and hands back the one it replaced (empty when it was the same). Under a
  // lock use this form and drop the result after the lock: the replaced waker may hold the last
  // reference to an idle task, whose future could touch the locked state when it is destroyed.
  [[nodiscard]] Waker replace(const Waker& waker) {
    if (waker_.will_wake(waker)) return Waker{};
    return std::exchange(waker_, waker);
  }
  // Takes the stored waker out; wake it after releasing any lock.
  Waker take() noexcept { return std::exchange(waker_, Waker{}); }
  bool empty() const noexcept { return !waker_; }

 private:
  Waker waker_;
};

}  // namespace korvalen_base::task
