#include "korvalen-core/transport/ssu2/session/active/duplicate.hpp"

#include <utility>

#include "korvalen-core/crypto/secret.hpp"

namespace korvalen_core::transport::ssu2 {

DuplicateFilter::DuplicateFilter(crypto::RandomFill fill, std::size_t generation_capacity)
    : fill_(fill),
      capacity_(generation_capacity == 0 ? 1 : generation_capacity),
      current_(fresh_generation()),
      previous_(fresh_generation()) {}

DuplicateFilter::Generation DuplicateFilter::fresh_generation() const {
  std::array<std::uint8_t, 16> key{};
  fill_(key);
  Generation generation(0, IdHash{crypto::SipHash(key)});
  crypto::wipe(key);
  return generation;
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
  previous_ = std::exchange(current_, fresh_generation());
}

}  // namespace korvalen_core::transport::ssu2
