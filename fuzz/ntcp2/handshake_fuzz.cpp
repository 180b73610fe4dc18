// Handshake messages from the network: SessionRequest as the responder reads it (its options
// are sealed, so the fuzzer mostly exercises the refusal paths), SessionCreated as the initiator
// reads it, SessionConfirmed after a genuine first exchange, and both options readers.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "korvalen-core/transport/ntcp2/initiator.hpp"
#include "korvalen-core/transport/ntcp2/responder.hpp"

using namespace korvalen_core;
using namespace korvalen_core::transport::ntcp2;

namespace {

struct Keys {
  crypto::StaticPrivateKey alice = crypto::StaticPrivateKey::random();
  crypto::StaticPrivateKey bob = crypto::StaticPrivateKey::random();
  std::array<std::uint8_t, 32> hash{};
  std::array<std::uint8_t, 16> iv{};
  StartingValues start = StartingValues::compute();
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Keys keys;
  const std::span<const std::uint8_t> input(data, size);
  (void)RequestOptions::parse(input);
  (void)CreatedOptions::parse(input);
  if (size < 64) return 0;
  const auto first = std::span<const std::uint8_t, 64>(data, 64);
  const auto h_resp = StartingValues::responder_hash(keys.start, keys.bob.public_key());
  (void)Responder::create(crypto::NoiseState(keys.start.ck0, h_resp), keys.hash, keys.bob, keys.iv, first, 2);

  std::vector<std::uint8_t> router_info(100, 1);
  auto created = Initiator::create(crypto::NoiseState(keys.start.ck0, keys.start.h_base), router_info, keys.alice,
                                   keys.bob.public_key(), keys.hash, keys.iv, 2, HandshakeEntropy::fresh(0));
  if (!created) return 0;
  (void)created->first.register_session_created(first);

  // A real SessionRequest, then the fuzzer's bytes as SessionConfirmed.
  auto request = Initiator::create(crypto::NoiseState(keys.start.ck0, keys.start.h_base), router_info, keys.alice,
                                   keys.bob.public_key(), keys.hash, keys.iv, 2, HandshakeEntropy::fresh(0));
  auto responder = Responder::create(crypto::NoiseState(keys.start.ck0, h_resp), keys.hash, keys.bob, keys.iv,
                                     std::span<const std::uint8_t, 64>(request->second.data(), 64), 2);
  if (!responder) return 0;
  if (!responder->first.create_session({}, HandshakeEntropy::fresh(0))) return 0;
  (void)responder->first.finalize(input);
  return 0;
}
