#pragma once
// Byte budgets of transit traffic: a token bucket per transit tunnel and one shared by all of
// them. A message that does not fit either is dropped by the role that took it.

#include <cstdint>
#include <memory>
#include <mutex>

#include "korvalen-base/task/time.hpp"

namespace korvalen_core::tunnel::transit {

using korvalen_base::task::Duration;

struct TransitLimits {
  std::uint64_t tunnel_bytes_per_second = 2u << 20;
  std::uint64_t tunnel_burst_bytes = 2u << 20;
  std::uint64_t total_bytes_per_second = 32u << 20;
  std::uint64_t total_burst_bytes = 32u << 20;
};

// Starts full. `now` is any monotonic reading, the same clock for every call.
class ByteBucket {
 public:
  ByteBucket(std::uint64_t bytes_per_second, std::uint64_t burst_bytes) noexcept
      : rate_(static_cast<double>(bytes_per_second)), burst_(static_cast<double>(burst_bytes)), tokens_(burst_) {}

  bool fits(std::uint64_t bytes, Duration now) noexcept {
    refill(now);
    return tokens_ >= static_cast<double>(bytes);
  }
  void take(std::uint64_t bytes) noexcept { tokens_ -= static_cast<double>(bytes); }
  bool try_take(std::uint64_t bytes, Duration now) noexcept {
    if (!fits(bytes, now)) return false;
    take(bytes);
    return true;
  }

 private:
  void refill(Duration now) noexcept {
    if (!started_ || now < last_) {
      started_ = true;
      last_ = now;
      return;
    }
    const double seconds = std::chrono::duration<double>(now - last_).count();
    last_ = now;
    tokens_ = std::min(burst_, tokens_ + seconds * rate_);
  }

  double rate_;
  double burst_;
  double tokens_;
  Duration last_{0};
  bool started_ = false;
};

// The bucket every transit tunnel of the router draws from; shared between their tasks.
class SharedByteBucket {
 public:
  SharedByteBucket(std::uint64_t bytes_per_second, std::uint64_t burst_bytes)
      : shared_(std::make_shared<Inner>(bytes_per_second, burst_bytes)) {}

  bool try_take(std::uint64_t bytes, Duration now) {
    std::lock_guard guard(shared_->lock);
    return shared_->bucket.try_take(bytes, now);
  }

 private:
  struct Inner {
    Inner(std::uint64_t rate, std::uint64_t burst) : bucket(rate, burst) {}
    std::mutex lock;
    ByteBucket bucket;
  };
  std::shared_ptr<Inner> shared_;
};

}  // namespace korvalen_core::tunnel::transit
