/*
 * Turns the shared handshake values into bytes and back: the starting Noise hashes, the key,
 * padding and time for one message, and the two 16-byte options blocks. Each serialize and its
 * parse use the same big-endian helpers at the same offsets, so a field moved in one must move in
 * the other. No state is kept between calls.
 */
#include "korvalen-core/transport/ntcp2/handshake_common.hpp"

#include <algorithm>

#include "korvalen-core/crypto/hash.hpp"
#include "korvalen-core/primitives/secure_random.hpp"

namespace korvalen_core::transport::ntcp2 {
namespace {

void put16(std::uint8_t* p, std::uint16_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
std::uint16_t get16(const std::uint8_t* p) noexcept { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t get32(const std::uint8_t* p) noexcept {
  // The casts come before the shifts, as a bare byte would be promoted to int and a set top bit
  // shifted into its sign.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

StartingValues StartingValues::compute() {
  const auto name = std::span(reinterpret_cast<const std::uint8_t*>(kProtocolName.data()), kProtocolName.size());
  StartingValues v;
  // The name is 48 bytes, longer than a SHA-256 output, so Noise starts from its hash instead of
  // the padded name. The second hash is the mix of an empty prologue.
  v.ck0 = crypto::sha256(name);
  v.h_base = crypto::sha256(std::span<const std::uint8_t>(v.ck0));
  return v;
}

std::array<std::uint8_t, 32> StartingValues::responder_hash(const StartingValues& base,
                                                            const crypto::StaticPublicKey& own) {
  return crypto::sha256({std::span<const std::uint8_t>(base.h_base), own.bytes()});
}

HandshakeEntropy HandshakeEntropy::fresh(std::uint32_t timestamp, crypto::RandomFill fill) {
  if (fill == nullptr) fill = primitives::fill_secure_random;
  // Key and padding in one draw: each call to the generator costs about as much as the bytes.
  crypto::SecretBytes<32 + kSentPaddingLen> drawn;
  fill(drawn.span());
  HandshakeEntropy e{crypto::EphemeralPrivateKey(drawn.span().first<32>()), {}, timestamp};
  std::copy_n(drawn.data() + 32, kSentPaddingLen, e.padding.begin());
  return e;
}

std::array<std::uint8_t, 16> RequestOptions::serialize() const noexcept {
  // Bytes 6, 7 and 12 to 15 are not written below and go out as these zeros.
  std::array<std::uint8_t, 16> out{};
  out[0] = network_id;
  out[1] = version;
  put16(&out[2], padding_len);
  put16(&out[4], m3p2len);
  put32(&out[8], timestamp);
  return out;
}

std::optional<RequestOptions> RequestOptions::parse(std::span<const std::uint8_t> p) noexcept {
  // Only a short input fails; the field values are returned unchecked, for the caller to judge.
  if (p.size() < 16) return std::nullopt;
  return RequestOptions{p[0], p[1], get16(&p[2]), get16(&p[4]), get32(&p[8])};
}

std::array<std::uint8_t, 16> CreatedOptions::serialize() const noexcept {
  std::array<std::uint8_t, 16> out{};
  put16(&out[2], padding_len);
  put32(&out[8], timestamp);
  return out;
}

std::optional<CreatedOptions> CreatedOptions::parse(std::span<const std::uint8_t> p) noexcept {
  if (p.size() < 16) return std::nullopt;
  return CreatedOptions{get16(&p[2]), get32(&p[8])};
}

bool timestamp_within(std::uint32_t ours, std::uint32_t theirs, std::uint32_t tolerance_secs) noexcept {
  // Unsigned subtraction wraps, so one of the two is the short way round: ours 0xfffffffe and
  // theirs 3 give forward 5.
  const std::uint32_t forward = theirs - ours;
  const std::uint32_t backward = ours - theirs;
  return forward <= tolerance_secs || backward <= tolerance_secs;
}

}  // namespace korvalen_core::transport::ntcp2
