/*
 * Remembers recent message ids in two hash tables and reports whether an id is new. Insertions go
 * only into the current table, while lookups consult both. Rotation turns the current table into
 * the previous one and empties the older one for reuse, whether the caller asks for it or a full
 * table forces it.
 */
#include "korvalen-core/transport/ssu2/session/active/duplicate.hpp"

#include <algorithm>
#include <utility>

#include "korvalen-core/crypto/secret.hpp"

namespace korvalen_core::transport::ssu2 {

// A capacity of 0 is raised to 1. The tables draw their keys through `fill_`, so it must stay
// declared before them.
DuplicateFilter::DuplicateFilter(crypto::RandomFill fill, std::size_t generation_capacity)
    : fill_(fill),
      capacity_(generation_capacity == 0 ? 1 : generation_capacity),
      current_(fresh_hash()),
      previous_(fresh_hash()) {}

crypto::SipHash DuplicateFilter::fresh_hash() const {
  std::array<std::uint8_t, 16> key{};
  fill_(key);
  crypto::SipHash hash(key);
  crypto::wipe(key);
  return hash;
}

namespace {
// Must be a power of two: probing wraps with a mask of size minus one, and doubling preserves
// that.
constexpr std::size_t kFirstSlots = 32;
}  // namespace

// Needs a non-empty table with a free slot, or the probe for an absent id would never end.
std::size_t DuplicateFilter::Generation::find(std::uint32_t id) const noexcept {
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = home(id);
  while (slots_[at] != id && slots_[at] != 0) at = (at + 1) & mask;
  return at;
}

bool DuplicateFilter::Generation::contains(std::uint32_t id) const noexcept {
  if (id == 0) return holds_zero_;
  return !slots_.empty() && slots_[find(id)] == id;
}

bool DuplicateFilter::Generation::insert(std::uint32_t id) {
  if (id == 0) {
    if (holds_zero_) return false;
    holds_zero_ = true;
    ++size_;
    return true;
  }
  if (slots_.empty()) grow();
  std::size_t at = find(id);
  if (slots_[at] == id) return false;
  // With 32 slots, the 17th id (2 * 17 > 32) doubles the table first; the slot must then be found
  // again.
  if (2 * (size_ + 1) > slots_.size()) {
    grow();
    at = find(id);
  }
  slots_[at] = id;
  ++size_;
  return true;
}

void DuplicateFilter::Generation::grow() {
  std::vector<std::uint32_t> old(std::max(kFirstSlots, 2 * slots_.size()), 0);
  old.swap(slots_);
  for (const std::uint32_t id : old) {
    if (id != 0) slots_[find(id)] = id;
  }
}

void DuplicateFilter::Generation::reset(crypto::SipHash hash) {
  hash_ = hash;
  // With 64 slots, 16 ids keep the table and 15 release it.
  if (4 * size_ >= slots_.size()) {
    std::fill(slots_.begin(), slots_.end(), 0);
  } else {
    slots_ = {};
  }
  size_ = 0;
  holds_zero_ = false;
}

bool DuplicateFilter::contains(std::uint32_t message_id) const {
  return current_.contains(message_id) || previous_.contains(message_id);
}

bool DuplicateFilter::insert(std::uint32_t message_id) {
  if (previous_.contains(message_id)) return false;
  if (current_.size() >= capacity_) {
    // An id already held must not force a rotation, which would drop the older ids for nothing.
    if (current_.contains(message_id)) return false;
    rotate();
    ++early_rotations_;
  }
  return current_.insert(message_id);
}

void DuplicateFilter::rotate() {
  std::swap(previous_, current_);
  current_.reset(fresh_hash());
}

}  // namespace korvalen_core::transport::ssu2
