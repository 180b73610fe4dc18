/*
 * Fills a span with OpenSSL random bytes and treats a failure as a broken invariant.
 */
#include "korvalen-core/primitives/secure_random.hpp"

#include <climits>

#include <openssl/rand.h>

#include "korvalen-core/error/invariant.hpp"

namespace korvalen_core::primitives {

void fill_secure_random(std::span<std::uint8_t> out) noexcept {
  while (!out.empty()) {
    // RAND_bytes takes an int length, so a larger span is filled in several rounds.
    const std::size_t n = out.size() < INT_MAX ? out.size() : INT_MAX;
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) error::invariant_failed("secure random source");
    out = out.subspan(n);
  }
}

}  // namespace korvalen_core::primitives
