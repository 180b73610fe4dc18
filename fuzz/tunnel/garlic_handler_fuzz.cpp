// The router garlic handler: arbitrary payloads as they arrive, and arbitrary plaintexts sealed
// to the router's key so that the block and clove paths are reached.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "korvalen-core/tunnel/garlic_handler.hpp"
#include "korvalen-core/tunnel/testing/garlic_writer.hpp"

using namespace korvalen_core;

namespace {

// The count lives as long as the process, so the value an input draws depends on how many earlier
// inputs drew.
std::uint64_t counter() {
  static std::uint64_t n = 0;
  return ++n;
}

std::array<std::uint8_t, 32> filled(std::uint8_t b) {
  std::array<std::uint8_t, 32> a;
  a.fill(b);
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built once and shared by all inputs; fixed key bytes keep the sealed message the same for the
  // same input.
  static const auto router = tunnel::NoiseContext::create(crypto::StaticPrivateKey(filled(3)), filled(4));
  static const auto sender = tunnel::NoiseContext::create(crypto::StaticPrivateKey(filled(5)), filled(6));
  static const std::array<std::uint8_t, 16> replay_key{};
  static const std::array<std::uint8_t, 32> ephemeral = filled(7);
  // A new handler for each input, so nothing it holds passes to the next one; the raw and the
  // sealed message below do share it.
  tunnel::GarlicHandler handler(router, replay_key);
  const auto now = std::chrono::seconds(1'900'000'000);
  const std::vector<std::uint8_t> input(data, data + size);

  (void)handler.handle_message(tunnel::testing::garlic_message(input), now, counter);
  auto sealed = tunnel::testing::seal_garlic(sender, router.public_key(), ephemeral, input);
  auto cloves = handler.handle_message(tunnel::testing::garlic_message(sealed), now, counter);
  // A refused message is a normal outcome; only an accepted one has cloves to walk.
  if (cloves.ok()) {
    for (const auto& clove : cloves.value().cloves) (void)clove.value.index();
  }
  return 0;
}
