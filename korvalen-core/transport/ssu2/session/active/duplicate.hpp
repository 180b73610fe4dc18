#pragma once
// The message ids a session received recently, in two generations: an id stays from its
// insertion until the second rotation after it. Each generation hashes with its own random key,
// since peers choose the ids. A generation that fills up rotates at once, so the memory a peer
// can make us keep is bounded; ids then leave earlier than the regular rotation would let them.
// A generation is one flat open-addressed table (linear probing, at most half full, grown by
// doubling), so an insertion allocates nothing once the table has grown, and a rotation reuses
// the storage of the generation that goes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "korvalen-core/crypto/random_source.hpp"
#include "korvalen-core/crypto/siphash.hpp"

namespace korvalen_core::transport::ssu2 {

inline constexpr const char* kDuplicateFilterTarget = "korvalen::ssu2::session::active::duplicate-filter";

class DuplicateFilter {
 public:
  static constexpr std::size_t kDefaultGenerationCapacity = 8192;

  // Every generation's hash key is drawn from `fill` (the runtime's random source).
  explicit DuplicateFilter(crypto::RandomFill fill, std::size_t generation_capacity = kDefaultGenerationCapacity);

  // True when the id was new (it is now held); false when either generation holds it.
  bool insert(std::uint32_t message_id);
  bool contains(std::uint32_t message_id) const;
  // The current generation becomes the previous one; a new, empty one starts with a fresh key.
  void rotate();

  std::size_t len() const noexcept { return current_.size() + previous_.size(); }
  // Table slots held by both generations, for the memory figures.
  std::size_t slots() const noexcept { return current_.slots() + previous_.slots(); }
  // Rotations forced by a full generation.
  std::uint64_t early_rotations() const noexcept { return early_rotations_; }

 private:
  // One generation's ids. Slot value 0 means empty, so id 0 is kept aside.
  class Generation {
   public:
    explicit Generation(crypto::SipHash hash) noexcept : hash_(hash) {}
    bool contains(std::uint32_t id) const noexcept;
    // True when `id` was not held (it is now): one hash and one probe run either way.
    bool insert(std::uint32_t id);
    std::size_t size() const noexcept { return size_; }
    std::size_t slots() const noexcept { return slots_.size(); }
    // Empty, with a new key; keeps the table when it was used to a quarter or more.
    void reset(crypto::SipHash hash);

   private:
    std::size_t home(std::uint32_t id) const noexcept {
      return static_cast<std::size_t>(hash_.hash_u64(id)) & (slots_.size() - 1);
    }
    // Where `id` lies or would go.
    std::size_t find(std::uint32_t id) const noexcept;
    void grow();

    crypto::SipHash hash_;
    std::vector<std::uint32_t> slots_;
    std::size_t size_ = 0;
    bool holds_zero_ = false;
  };

  crypto::SipHash fresh_hash() const;

  crypto::RandomFill fill_;
  std::size_t capacity_;
  Generation current_;
  Generation previous_;
  std::uint64_t early_rotations_ = 0;
};

}  // namespace korvalen_core::transport::ssu2
