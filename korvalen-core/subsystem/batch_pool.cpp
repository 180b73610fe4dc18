/*
 * Recycles a few heap blocks under one mutex: taking prefers the tightest kept fit, and giving
 * back keeps the block, swaps it for a smaller one or frees it. The byte total changes together
 * with the block array, so both limits hold whenever the lock is released.
 */
#include "korvalen-core/subsystem/batch_pool.hpp"

#include <bit>

namespace korvalen_core::subsystem {

namespace {

// New blocks are sized in powers of two from 1 KiB, so that a block kept from one batch also
// serves the next, slightly larger one.
constexpr std::size_t kSmallestBlock = 1024;

// 3,000 bytes become 4,096. Requests above the keep limit stay exact, as such a block is never
// kept and rounding would only waste memory.
std::size_t block_size_for(std::size_t bytes) noexcept {
  if (bytes <= kSmallestBlock) return kSmallestBlock;
  if (bytes > BatchPool::kMaxKeptBytes) return bytes;
  return std::bit_ceil(bytes);
}

}  // namespace

BatchPool::~BatchPool() {
  for (std::size_t i = 0; i < count_; ++i) ::operator delete(blocks_[i].data);
}

void* BatchPool::take(std::size_t bytes, std::size_t& size) {
  {
    std::lock_guard lock(mutex_);
    std::size_t best = count_;
    for (std::size_t i = 0; i < count_; ++i) {
      if (blocks_[i].size >= bytes && (best == count_ || blocks_[i].size < blocks_[best].size)) best = i;
    }
    if (best < count_) {
      const Block block = blocks_[best];
      // The last entry fills the gap, keeping the first count_ slots dense; their order carries no
      // meaning.
      blocks_[best] = blocks_[--count_];
      bytes_ -= block.size;
      size = block.size;
      return block.data;
    }
  }
  size = block_size_for(bytes);
  return ::operator new(size);
}

void BatchPool::give(void* block, std::size_t size) noexcept {
  // Holds whichever block loses its place, so the heap call happens after the lock is released.
  Block freed{block, size};
  {
    std::lock_guard lock(mutex_);
    if (size <= kMaxKeptBytes) {
      if (count_ < kMaxKeptBlocks && bytes_ + size <= kMaxKeptBytes) {
        blocks_[count_++] = freed;
        bytes_ += size;
        return;
      }
      if (count_ > 0) {
        std::size_t smallest = 0;
        for (std::size_t i = 1; i < count_; ++i) {
          if (blocks_[i].size < blocks_[smallest].size) smallest = i;
        }
        // With 1, 2, 4 and 8 KiB kept, a 16 KiB block replaces the 1 KiB one: 15 - 1 + 16 = 30
        // KiB. Equal sizes are not swapped.
        if (blocks_[smallest].size < size && bytes_ - blocks_[smallest].size + size <= kMaxKeptBytes) {
          bytes_ = bytes_ - blocks_[smallest].size + size;
          std::swap(blocks_[smallest], freed);
        }
      }
    }
  }
  ::operator delete(freed.data);
}

std::size_t BatchPool::kept_blocks() const {
  std::lock_guard lock(mutex_);
  return count_;
}

std::size_t BatchPool::kept_bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

}  // namespace korvalen_core::subsystem
