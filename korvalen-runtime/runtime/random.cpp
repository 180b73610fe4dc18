#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <openssl/rand.h>

#include "korvalen-runtime/runtime/async_runtime.hpp"

namespace korvalen_runtime::runtime {

void AsyncRuntime::fill_random(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const std::size_t n = std::min<std::size_t>(out.size(), std::numeric_limits<int>::max());
    if (RAND_bytes(out.data(), static_cast<int>(n)) == 1) {
      out = out.subspan(n);
      continue;
    }
    // OpenSSL's generator failed: read the kernel's source directly.
    const ssize_t got = ::getrandom(out.data(), n, 0);
    if (got > 0) {
      out = out.subspan(static_cast<std::size_t>(got));
    } else if (got < 0 && errno != EINTR) {
      // Without secure randomness no key or nonce can be made; carrying on would be worse.
      std::fputs("korvalen: no secure random source\n", stderr);
      std::abort();
    }
  }
}

std::uint64_t AsyncRuntime::random_u64() {
  std::uint64_t value = 0;
  fill_random(std::span(reinterpret_cast<std::uint8_t*>(&value), sizeof value));
  return value;
}

}  // namespace korvalen_runtime::runtime
