#pragma once
// Message buffers passed round by the transports' sessions (NTCP2 and SSU2) instead of one
// allocation and one free, on two different threads, per message: once a session has sealed an
// outbound message, it keeps the message's buffer; a session that parses an inbound message
// copies its payload into a kept buffer. Messages come in from subsystems on any thread and
// payloads go out to them, so the sessions meet in one process-wide pool, which they visit a
// batch at a time (`MessageBufferCache`), one short lock per batch and never across a suspension
// point. The pool keeps at most `kKept` buffers with room for `kMinKeptCapacity` to
// `kMaxKeptCapacity` bytes; anything else is freed. Neither the messages nor the payloads were
// ever wiped (they are what the subsystems hand in and are handed), so a kept buffer is only
// emptied.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "korvalen-core/transport/buffer_pool.hpp"

namespace korvalen_core::transport {

struct MessageBufferTag;
// Smaller messages are cheap to allocate; larger ones are rare and their crypto outweighs the
// allocation. Tunnel messages (1 KiB) are the bulk.
using MessageBufferPool = SharedBufferPool<MessageBufferTag, 512, 512, 4096>;
using MessageBuffer = MessageBufferPool::Buffer;

// One session's window on the pool: it reuses the buffers it kept itself first, takes a batch
// from the pool when it has none, and at the end of each poll returns what it holds, so that an
// idle session holds nothing.
class MessageBufferCache {
 public:
  static constexpr std::size_t kBatch = 32;
  // Kept buffers looked at for one payload.
  static constexpr std::size_t kScan = 8;

  MessageBufferCache() = default;
  MessageBufferCache(MessageBufferCache&&) noexcept = default;
  MessageBufferCache& operator=(MessageBufferCache&&) noexcept = default;
  ~MessageBufferCache() { flush(); }

  // Whether a buffer with room for `capacity` bytes may hold `len` bytes: enough room, and not
  // so much that a small payload held for long would tie up a large buffer.
  static constexpr bool fits(std::size_t capacity, std::size_t len) noexcept {
    return capacity >= len && capacity <= 2 * len + 256;
  }

  // An empty buffer for `len` bytes: a kept one that fits, or a new one without room (the
  // caller's copy allocates it exactly).
  MessageBuffer next(std::size_t len) {
    if (len > MessageBufferPool::kMaxKeptCapacity || 2 * len + 256 < MessageBufferPool::kMinKeptCapacity) {
      ++fresh_;
      return {};
    }
    if (spare_.empty()) MessageBufferPool::shared().take(spare_, kBatch);
    const std::size_t scan = std::min(kScan, spare_.size());
    for (std::size_t i = 0; i < scan; ++i) {
      auto& candidate = spare_[spare_.size() - 1 - i];
      if (!fits(candidate.capacity(), len)) continue;
      std::swap(candidate, spare_.back());
      MessageBuffer buffer = std::move(spare_.back());
      spare_.pop_back();
      ++reused_;
      return buffer;
    }
    ++fresh_;
    return {};
  }

  // A buffer whose message is done with; one of a size the pool does not keep is freed at once.
  void recycle(MessageBuffer&& buffer) {
    if (buffer.capacity() < MessageBufferPool::kMinKeptCapacity ||
        buffer.capacity() > MessageBufferPool::kMaxKeptCapacity) {
      MessageBuffer().swap(buffer);
      return;
    }
    buffer.clear();
    spare_.push_back(std::move(buffer));
    if (spare_.size() >= 2 * kBatch) flush(kBatch);
  }

  // Returns what is held beyond `keep` to the pool; called at the end of a poll.
  void flush(std::size_t keep = 0) {
    if (spare_.size() <= keep) return;
    returned_.assign(std::make_move_iterator(spare_.begin() + static_cast<std::ptrdiff_t>(keep)),
                     std::make_move_iterator(spare_.end()));
    spare_.resize(keep);
    MessageBufferPool::shared().give(returned_);
  }

  std::size_t held() const noexcept { return spare_.size(); }
  // Payload buffers served from kept ones, and those left to a new allocation.
  std::uint64_t reused() const noexcept { return reused_; }
  std::uint64_t fresh() const noexcept { return fresh_; }

 private:
  std::vector<MessageBuffer> spare_;
  std::vector<MessageBuffer> returned_;
  std::uint64_t reused_ = 0;
  std::uint64_t fresh_ = 0;
};

}  // namespace korvalen_core::transport
