#pragma once
// The bytes a session has sealed and not yet written: frames are sealed straight into room
// taken at its end, so nothing is zeroed or copied first. Growing keeps the contents.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

namespace korvalen_core::transport::ntcp2 {

class SendBuffer {
 public:
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }
  std::span<const std::uint8_t> bytes() const noexcept { return {data_.get(), size_}; }

  // `n` more bytes at the end, for the caller to fill.
  std::span<std::uint8_t> extend(std::size_t n) {
    if (capacity_ - size_ < n) {
      const std::size_t capacity = std::max(size_ + n, 2 * capacity_);
      auto data = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
      if (size_ > 0) std::memcpy(data.get(), data_.get(), size_);
      data_ = std::move(data);
      capacity_ = capacity;
    }
    const std::span<std::uint8_t> room(data_.get() + size_, n);
    size_ += n;
    return room;
  }
  // Drops the bytes from `size` on.
  void truncate(std::size_t size) noexcept { size_ = std::min(size, size_); }
  void clear() noexcept { size_ = 0; }
  // Empty, with the storage given back.
  void release() noexcept {
    data_.reset();
    size_ = capacity_ = 0;
  }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Gives a reused vector's storage back once it grew beyond `kept` elements (assigning {} to it
// would keep the storage).
template <class T, class A>
void give_back_above(std::vector<T, A>& v, std::size_t kept) {
  if (v.capacity() > kept) std::vector<T, A>(v.get_allocator()).swap(v);
}

}  // namespace korvalen_core::transport::ntcp2
