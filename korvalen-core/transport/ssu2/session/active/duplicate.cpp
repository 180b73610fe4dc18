#include "korvalen-core/transport/ssu2/session/active/duplicate.hpp"

#include <algorithm>
#include <utility>

#include "korvalen-core/crypto/secret.hpp"

namespace korvalen_core::transport::ssu2 {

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
constexpr std::size_t kFirstSlots = 32;
}  // namespace

bool DuplicateFilter::Generation::contains(std::uint32_t id) const noexcept {
  if (id == 0) return holds_zero_;
  if (slots_.empty()) return false;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = home(id);; at = (at + 1) & mask) {
    if (slots_[at] == id) return true;
    if (slots_[at] == 0) return false;
  }
}

void DuplicateFilter::Generation::insert(std::uint32_t id) {
  if (id == 0) {
    holds_zero_ = true;
  } else {
    if (2 * (size_ + 1) > slots_.size()) grow();
    place(id);
  }
  ++size_;
}

void DuplicateFilter::Generation::place(std::uint32_t id) noexcept {
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = home(id);
  while (slots_[at] != 0) at = (at + 1) & mask;
  slots_[at] = id;
}

void DuplicateFilter::Generation::grow() {
  std::vector<std::uint32_t> old(std::max(kFirstSlots, 2 * slots_.size()), 0);
  old.swap(slots_);
  for (const std::uint32_t id : old) {
    if (id != 0) place(id);
  }
}

void DuplicateFilter::Generation::reset(crypto::SipHash hash) {
  hash_ = hash;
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
  if (contains(message_id)) return false;
  if (current_.size() >= capacity_) {
    rotate();
    ++early_rotations_;
  }
  current_.insert(message_id);
  return true;
}

void DuplicateFilter::rotate() {
  std::swap(previous_, current_);
  current_.reset(fresh_hash());
}

}  // namespace korvalen_core::transport::ssu2
