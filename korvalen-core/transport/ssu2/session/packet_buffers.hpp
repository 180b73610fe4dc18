#pragma once
// Datagram buffers passed round between the SSU2 socket and its sessions instead of one
// allocation per datagram: the socket copies a received datagram into a recycled buffer, the
// session hands it back once the packet is handled; a session builds each packet in a recycled
// buffer, the socket hands it back once it went out. Buffers travel between tasks on any
// thread, so the stages meet in one process-wide pool, which they visit a batch at a time
// (`PacketBufferCache`), one short lock per batch and never across a suspension point. The pool
// keeps at most `kKept` buffers with room for any datagram and at most `kMaxKeptCapacity`
// bytes; anything else is freed.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "korvalen-core/transport/buffer_pool.hpp"

namespace korvalen_core::transport::ssu2 {

struct PacketBufferTag;
// Smaller buffers (a handshake's exact-sized packets) would have to grow for the next datagram.
using PacketBufferPool = SharedBufferPool<PacketBufferTag, 1024, 1472, 4096>;
using PacketBuffer = PacketBufferPool::Buffer;

// One task's window on the pool: it reuses the buffers it got back itself first, takes a batch
// from the pool when it has none, and at the end of each poll returns all but a few, so that an
// idle session holds next to nothing.
class PacketBufferCache {
 public:
  static constexpr std::size_t kBatch = 32;
  static constexpr std::size_t kKeptBetweenPolls = 4;
  // Room reserved in a new buffer: the largest datagram a socket reads.
  static constexpr std::size_t kNewCapacity = 2048;

  PacketBufferCache() = default;
  PacketBufferCache(PacketBufferCache&&) noexcept = default;
  PacketBufferCache& operator=(PacketBufferCache&&) noexcept = default;
  ~PacketBufferCache() { flush_all(); }

  // An empty buffer with room for a datagram.
  PacketBuffer next() {
    if (spare_.empty()) PacketBufferPool::shared().take(spare_, kBatch);
    if (spare_.empty()) {
      PacketBuffer fresh;
      fresh.reserve(kNewCapacity);
      return fresh;
    }
    PacketBuffer buffer = std::move(spare_.back());
    spare_.pop_back();
    return buffer;
  }

  // A buffer whose datagram is done with; one of a size the pool does not keep is freed at once.
  void recycle(PacketBuffer&& buffer) {
    if (buffer.capacity() < PacketBufferPool::kMinKeptCapacity ||
        buffer.capacity() > PacketBufferPool::kMaxKeptCapacity) {
      buffer = {};
      return;
    }
    buffer.clear();
    spare_.push_back(std::move(buffer));
    if (spare_.size() >= 2 * kBatch) flush(kBatch);
  }

  // Returns what is held beyond `keep`; called at the end of a poll.
  void flush(std::size_t keep = kKeptBetweenPolls) {
    if (spare_.size() <= keep) return;
    returned_.assign(std::make_move_iterator(spare_.begin() + static_cast<std::ptrdiff_t>(keep)),
                     std::make_move_iterator(spare_.end()));
    spare_.resize(keep);
    PacketBufferPool::shared().give(returned_);
  }

  std::size_t held() const noexcept { return spare_.size(); }

 private:
  void flush_all() {
    if (spare_.empty()) return;
    PacketBufferPool::shared().give(spare_);
  }

  std::vector<PacketBuffer> spare_;
  std::vector<PacketBuffer> returned_;
};

}  // namespace korvalen_core::transport::ssu2
