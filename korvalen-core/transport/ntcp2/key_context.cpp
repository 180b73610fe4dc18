/*
 * Derives the data-phase keys from the handshake's last chaining key and hash: a cipher key and a
 * SipHash key with its IV for each direction. split_data_phase makes one temporary key that feeds
 * both the cipher keys and, through derive_data_keys, the SipHash material. The role then decides
 * which direction is sending.
 */
#include "korvalen-core/transport/ntcp2/key_context.hpp"

#include <algorithm>
#include <string_view>

#include "korvalen-core/crypto/hmac.hpp"

namespace korvalen_core::transport::ntcp2 {
namespace {

using Key32 = crypto::SecretBytes<32>;

std::span<const std::uint8_t> bytes_of(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void hmac(std::span<const std::uint8_t> key, std::initializer_list<std::span<const std::uint8_t>> pieces,
          Key32& out) noexcept {
  crypto::HmacSha256 mac(key);
  mac.mac(pieces, out.span());
}

std::uint64_t load_le64(const std::uint8_t* p) noexcept {
  std::uint64_t v = 0;
  // Starts at the last byte, so p[0] ends lowest: bytes 01 02 followed by zeros load as 0x0201.
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

SipHalf half_of(const Key32& material) noexcept {
  SipHalf half;
  // Of the 32 bytes, 16 become the keys and 8 the IV; the last 8 are not used.
  std::copy_n(material.data(), 16, half.keys.data());
  std::copy_n(material.data() + 16, 8, half.iv.begin());
  return half;
}

}  // namespace

SipContext::SipContext(const SipHalf& send, const SipHalf& receive) noexcept
    : send_hash_(send.keys.span()),
      receive_hash_(receive.keys.span()),
      send_iv_(load_le64(send.iv.data())),
      receive_iv_(load_le64(receive.iv.data())) {}

SipKeys KeyContext::derive_data_keys(std::span<const std::uint8_t, 32> temp_key,
                                     std::span<const std::uint8_t, 32> h) noexcept {
  static constexpr std::uint8_t one[] = {0x01};
  static constexpr std::uint8_t two[] = {0x02};
  Key32 ask_master, t1, sip_master, t2, ab, ba;
  hmac(temp_key, {bytes_of("ask"), one}, ask_master);
  // Only here does the handshake hash enter, which ties the length masking to this exact exchange.
  hmac(ask_master.span(), {h, bytes_of("siphash")}, t1);
  hmac(t1.span(), {one}, sip_master);
  hmac(sip_master.span(), {}, t2);
  hmac(t2.span(), {one}, ab);
  // The second output takes the first as input, with counter byte 2, as in HKDF; ab must therefore
  // be computed before ba.
  hmac(t2.span(), {ab.span(), two}, ba);
  return SipKeys{half_of(ab), half_of(ba)};
}

KeyContext split_data_phase(std::span<const std::uint8_t, 32> ck, std::span<const std::uint8_t, 32> h,
                            Role role) noexcept {
  static constexpr std::uint8_t one[] = {0x01};
  static constexpr std::uint8_t two[] = {0x02};
  Key32 temp_key, k_ab, k_ba;
  hmac(ck, {}, temp_key);
  hmac(temp_key.span(), {one}, k_ab);
  hmac(temp_key.span(), {k_ab.span(), two}, k_ba);
  const SipKeys sip = KeyContext::derive_data_keys(temp_key.span(), h);
  if (role == Role::Initiator) return KeyContext{k_ab, k_ba, SipContext(sip.ab, sip.ba)};
  // The responder swaps both pairs, so what one side sends with is what the other receives with.
  return KeyContext{k_ba, k_ab, SipContext(sip.ba, sip.ab)};
}

}  // namespace korvalen_core::transport::ntcp2
