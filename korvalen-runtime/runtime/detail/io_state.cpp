#include "korvalen-runtime/runtime/detail/io_state.hpp"

#include <unistd.h>

#include <utility>

namespace korvalen_runtime::runtime::detail {

std::shared_ptr<IoState> IoState::adopt(boost::asio::io_context& io, int fd) {
  auto state = std::make_shared<IoState>(io);
  boost::system::error_code ec;
  state->descriptor_.assign(fd, ec);
  if (ec) {
    ::close(fd);
    return nullptr;
  }
  return state;
}

bool IoState::still_waiting(Waiter& waiter, const korvalen_base::task::Waker& waker) {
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
    if (!waiter.in_flight) waiter.in_flight = start = true;
  }
  if (!start) return;
  using Wait = boost::asio::posix::descriptor_base::wait_type;
  descriptor_.async_wait(readable ? Wait::wait_read : Wait::wait_write,
                         [weak = weak_from_this(), readable](const boost::system::error_code&) {
                           auto self = weak.lock();
                           if (!self) return;
                           Waiter& w = readable ? self->read_ : self->write_;
                           korvalen_base::task::Waker to_wake;
                           {
                             std::lock_guard lock(w.mutex);
                             w.in_flight = false;
                             to_wake = std::exchange(w.waker, korvalen_base::task::Waker{});
                           }
                           std::move(to_wake).wake();
                         });
}

}  // namespace korvalen_runtime::runtime::detail
