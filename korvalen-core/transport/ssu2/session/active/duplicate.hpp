#pragma once
// The message ids a session received recently, in two generations: an id stays from its
// insertion until the second rotation after it. Each generation hashes with its own random key,
// since peers choose the ids. A generation that fills up rotates at once, so the memory a peer
// can make us keep is bounded; ids then leave earlier than the regular rotation would let them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_set>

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
  // Rotations forced by a full generation.
  std::uint64_t early_rotations() const noexcept { return early_rotations_; }

 private:
  struct IdHash {
    crypto::SipHash hash;
    std::size_t operator()(std::uint32_t id) const noexcept { return static_cast<std::size_t>(hash.hash_u64(id)); }
  };
  using Generation = std::unordered_set<std::uint32_t, IdHash>;

  Generation fresh_generation() const;

  crypto::RandomFill fill_;
  std::size_t capacity_;
  Generation current_;
  Generation previous_;
  std::uint64_t early_rotations_ = 0;
};

}  // namespace korvalen_core::transport::ssu2
