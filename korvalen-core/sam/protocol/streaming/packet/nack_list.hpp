/*
 * Decodes 32-bit words on access from bytes that it neither copies nor owns, so the packet's
 * buffer must outlive the list and its iterators. Iteration and indexing both load straight from
 * the span. Its length must be a multiple of 4, as the packet parser ensures by taking 4 bytes per
 * counted word; otherwise the iterator would step over `end`.
 */
#pragma once
// `NackList`: the NACK words of a parsed packet, read in place from the packet's bytes (each a
// big-endian u32), so that parsing allocates nothing for them.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <vector>

#include "korvalen-core/primitives/wire.hpp"

namespace korvalen_core::sam::protocol::streaming {

class NackList {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::uint32_t;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::uint32_t;

    Iterator() = default;
    explicit Iterator(const std::uint8_t* at) : at_(at) {}
    std::uint32_t operator*() const noexcept { return primitives::wire::load_be32(at_); }
    Iterator& operator++() noexcept {
      at_ += 4;
      return *this;
    }
    Iterator operator++(int) noexcept {
      auto before = *this;
      at_ += 4;
      return before;
    }
    // Compares positions, not the words found there; this is what ends a loop at `end`.
    bool operator==(const Iterator&) const = default;

   private:
    const std::uint8_t* at_ = nullptr;
  };

  NackList() = default;
  // `words` holds 4 bytes per NACK.
  explicit NackList(std::span<const std::uint8_t> words) noexcept : words_(words) {}

  std::size_t size() const noexcept { return words_.size() / 4; }
  bool empty() const noexcept { return words_.empty(); }
  // No range check: `i` must be below `size()`. Word 2 starts at byte 8.
  std::uint32_t operator[](std::size_t i) const noexcept { return primitives::wire::load_be32(&words_[4 * i]); }
  std::uint32_t front() const noexcept { return (*this)[0]; }
  Iterator begin() const noexcept { return Iterator(words_.data()); }
  Iterator end() const noexcept { return Iterator(words_.data() + words_.size()); }
  // A linear scan, at most 255 words for a parsed packet, whose count is one byte.
  bool contains(std::uint32_t seq) const noexcept {
    for (const auto nack : *this) {
      if (nack == seq) return true;
    }
    return false;
  }
  std::vector<std::uint32_t> to_vector() const { return std::vector<std::uint32_t>(begin(), end()); }

  // Equality is by decoded words in order, so lists over different buffers can be equal; each
  // comparison allocates.
  friend bool operator==(const NackList& a, const std::vector<std::uint32_t>& b) { return a.to_vector() == b; }
  bool operator==(const NackList& other) const { return to_vector() == other.to_vector(); }

 private:
  std::span<const std::uint8_t> words_;
};

}  // namespace korvalen_core::sam::protocol::streaming
