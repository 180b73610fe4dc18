// Runs our initiator against our responder with fixed keys, ephemerals, paddings and
// timestamps, then seals data-phase frames both ways, and prints every input and output as
// "name hex" lines for the independent model (ntcp2_model.py) to recompute.

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "korvalen-core/crypto/chachapoly.hpp"
#include "korvalen-core/transport/ntcp2/frame_codec.hpp"
#include "korvalen-core/transport/ntcp2/initiator.hpp"
#include "korvalen-core/transport/ntcp2/responder.hpp"
#include "korvalen-core/transport/ntcp2/tests/fixtures.hpp"

using namespace korvalen_core;
using namespace korvalen_core::transport::ntcp2;

namespace {

// Empty input prints "-" so that each line still has two fields to split on.
void put(std::string_view name, std::span<const std::uint8_t> bytes) {
  std::string hex;
  for (auto b : bytes) hex += fmt::format("{:02x}", b);
  fmt::print("{} {}\n", name, hex.empty() ? "-" : hex);
}
// Prints the value in decimal, unlike put: a net_id of 2 gives "net_id 2".
void put_u64(std::string_view name, std::uint64_t v) { fmt::print("{} {}\n", name, v); }

// Byte i is seed + 5 * i modulo 256. Seed 0x40 gives 40 45 4a and ends in db; seed 0x77 wraps past
// 255 and ends in 12.
std::array<std::uint8_t, 32> pattern(std::uint8_t seed) {
  std::array<std::uint8_t, 32> a;
  for (std::size_t i = 0; i < 32; ++i) a[i] = static_cast<std::uint8_t>(seed + i * 5);
  return a;
}

// Makes the ephemeral key from pattern and the padding from seed ^ (3 * i), cut to a byte, so seed
// 0x40 pads with 40 43 46 49. The same arguments give the same entropy on each run.
HandshakeEntropy entropy(std::uint8_t seed, std::uint32_t timestamp) {
  HandshakeEntropy e{crypto::EphemeralPrivateKey(pattern(seed)), {}, timestamp};
  for (std::size_t i = 0; i < e.padding.size(); ++i) e.padding[i] = static_cast<std::uint8_t>(seed ^ (i * 3));
  return e;
}

// Names are from the side's own point of view, so alice_send_key and bob_receive_key belong to the
// same direction. Nothing here compares them; both are printed for the reader of the output to
// check.
void put_keys(std::string_view side, const KeyContext& keys) {
  put(fmt::format("{}_send_key", side), keys.send_key.span());
  put(fmt::format("{}_receive_key", side), keys.receive_key.span());
  put_u64(fmt::format("{}_sip_send_iv", side), keys.sip.send_iv());
  put_u64(fmt::format("{}_sip_receive_iv", side), keys.sip.receive_iv());
}

// Writes to stderr to keep the message out of the vectors on stdout, and returns 1 so that main
// can pass it on as the exit code.
int fail(const char* step, const Error& e) {
  std::fprintf(stderr, "%s failed: %s\n", step, e.debug().c_str());
  return 1;
}

}  // namespace

int main() {
  const std::uint8_t net_id = 2;
  auto alice = testing::make_router({.seed = 1, .net_id = net_id, .address = std::nullopt});
  auto bob = testing::make_router(
      {.seed = 2, .net_id = net_id, .address = korvalen_base::net::SocketAddr::parse("8.8.4.4:25115")});
  const auto start = StartingValues::compute();
  const auto bob_hash = bob.hash();
  const std::uint32_t ts1 = 1'700'000'123, ts2 = 1'700'000'124;

  put("alice_static", alice.ntcp2_key.bytes());
  put("bob_static", bob.ntcp2_key.bytes());
  put("bob_router_hash", bob_hash);
  put("bob_iv", bob.iv);
  put("alice_router_info", alice.bytes);
  put_u64("net_id", net_id);
  put_u64("ts1", ts1);
  put_u64("ts2", ts2);

  auto e1 = entropy(0x40, ts1);
  // The key and padding are printed before e1 is moved into Initiator::create; the same order is
  // kept for e2 below.
  put("e_priv", e1.ephemeral.bytes());
  put("pad1", e1.padding);
  auto created = Initiator::create(crypto::NoiseState(start.ck0, start.h_base), alice.bytes, alice.ntcp2_key,
                                   bob.ntcp2_key.public_key(), bob_hash, bob.iv, net_id, std::move(e1));
  if (!created) return fail("Initiator::create", created.error());
  auto& [initiator, msg1] = *created;
  put("msg1", msg1);

  // The initiator was given h_base and bob's public key separately, while the responder starts
  // from a hash computed here out of the two.
  const auto h_resp = StartingValues::responder_hash(start, bob.ntcp2_key.public_key());
  // Message 1 is read in two steps: the first 64 bytes go in here, and the padding length that
  // comes back tells create_session how many bytes after them to take.
  auto responded = Responder::create(crypto::NoiseState(start.ck0, h_resp), bob_hash, bob.ntcp2_key, bob.iv,
                                     std::span<const std::uint8_t, 64>(msg1.data(), 64), net_id);
  if (!responded) return fail("Responder::create", responded.error());
  auto& [responder, pad1_len] = *responded;
  auto e2 = entropy(0x77, ts2);
  put("y_priv", e2.ephemeral.bytes());
  put("pad2", e2.padding);
  auto msg2 = responder.create_session(std::span(msg1).subspan(64, pad1_len), std::move(e2));
  if (!msg2) return fail("Responder::create_session", msg2.error());
  put("msg2", msg2->message);

  // Message 2 is split the same way: 64 fixed bytes first, then exactly pad2_len bytes of padding
  // for finalize.
  auto pad2_len = initiator.register_session_created(std::span<const std::uint8_t, 64>(msg2->message.data(), 64));
  if (!pad2_len) return fail("Initiator::register_session_created", pad2_len.error());
  auto fin = initiator.finalize(std::span(msg2->message).subspan(64, *pad2_len));
  if (!fin) return fail("Initiator::finalize", fin.error());
  put("msg3", fin->message);
  // The responder said in advance how long message 3 would be; a different size stops the run
  // before the message is handed to it.
  if (fin->message.size() != msg2->confirmed_len) return fail("length", Error(Error::InvalidData{}));

  auto bob_fin = responder.finalize(fin->message);
  if (!bob_fin) return fail("Responder::finalize", bob_fin.error());
  // Printed before any frame is sealed, so the SipHash IVs shown are the starting ones that the
  // first frame of each direction uses.
  put_keys("alice", fin->keys);
  put_keys("bob", bob_fin->keys);

  // Data phase: three frames each way, of different sizes.
  crypto::chachapoly::ChaChaPoly alice_send(fin->keys.send_key.span());
  crypto::chachapoly::ChaChaPoly bob_send(bob_fin->keys.send_key.span());
  for (int i = 0; i < 3; ++i) {
    for (int side = 0; side < 2; ++side) {
      std::vector<std::uint8_t> message;
      // Payloads are 1, 701 and 1401 bytes from alice and 14, 714 and 1414 from bob, so no two
      // frames have the same size.
      const std::size_t payload = 1 + static_cast<std::size_t>(i) * 700 + static_cast<std::size_t>(side) * 13;
      // The 9 covers the type byte and the eight header bytes pushed below. The two length bytes
      // are big-endian and do not count themselves: a 701-byte payload gives 710, written as 02
      // c6, in a message of 712 bytes.
      const std::size_t size = payload + 9;
      message.push_back(static_cast<std::uint8_t>(size >> 8));
      message.push_back(static_cast<std::uint8_t>(size));
      message.push_back(20);  // Data
      for (int b = 0; b < 8; ++b) message.push_back(static_cast<std::uint8_t>(i * 17 + b));
      // Adding side makes the payload bytes of the two directions differ at each position.
      for (std::size_t b = 0; b < payload; ++b) message.push_back(static_cast<std::uint8_t>(b * 7 + side));
      // Both are references, not copies, so state that sealing advances carries over to the next
      // frame of the same direction. Copies would start each frame from the initial state again.
      auto& cipher = side == 0 ? alice_send : bob_send;
      auto& sip = side == 0 ? fin->keys.sip : bob_fin->keys.sip;
      auto frame = seal_i2np_frame(cipher, sip, message);
      if (!frame) return fail("seal", frame.error());
      const char* who = side == 0 ? "ab" : "ba";
      put(fmt::format("frame_{}_{}_message", who, i), message);
      put(fmt::format("frame_{}_{}", who, i), *frame);
    }
  }
  return 0;
}
