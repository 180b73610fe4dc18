#pragma once
// Internal to the runtime: one sleep on the io_context's timer with a fixed deadline. Once the
// deadline has passed it reports fired on every later poll. The completion handler holds a weak
// reference, so dropping the state cancels the sleep.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "korvalen-base/task/time.hpp"
#include "korvalen-base/task/waker.hpp"

namespace korvalen_runtime::runtime::detail {

class TimerState : public std::enable_shared_from_this<TimerState> {
 public:
  using Clock = std::chrono::steady_clock;

  TimerState(boost::asio::io_context& io, Clock::time_point deadline) : timer_(io, deadline), deadline_(deadline) {}
  static std::shared_ptr<TimerState> after(boost::asio::io_context& io, korvalen_base::task::Duration duration);

  // True once the deadline has passed; otherwise arranges for the waker to be woken then.
  bool poll_fired(const korvalen_base::task::Waker& waker);

  // now + duration; a negative duration is now, one that would overflow gives the far deadline.
  static Clock::time_point deadline_after(korvalen_base::task::Duration duration) noexcept;

 private:
  boost::asio::steady_timer timer_;
  Clock::time_point deadline_;
  std::atomic<bool> fired_{false};
  std::mutex mutex_;
  korvalen_base::task::Waker waker_;
  bool started_ = false;
};

}  // namespace korvalen_runtime::runtime::detail
