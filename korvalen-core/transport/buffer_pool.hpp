#pragma once
// A process-wide pool of byte buffers that tasks on different threads pass round instead of one
// allocation and one free per message. Its users visit it a batch at a time, one short lock per
// batch and never across a suspension point. Each kind of buffer has a pool of its own (`Tag`),
// which keeps at most `Kept` of them; which capacities are worth keeping is the user's rule, set
// out as `kMinKeptCapacity` and `kMaxKeptCapacity`.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace korvalen_core::transport {

template <typename Tag, std::size_t Kept, std::size_t MinKeptCapacity, std::size_t MaxKeptCapacity>
class SharedBufferPool {
 public:
  using Buffer = std::vector<std::uint8_t>;
  static constexpr std::size_t kKept = Kept;
  static constexpr std::size_t kMinKeptCapacity = MinKeptCapacity;
  static constexpr std::size_t kMaxKeptCapacity = MaxKeptCapacity;

  // The one pool of its kind in the process. Never destroyed, so that a task that ends during
  // exit can still give its buffers back.
  static SharedBufferPool& shared() {
    static SharedBufferPool* const pool = new SharedBufferPool;
    return *pool;
  }

  // Moves up to `count` kept buffers (empty, their room kept) onto the end of `out`.
  void take(std::vector<Buffer>& out, std::size_t count) {
    std::lock_guard guard(mutex_);
    const std::size_t n = std::min(count, kept_.size());
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(std::move(kept_.back()));
      kept_.pop_back();
    }
  }

  // Keeps what fits of `used` (buffers its user accepted) and empties it.
  void give(std::vector<Buffer>& used) {
    {
      std::lock_guard guard(mutex_);
      for (auto& buffer : used) {
        if (kept_.size() >= kKept) break;
        kept_.push_back(std::move(buffer));
      }
    }
    used.clear();
  }

  std::size_t kept() {
    std::lock_guard guard(mutex_);
    return kept_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<Buffer> kept_;
};

}  // namespace korvalen_core::transport
