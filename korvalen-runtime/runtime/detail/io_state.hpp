#pragma once
// Internal to the runtime: one non-blocking socket registered with the io_context's reactor.
// Operations are plain system calls on fd(); when one would block, the caller asks to be woken
// on readiness. Each direction keeps the latest waker only and at most one readiness wait in
// flight. Completion handlers hold a weak reference, so dropping the state closes the socket at
// once and a late handler finds nothing to wake.

#include <atomic>
#include <memory>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "korvalen-base/task/waker.hpp"

namespace korvalen_runtime::runtime::detail {

class IoState : public std::enable_shared_from_this<IoState> {
 public:
  // When the socket goes to the reactor. A connected stream goes there at its first wait: its
  // first reads and writes usually need none, and a socket registered with bytes already
  // waiting would report them again, as a stale readiness, after they were read.
  enum class Registration { AtOnce, AtFirstWait };

  // Takes ownership of `fd` (closed on failure); null when the reactor refuses it at once.
  static std::shared_ptr<IoState> adopt(boost::asio::io_context& io, int fd,
                                        Registration registration = Registration::AtOnce);

  IoState(boost::asio::io_context& io, int fd) : descriptor_(io), fd_(fd) {}
  IoState(const IoState&) = delete;
  IoState& operator=(const IoState&) = delete;
  // Closes the socket (through the reactor once it has it).
  ~IoState();

  int fd() noexcept { return fd_; }
  // True once the reactor has the socket (handed to it now if it had not been yet); false when
  // the reactor refuses it.
  bool registered();
  void await_readable(const korvalen_base::task::Waker& waker) { await(read_, true, waker); }
  void await_writable(const korvalen_base::task::Waker& waker) { await(write_, false, waker); }
  // True while a wait of that direction is in flight: the last attempt would have blocked and
  // the reactor has not reported the socket ready since, so a system call now would only fail
  // the same way. `waker` then takes the place of the one waiting.
  bool still_unreadable(const korvalen_base::task::Waker& waker) { return still_waiting(read_, waker); }
  bool still_unwritable(const korvalen_base::task::Waker& waker) { return still_waiting(write_, waker); }

 private:
  struct Waiter {
    std::mutex mutex;
    korvalen_base::task::Waker waker;
    bool in_flight = false;
  };

  void await(Waiter& waiter, bool readable, const korvalen_base::task::Waker& waker);
  static bool still_waiting(Waiter& waiter, const korvalen_base::task::Waker& waker);

  boost::asio::posix::stream_descriptor descriptor_;
  int fd_;
  std::atomic<bool> registered_{false};
  std::mutex registration_mutex_;
  bool refused_ = false;
  Waiter read_;
  Waiter write_;
};

}  // namespace korvalen_runtime::runtime::detail
