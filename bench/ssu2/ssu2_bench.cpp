/*
 * Times SSU2 packet, handshake and token code against the bare cryptographic operations behind it.
 * Most benchmarks hand two callables to `run_against_raw`, the first running the SSU2 code and the
 * second the raw operations; the acknowledgement benchmark is timed alone. The data packet
 * benchmarks share fixed keys and one fragment, so `packet` and the raw seals work on like input.
 * The handshake drives both state machines by passing packets from one to the other, with key
 * material from a counter-driven generator.
 */
#include <cstring>
#include <vector>

#include "bench/crypto/against_raw.hpp"
#include "korvalen-core/crypto/chachapoly.hpp"
#include "korvalen-core/crypto/hmac.hpp"
#include "korvalen-core/transport/ssu2/message/block.hpp"
#include "korvalen-core/transport/ssu2/message/data_packet.hpp"
#include "korvalen-core/transport/ssu2/session/active/ack.hpp"
#include "korvalen-core/transport/ssu2/session/pending/inbound_handshake.hpp"
#include "korvalen-core/transport/ssu2/session/pending/outbound_handshake.hpp"
#include "korvalen-core/transport/ssu2/session/pending/retry_token.hpp"
#include "korvalen-core/transport/ssu2/tests/fixtures.hpp"
#include "korvalen-core/transport/ssu2/tests/forwarded.hpp"

namespace {

using korvalen_core::crypto::SecretBytes;
using korvalen_core::crypto::chachapoly::ChaChaPoly;
using namespace korvalen_core::transport::ssu2;

// Consecutive byte values from `seed` on, modulo 256: `key_of(1)` holds 1 to 32. Different seeds
// give different keys, and the same seed gives the same key in every run.
std::array<std::uint8_t, 32> key_of(std::uint8_t seed) {
  std::array<std::uint8_t, 32> k;
  for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(seed + i);
  return k;
}

const auto kIntro = key_of(1);
// One pair serves both building and opening, so what `packet` makes can be opened with it.
const DataKeys kKeys{SecretBytes<32>(key_of(2)), SecretBytes<32>(key_of(3))};
const std::vector<std::uint8_t> kFragment(1200, 0x5a);

// Builds a Data packet in which only the packet number varies.
std::vector<std::uint8_t> packet(std::uint32_t pkt_num) {
  DataMessageBuilder b;
  b.with_dst_id(7).with_pkt_num(pkt_num).with_intro_key(kIntro).with_keys(kKeys);
  b.with_first_fragment(korvalen_core::i2np::MessageType::Data, 9, 10, kFragment);
  return b.build();
}

// Two masks, the open and the blocks of a Data packet with a 1,200-byte fragment, against a
// bare open of the same payload; both copy their input first, as opening works in place.
void BM_DataPacketRead(benchmark::State& state) {
  const auto datagram = packet(5);
  // Room for what follows the short header, ciphertext and tag, so that the raw open handles as
  // many bytes as the real one.
  std::vector<std::uint8_t> sealed(datagram.size() - kShortHeaderLen);
  {
    std::vector<std::uint8_t> plain(sealed.size() - 16, 0x11);
    // Key, nonce 5 and associated data must match those of the raw open below, or authentication
    // would fail there. The header bytes serve as they stand in the datagram.
    auto tag = ChaChaPoly::with_nonce(kKeys.cipher_key.span(), 5).encrypt_with_ad_detached(
        std::span(datagram).first(kShortHeaderLen), plain);
    std::copy(plain.begin(), plain.end(), sealed.begin());
    // The 16-byte tag goes behind the ciphertext, where the in-place open expects it.
    std::copy(tag->begin(), tag->end(), sealed.end() - 16);
  }
  // Allocated once, outside the timed callables, so that neither side pays for its input buffer.
  std::vector<std::uint8_t> ours_buf(datagram.size()), raw_buf(sealed.size());
  korvalen_bench::run_against_raw(
      state,
      [&] {
        std::memcpy(ours_buf.data(), datagram.data(), datagram.size());
        auto opened = open_data_packet(ours_buf, kIntro, kKeys);
        auto blocks = Block::parse_multiple(opened->payload);
        benchmark::DoNotOptimize(blocks);
      },
      [&] {
        std::memcpy(raw_buf.data(), sealed.data(), sealed.size());
        auto opened = ChaChaPoly::with_nonce(kKeys.cipher_key.span(), 5)
                          .decrypt_with_ad_in_place(std::span(datagram).first(kShortHeaderLen), raw_buf);
        benchmark::DoNotOptimize(opened);
      });
}
BENCHMARK(BM_DataPacketRead);

// DataMessageBuilder::build of a 1,200-byte fragment against a bare seal of that size.
void BM_DataMessageBuild(benchmark::State& state) {
  // Sealed in place over and over, each output being the next input; the cipher's cost does not
  // depend on the content.
  std::vector<std::uint8_t> raw_buf(1200 + 12, 0x5a);
  const std::array<std::uint8_t, 16> ad{};
  // Each side counts its own packet numbers, so successive seals use a new nonce.
  std::uint32_t ours_pkt = 0;
  std::uint64_t raw_pkt = 0;
  korvalen_bench::run_against_raw(
      state,
      [&] {
        auto built = packet(ours_pkt++);
        benchmark::DoNotOptimize(built);
      },
      [&] {
        auto tag = ChaChaPoly::with_nonce(kKeys.cipher_key.span(), raw_pkt++).encrypt_with_ad_detached(ad, raw_buf);
        benchmark::DoNotOptimize(tag);
      });
}
BENCHMARK(BM_DataMessageBuild);

// The whole 512-number record alternating received and missing: the longest walk and 256 pairs.
void BM_AckInfoAlternating(benchmark::State& state) {
  AckManager acks;
  // Registers the 512 even numbers up to 1022. The newest 512 numbers, 511 to 1022, then hold 256
  // received and 256 missing ones.
  for (std::uint32_t p = 0; p <= 1022; p += 2) acks.register_pkt(p);
  for (auto _ : state) {
    auto info = acks.ack_info();
    benchmark::DoNotOptimize(info);
  }
}
BENCHMARK(BM_AckInfoAlternating);

}  // namespace

// Global because `fill_counter` is passed to the inbound handshake as a plain function pointer,
// which can carry no state. Both sides of the handshake and the raw baseline draw from it in turn.
std::uint64_t counter_state = 1;
void fill_counter(std::span<std::uint8_t> out) {
  for (auto& b : out) {
    // A linear congruential step modulo 2^64, where unsigned overflow is intended. The top byte is
    // taken because the low bits of such a generator repeat after short periods. From state 1 the
    // first byte is 108.
    counter_state = counter_state * 6364136223846793005ull + 1442695040888963407ull;
    b = static_cast<std::uint8_t>(counter_state >> 56);
  }
}

// One whole handshake, both sides in memory (TokenRequest to the first Data packet, the
// SessionConfirmed's router info parsed and verified), against the eight X25519 operations it
// needs over both sides: two key generations and six Diffie-Hellman steps. The goal is a ratio
// of at least 0.6.
void BM_Handshake(benchmark::State& state) {
  // Identities and static keys are made once, outside the timed part; only the ephemeral keys are
  // new for each handshake.
  const auto alice = testing::make_router(1);
  const auto bob = testing::make_router(2);
  const auto address = *korvalen_base::net::SocketAddr::parse("10.0.0.1:4001");
  constexpr std::uint64_t kAliceId = 0xa11ce, kBobId = 0xb0b;
  // Both sides are given the same fixed time throughout, so the result does not depend on the real
  // clock.
  auto one = [&] {
    std::array<std::uint8_t, 32> x;
    fill_counter(x);
    OutboundHandshake a(OutboundHandshakeParams{bob.info.identity.id(), kBobId, kAliceId,
                                                initial_noise_state(bob.static_key.public_key()), alice.static_key,
                                                bob.static_key.public_key(), bob.intro_key, alice.intro_key,
                                                alice.bytes, 2},
                        PacketEntropy{1, 1'700'000'000, std::vector<std::uint8_t>(8, 0)},
                        SessionRequestEntropy{korvalen_core::crypto::EphemeralPrivateKey(x), 2,
                                              std::vector<std::uint8_t>(8, 0)});
    auto request = a.take_token_request();
    // Reads the header as a receiver has to: the destination id first, then the kind, whose packet
    // number the inbound handshake needs.
    auto reader = HeaderReader::create(request, bob.intro_key);
    (void)reader->dst_id();
    auto kind = reader->parse(bob.intro_key);
    auto created = InboundHandshake::create(
        InboundHandshakeParams{address, kBobId, kAliceId, bob.intro_key, bob.static_key,
                               initial_noise_state(bob.static_key.public_key()), 2, &fill_counter},
        request, kind->get<HeaderKind::TokenRequest>()->pkt_num, 1'700'000'000);
    auto& b = created->handshake;
    // Delivers a packet to Alice and returns her answer, or an empty vector if the step asks for
    // nothing to be sent.
    auto to_alice = [&](std::vector<std::uint8_t> d) {
      d = testing::forwarded(std::move(d), alice.intro_key, bob.intro_key, kAliceId);
      auto step = a.on_packet(d, 1'700'000'000);
      auto* send = std::get_if<OutboundHandshake::Send>(&*step);
      return send != nullptr ? send->packet : std::vector<std::uint8_t>();
    };
    // The same towards Bob. His last step is `Complete` rather than `Send` and carries the first
    // Data packet, which is returned like any other answer.
    auto to_bob = [&](std::vector<std::uint8_t> d) {
      (void)HeaderReader::create(d, bob.intro_key)->dst_id();
      auto step = b.on_packet(d, 1'700'000'000);
      if (auto* send = std::get_if<InboundHandshake::Send>(&*step)) return send->packet;
      return std::get<InboundHandshake::Complete>(*step).first_data_packet;
    };
    // Reads from the inside out: Alice answers the Retry with a SessionRequest, Bob that with a
    // SessionCreated, and Alice that with the SessionConfirmed, which goes to Bob on the next
    // line.
    auto confirmed = to_alice(to_bob(to_alice(created->retry)));
    auto first = to_bob(std::move(confirmed));
    // Delivered by hand, since `to_alice` returns only packets to send and would hide whether
    // Alice has completed.
    first = testing::forwarded(std::move(first), alice.intro_key, bob.intro_key, kAliceId);
    auto done = a.on_packet(first, 1'700'000'000);
    if (!done || !std::holds_alternative<OutboundHandshake::Complete>(*done)) state.SkipWithError("handshake failed");
  };
  std::array<std::uint8_t, 32> secret;
  fill_counter(secret);
  // The peer's public key is computed before timing starts, as it is not one of the eight
  // operations.
  const auto peer = korvalen_core::crypto::StaticPrivateKey(secret).public_key();
  auto raw = [&] {
    // One key generation per side, each from a new secret.
    for (int i = 0; i < 2; ++i) {
      fill_counter(secret);
      benchmark::DoNotOptimize(korvalen_core::crypto::EphemeralPrivateKey(secret).public_key());
    }
    const korvalen_core::crypto::EphemeralPrivateKey key(secret);
    // Three Diffie-Hellman steps per side. Reusing one key is fine, as the time of X25519 does not
    // depend on the key's value.
    for (int i = 0; i < 6; ++i) benchmark::DoNotOptimize(key.diffie_hellman(peer));
  };
  korvalen_bench::run_against_raw(state, one, raw, 4);
  state.counters["goal"] = 0.6;
}
BENCHMARK(BM_Handshake);

// A Retry token issued and then checked (the TokenRequest and the SessionRequest of one
// handshake) against one HMAC-SHA256 of the same inputs (address, port, window) under a fresh
// key, as a keyed MAC would be computed without a kept keyed state.
void BM_RetryToken(benchmark::State& state) {
  const auto secret = key_of(9);
  RetryTokens tokens(secret);
  // Advanced by both callables before each use, wrapping from 65,535 to 0, so consecutive calls
  // never see the same port.
  std::uint16_t port = 1;
  const auto ip = korvalen_base::net::IpAddr::v4(198, 51, 100, 7);
  bool all_valid = true;
  std::array<std::uint8_t, 22> input{};
  korvalen_bench::run_against_raw(
      state,
      [&] {
        const korvalen_base::net::SocketAddr from(ip, ++port);
        const auto token = tokens.issue(from, 1'700'000'000);
        // Checked three seconds after issue, so the token must outlast a short delay. One failure
        // clears the flag for good, and it is reported only after the timing.
        all_valid &= tokens.check(from, token, 1'700'000'003);
      },
      [&] {
        // Only the port's low byte enters the input, enough to make consecutive inputs differ.
        input[17] = static_cast<std::uint8_t>(++port);
        benchmark::DoNotOptimize(korvalen_core::crypto::hmac_sha256(secret, input));
      });
  if (!all_valid) state.SkipWithError("a token did not check");
  // Must follow the run, which sets `speed_vs_raw`. The inverse is a cost where lower is better: a
  // speed of 0.8 gives 1.25, above the 1.2 allowed.
  state.counters["ratio"] = 1.0 / state.counters["speed_vs_raw"];
  state.counters["goal_max"] = 1.2;
  state.SetLabel("token issue+check vs one HMAC-SHA256 of its inputs");
}
BENCHMARK(BM_RetryToken);

BENCHMARK_MAIN();
