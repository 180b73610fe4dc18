#pragma once
// Copying bytes both ways between two streams until both directions have ended. When one side's
// reading reaches its end, the other side's sending half is shut down and the other direction
// goes on, so a peer that half-closes still reads everything that is sent back. The first read,
// write or shutdown error ends the copy. Each direction holds one fixed buffer: a slow reader
// holds up only its own direction, and memory does not grow with what the other side sends.
//
// The streams are any types with `poll_read`, `poll_write` and `poll_close` (a runtime's TCP
// stream, a SAM stream) whose results carry an error that `debug(error)` finds by lookup.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "korvalen-base/result/result.hpp"
#include "korvalen-base/task/future.hpp"
#include "korvalen-base/task/poll.hpp"

namespace korvalen_cli::tunnel::client {

inline constexpr std::size_t kRelayBufferSize = 64 * 1024;

struct RelayTotals {
  std::uint64_t first_to_second = 0;
  std::uint64_t second_to_first = 0;
};

namespace detail {

// Rounds of read and write per poll before a direction lets the other one and other tasks run.
inline constexpr int kRoundsPerPoll = 16;

enum class Step { Pending, Done, Failed, Yield };

class Direction {
 public:
  explicit Direction(std::size_t buffer_size)
      : buffer_(std::make_unique<std::uint8_t[]>(buffer_size)), size_(buffer_size) {}

  bool done() const noexcept { return done_; }
  std::uint64_t total() const noexcept { return total_; }
  std::string& error() noexcept { return error_; }

  template <class From, class To>
  Step poll(korvalen_base::task::Context& cx, From& from, To& to) {
    if (done_) return Step::Done;
    for (int round = 0; round < kRoundsPerPoll; ++round) {
      if (start_ < end_) {
        auto written = to.poll_write(cx, std::span<const std::uint8_t>(buffer_.get() + start_, end_ - start_));
        if (written.is_pending()) return Step::Pending;
        auto result = written.take();
        if (!result.ok()) return fail(debug(result.error()));
        if (*result == 0) return fail("write returned zero bytes");
        start_ += *result;
        total_ += *result;
        if (start_ == end_) start_ = end_ = 0;
        continue;
      }
      if (eof_) {
        auto closed = to.poll_close(cx);
        if (closed.is_pending()) return Step::Pending;
        auto result = closed.take();
        if (!result.ok()) return fail(debug(result.error()));
        done_ = true;
        return Step::Done;
      }
      auto read = from.poll_read(cx, std::span<std::uint8_t>(buffer_.get(), size_));
      if (read.is_pending()) return Step::Pending;
      auto result = read.take();
      if (!result.ok()) return fail(debug(result.error()));
      if (*result == 0) {
        eof_ = true;
      } else {
        end_ = *result;
      }
    }
    return Step::Yield;
  }

 private:
  Step fail(std::string text) {
    error_ = std::move(text);
    return Step::Failed;
  }

  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t size_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  bool done_ = false;
  std::uint64_t total_ = 0;
  std::string error_;
};

}  // namespace detail

// The streams must outlive the future.
template <class First, class Second>
class BidirectionalCopy {
 public:
  using Output = korvalen_base::result::Result<RelayTotals, std::string>;

  BidirectionalCopy(First& first, Second& second, std::size_t buffer_size = kRelayBufferSize)
      : first_(&first), second_(&second), forward_(buffer_size), backward_(buffer_size) {}

  korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx) {
    const auto forward = forward_.poll(cx, *first_, *second_);
    if (forward == detail::Step::Failed) return Output(korvalen_base::result::err(std::move(forward_.error())));
    const auto backward = backward_.poll(cx, *second_, *first_);
    if (backward == detail::Step::Failed) return Output(korvalen_base::result::err(std::move(backward_.error())));
    if (forward_.done() && backward_.done()) return Output(RelayTotals{forward_.total(), backward_.total()});
    // A direction that used up its rounds is still ready: come back after the others have run.
    if (forward == detail::Step::Yield || backward == detail::Step::Yield) cx.waker().wake();
    return korvalen_base::task::Pending;
  }

 private:
  First* first_;
  Second* second_;
  detail::Direction forward_;
  detail::Direction backward_;
};

template <class First, class Second>
BidirectionalCopy<First, Second> copy_bidirectional(First& first, Second& second,
                                                    std::size_t buffer_size = kRelayBufferSize) {
  return BidirectionalCopy<First, Second>(first, second, buffer_size);
}

}  // namespace korvalen_cli::tunnel::client
