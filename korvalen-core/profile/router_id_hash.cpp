#include "korvalen-core/profile/router_id_hash.hpp"

#include <openssl/rand.h>

namespace korvalen_core::profile {

std::uint64_t router_id_hash_key() noexcept {
  static const std::uint64_t key = [] {
    std::uint64_t k = 0x243f6a8885a308d3ULL;
    (void)RAND_bytes(reinterpret_cast<unsigned char*>(&k), sizeof(k));
    return k;
  }();
  return key;
}

}  // namespace korvalen_core::profile
