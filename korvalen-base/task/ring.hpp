/*
 * Keeps elements in raw aligned storage, constructing each at the tail and destroying it at the
 * head. Indices wrap through a mask, which works because capacity is a power of two. When the
 * storage is full, the elements move to a larger block in queue order. Nothing here locks, so
 * threads sharing a ring must serialize their access.
 */
#pragma once
// A growable circular buffer: FIFO push_back / pop_front that allocates only when it must grow
// (doubling), so a queue that has reached its working size never allocates again.

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace korvalen_base::task::detail {

template <class T>
class Ring {
 public:
  Ring() = default;
  // Leaves the source with null storage and zero size, so its destructor frees nothing and it can
  // be filled again.
  Ring(Ring&& other) noexcept
      : slots_(std::exchange(other.slots_, nullptr)), mask_(std::exchange(other.mask_, 0)),
        head_(std::exchange(other.head_, 0)), size_(std::exchange(other.size_, 0)) {}
  Ring& operator=(Ring&& other) noexcept {
    if (this != &other) {
      destroy();
      slots_ = std::exchange(other.slots_, nullptr);
      mask_ = std::exchange(other.mask_, 0);
      head_ = std::exchange(other.head_, 0);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  ~Ring() { destroy(); }

  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }

  template <class... Args>
  void emplace_back(Args&&... args) {
    // Without storage mask_ is 0, so the size test alone would miss the first allocation.
    if (slots_ == nullptr || size_ == mask_ + 1) grow();
    ::new (static_cast<void*>(slot(head_ + size_))) T(std::forward<Args>(args)...);
    ++size_;
  }
  void push_back(T value) { emplace_back(std::move(value)); }

  T& front() noexcept { return *slot(head_); }
  // Needs a non-empty ring; otherwise size_ would wrap below zero.
  void pop_front() noexcept {
    std::destroy_at(slot(head_));
    head_ = (head_ + 1) & mask_;
    --size_;
  }
  T take_front() {
    T value(std::move(front()));
    pop_front();
    return value;
  }

  void swap(Ring& other) noexcept {
    std::swap(slots_, other.slots_);
    std::swap(mask_, other.mask_);
    std::swap(head_, other.head_);
    std::swap(size_, other.size_);
  }
  void clear() noexcept {
    while (size_ != 0) pop_front();
  }

 private:
  T* slot(std::size_t index) noexcept { return std::launder(reinterpret_cast<T*>(slots_ + (index & mask_) * sizeof(T))); }

  void grow() {
    const std::size_t old_capacity = slots_ == nullptr ? 0 : mask_ + 1;
    const std::size_t capacity = old_capacity == 0 ? 4 : 2 * old_capacity;
    auto* fresh = static_cast<std::byte*>(::operator new(capacity * sizeof(T), std::align_val_t(alignof(T))));
    // A full ring of 4 with head_ at 3 moves slots 3, 0, 1, 2 into slots 0 to 3 of a block of 8;
    // head_ then restarts at 0 and mask_ becomes 7.
    for (std::size_t i = 0; i < size_; ++i) {
      T* from = slot(head_ + i);
      ::new (static_cast<void*>(fresh + i * sizeof(T))) T(std::move(*from));
      std::destroy_at(from);
    }
    release_storage();
    slots_ = fresh;
    mask_ = capacity - 1;
    head_ = 0;
  }
  void release_storage() noexcept {
    if (slots_ != nullptr) ::operator delete(slots_, std::align_val_t(alignof(T)));
    slots_ = nullptr;
  }
  void destroy() noexcept {
    if (slots_ == nullptr) return;
    // Must come before the release: operator delete frees the bytes without running element
    // destructors.
    clear();
    release_storage();
  }

  std::byte* slots_ = nullptr;
  std::size_t mask_ = 0;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace korvalen_base::task::detail
