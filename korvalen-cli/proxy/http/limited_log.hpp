#pragma once
// One kind of WARN line that browsers (and through them, sites) can cause: at most one every
// ten seconds per kind, across all connections, the next carrying the count held back.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "korvalen-base/log/rate_limit.hpp"

namespace korvalen_cli::proxy::http {

class LimitedLine {
 public:
  // The number held back since the last line that went out, or nothing to hold this one back.
  std::optional<std::uint64_t> admit() {
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    std::lock_guard lock(mutex_);
    return limit_.admit(std::chrono::duration_cast<korvalen_base::log::RateLimit::Duration>(now));
  }

 private:
  std::mutex mutex_;
  korvalen_base::log::RateLimit limit_;
};

}  // namespace korvalen_cli::proxy::http
