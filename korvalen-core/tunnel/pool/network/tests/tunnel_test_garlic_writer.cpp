// Writes tunnel test messages as the pool builds them, for the independent reader
// (tunnel_test_garlic_model.py): one request per input line (the router's static secret and the
// ephemeral secret in hex, the listener's message id, the wall clock in milliseconds), one line of
// hex out with the serialized Garlic message.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>

#include "korvalen-core/crypto/x25519.hpp"
#include "korvalen-core/tunnel/noise_context.hpp"
#include "korvalen-core/tunnel/pool/task/test_message.hpp"

namespace {

bool from_hex(const std::string& text, std::array<std::uint8_t, 32>& out) {
  if (text.size() != 64) return false;
  for (std::size_t i = 0; i < 32; ++i) {
    unsigned value = 0;
    if (std::sscanf(text.c_str() + 2 * i, "%2x", &value) != 1) return false;
    out[i] = static_cast<std::uint8_t>(value);
  }
  return true;
}

}  // namespace

int main() {
  using namespace korvalen_core;
  std::string static_hex, ephemeral_hex;
  std::uint64_t message_id = 0, now_ms = 0;
  while (std::cin >> static_hex >> ephemeral_hex >> message_id >> now_ms) {
    std::array<std::uint8_t, 32> static_secret{}, ephemeral_secret{}, router_hash{};
    if (!from_hex(static_hex, static_secret) || !from_hex(ephemeral_hex, ephemeral_secret)) return 2;
    router_hash.fill(0x5a);
    const auto noise = tunnel::NoiseContext::create(crypto::StaticPrivateKey(static_secret), router_hash);
    const auto message = tunnel::pool::task::build_tunnel_test_message(
        noise, {ids::MessageId(static_cast<std::uint32_t>(message_id)), std::chrono::milliseconds(now_ms), ephemeral_secret});
    for (auto b : message) std::printf("%02x", b);
    std::printf("\n");
  }
  return 0;
}
