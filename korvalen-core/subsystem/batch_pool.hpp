#pragma once
// Storage for the message lists of received batches. A transport session keeps one pool; the
// lists it hands to the subsystems are allocated from it and their storage goes back to it when
// the subsystem drops them, on whatever thread that happens, so a session whose subsystems keep
// up allocates nothing per batch. A pool keeps at most kMaxKeptBlocks blocks and kMaxKeptBytes
// in all; whatever does not fit goes back to the heap. Lists made without a pool use the heap
// alone.

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>

namespace korvalen_core::subsystem {

class BatchPool {
 public:
  static constexpr std::size_t kMaxKeptBlocks = 4;
  static constexpr std::size_t kMaxKeptBytes = 64 * 1024;

  BatchPool() = default;
  BatchPool(const BatchPool&) = delete;
  BatchPool& operator=(const BatchPool&) = delete;
  ~BatchPool();

  // A block of at least `bytes` (its size in `size`): a kept one when one is large enough,
  // else a new one.
  void* take(std::size_t bytes, std::size_t& size);
  // Keeps `block` of `size` bytes for a later take, or frees it when the pool is full (a kept
  // block smaller than it makes room).
  void give(void* block, std::size_t size) noexcept;

  // Blocks and bytes kept right now.
  std::size_t kept_blocks() const;
  std::size_t kept_bytes() const;

 private:
  struct Block {
    void* data = nullptr;
    std::size_t size = 0;
  };

  mutable std::mutex mutex_;
  std::array<Block, kMaxKeptBlocks> blocks_{};
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
};

// A standard allocator over a shared BatchPool. Each pooled allocation records its block size in
// a header in front of the elements, so a larger kept block can serve a smaller list.
template <class T>
class BatchAllocator {
 public:
  using value_type = T;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  using is_always_equal = std::false_type;

  BatchAllocator() noexcept = default;
  explicit BatchAllocator(std::shared_ptr<BatchPool> pool) noexcept : pool_(std::move(pool)) {}
  // Copies only: a moved-from allocator must stay equal to what it was.
  BatchAllocator(const BatchAllocator&) noexcept = default;
  template <class U>
  BatchAllocator(const BatchAllocator<U>& other) noexcept : pool_(other.pool()) {}
  BatchAllocator& operator=(const BatchAllocator&) noexcept = default;

  // A copied list owes nothing to the pool.
  BatchAllocator select_on_container_copy_construction() const noexcept { return BatchAllocator(); }

  T* allocate(std::size_t n) {
    if (!pool_) return std::allocator<T>().allocate(n);
    if (n > (static_cast<std::size_t>(-1) - kHeader) / sizeof(T)) throw std::bad_array_new_length();
    std::size_t size = 0;
    auto* block = static_cast<unsigned char*>(pool_->take(kHeader + n * sizeof(T), size));
    *reinterpret_cast<std::size_t*>(block) = size;
    return reinterpret_cast<T*>(block + kHeader);
  }

  void deallocate(T* p, std::size_t n) noexcept {
    if (!pool_) {
      std::allocator<T>().deallocate(p, n);
      return;
    }
    auto* block = reinterpret_cast<unsigned char*>(p) - kHeader;
    pool_->give(block, *reinterpret_cast<const std::size_t*>(block));
  }

  const std::shared_ptr<BatchPool>& pool() const noexcept { return pool_; }

  template <class U>
  friend bool operator==(const BatchAllocator& a, const BatchAllocator<U>& b) noexcept {
    return a.pool_ == b.pool();
  }

 private:
  static_assert(alignof(T) <= alignof(std::max_align_t), "pooled elements need no extended alignment");
  static constexpr std::size_t kHeader = alignof(std::max_align_t);

  std::shared_ptr<BatchPool> pool_;
};

}  // namespace korvalen_core::subsystem
