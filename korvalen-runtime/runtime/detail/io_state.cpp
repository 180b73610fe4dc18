/*
 * Connects one socket's readiness to the tasks waiting on it. await() stores the task's waker and
 * starts a reactor wait if none is running; the completion handler clears the flag, takes the
 * waker and wakes the task, which then retries its system call. Registration is tried once, and
 * its outcome, accepted or refused, is kept.
 */
#include "korvalen-runtime/runtime/detail/io_state.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace korvalen_runtime::runtime::detail {

std::shared_ptr<IoState> IoState::adopt(boost::asio::io_context& io, int fd, Registration registration) {
  auto state = std::make_shared<IoState>(io, fd);
  // A refused socket is closed by the state's destructor.
  if (registration == Registration::AtOnce && !state->registered()) return nullptr;
  return state;
}

// After registration descriptor_ owns the fd and closes it itself; a second close here could hit a
// reused number.
IoState::~IoState() {
  if (!registered_.load(std::memory_order_acquire)) ::close(fd_);
}

bool IoState::registered() {
  if (registered_.load(std::memory_order_acquire)) return true;
  std::lock_guard lock(registration_mutex_);
  // Another thread may have registered the socket while this one waited for the lock, and a second
  // assign would fail and mark it refused.
  if (registered_.load(std::memory_order_relaxed)) return true;
  if (refused_) return false;
  boost::system::error_code ec;
  descriptor_.assign(fd_, ec);
  if (ec) {
    refused_ = true;
    return false;
  }
  registered_.store(true, std::memory_order_release);
  return true;
}

bool IoState::still_waiting(Waiter& waiter, const korvalen_base::task::Waker& waker) {
  // Declared before the lock, so the old waker is destroyed only after the mutex is released.
  korvalen_base::task::Waker replaced;
  std::lock_guard lock(waiter.mutex);
  if (!waiter.in_flight) return false;
  if (!waiter.waker.will_wake(waker)) replaced = std::exchange(waiter.waker, waker);
  return true;
}

void IoState::await(Waiter& waiter, bool readable, const korvalen_base::task::Waker& waker) {
  korvalen_base::task::Waker replaced;
  bool start = false;
  {
    std::lock_guard lock(waiter.mutex);
    if (!waiter.waker.will_wake(waker)) replaced = std::exchange(waiter.waker, waker);
    // Set under the lock, so of two concurrent callers just one starts a wait; the other only
    // leaves its waker.
    if (!waiter.in_flight) waiter.in_flight = start = true;
  }
  if (!start) return;
  if (!registered()) {
    // Nothing can be waited for on a socket the reactor refused: the connection ends here, and
    // the woken task's next system call reports it.
    (void)::shutdown(fd_, SHUT_RDWR);
    korvalen_base::task::Waker to_wake;
    {
      std::lock_guard lock(waiter.mutex);
      waiter.in_flight = false;
      to_wake = std::exchange(waiter.waker, korvalen_base::task::Waker{});
    }
    std::move(to_wake).wake();
    return;
  }
  using Wait = boost::asio::posix::descriptor_base::wait_type;
  // The error code is ignored: a failed wait wakes the task too, and its next system call shows
  // the socket's state.
  descriptor_.async_wait(readable ? Wait::wait_read : Wait::wait_write,
                         [weak = weak_from_this(), readable](const boost::system::error_code&) {
                           auto self = weak.lock();
                           if (!self) return;
                           Waiter& w = readable ? self->read_ : self->write_;
                           korvalen_base::task::Waker to_wake;
                           {
                             std::lock_guard lock(w.mutex);
                             // Cleared before the wake, otherwise the woken task's next await()
                             // would start no new wait and could sleep forever.
                             w.in_flight = false;
                             to_wake = std::exchange(w.waker, korvalen_base::task::Waker{});
                           }
                           std::move(to_wake).wake();
                         });
}

}  // namespace korvalen_runtime::runtime::detail
