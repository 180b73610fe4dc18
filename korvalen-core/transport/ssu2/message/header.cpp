/*
 * Removes SSU2 header protection from received datagrams and puts it on those being sent. A
 * received datagram goes through HeaderReader: create checks its length, dst_id unmasks bytes 0-7,
 * parse unmasks bytes 8-15, and classify decodes the type and decrypts the rest of a long header.
 * Each step XORs the datagram in place, so the order matters and a step must not be repeated with
 * the same key. The mask nonces are the datagram's last 24 bytes; batch functions compute masks
 * for several datagrams at once to feed the overloads that take a mask.
 */
#include "korvalen-core/transport/ssu2/message/header.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "korvalen-core/error/overloaded.hpp"
#include "korvalen-base/log/log.hpp"

namespace korvalen_core::transport::ssu2 {

namespace {

using crypto::chacha20::Nonce;

// Only the first eight bytes of the keystream block are used. XOR is its own inverse, so the same
// call masks and unmasks.
void xor_mask(std::uint8_t* bytes, HeaderKey key, const Nonce& nonce) noexcept {
  std::array<std::uint8_t, crypto::chacha20::kBlockLen> block;
  crypto::chacha20::block(key, kHeaderMaskBlockCounter, nonce, block);
  for (std::size_t i = 0; i < 8; ++i) bytes[i] ^= block[i];
  crypto::wipe(block);
}

// In a 100-byte datagram the first nonce is bytes 76-87 and the second bytes 88-99. They are
// copies, so later in-place decryption cannot alter them. Needs at least 24 bytes.
void copy_nonces(std::span<const std::uint8_t> datagram, Nonce& first, Nonce& second) noexcept {
  const std::size_t len = datagram.size();
  std::copy_n(datagram.data() + len - 24, 12, first.begin());
  std::copy_n(datagram.data() + len - 12, 12, second.begin());
}

Error ssu2(error::Ssu2Error e) { return Error(std::move(e)); }

}  // namespace

void put_u16_be(std::uint8_t* out, std::uint16_t v) noexcept {
  out[0] = static_cast<std::uint8_t>(v >> 8);
  out[1] = static_cast<std::uint8_t>(v);
}
void put_u32_be(std::uint8_t* out, std::uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
void put_u64_be(std::uint8_t* out, std::uint64_t v) noexcept {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}
void put_u64_le(std::uint8_t* out, std::uint64_t v) noexcept {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint16_t get_u16_be(const std::uint8_t* in) noexcept {
  return static_cast<std::uint16_t>((in[0] << 8) | in[1]);
}
std::uint32_t get_u32_be(const std::uint8_t* in) noexcept {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | in[i];
  return v;
}
std::uint64_t get_u64_be(const std::uint8_t* in) noexcept {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | in[i];
  return v;
}
std::uint64_t get_u64_le(const std::uint8_t* in) noexcept {
  std::uint64_t v = 0;
  // Walks down from the last byte, so in[0] ends up lowest.
  for (int i = 7; i >= 0; --i) v = (v << 8) | in[i];
  return v;
}

std::string_view debug(Ssu2MessageType type) noexcept {
  switch (type) {
    case Ssu2MessageType::SessionRequest: return "SessionRequest";
    case Ssu2MessageType::SessionCreated: return "SessionCreated";
    case Ssu2MessageType::SessionConfirmed: return "SessionConfirmed";
    case Ssu2MessageType::Data: return "Data";
    case Ssu2MessageType::PeerTest: return "PeerTest";
    case Ssu2MessageType::Retry: return "Retry";
    case Ssu2MessageType::TokenRequest: return "TokenRequest";
    case Ssu2MessageType::HolePunch: return "HolePunch";
  }
  return "Unknown";
}

// The ephemeral key is left out of the text. Every alternative needs a lambda that accepts it, or
// std::visit does not compile.
std::string HeaderKind::debug() const {
  return std::visit(
      error::Overloaded{
          [](const Retry& v) {
            return fmt::format("HeaderKind::Retry {{ net_id: {}, pkt_num: {}, token: {} }}", v.net_id, v.pkt_num,
                               v.token);
          },
          [](const TokenRequest& v) {
            return fmt::format("HeaderKind::TokenRequest {{ net_id: {}, pkt_num: {}, src_id: {} }}", v.net_id,
                               v.pkt_num, v.src_id);
          },
          [](const SessionCreated& v) {
            return fmt::format("HeaderKind::SessionCreated {{ net_id: {}, pkt_num: {} }}", v.net_id, v.pkt_num);
          },
          [](const SessionRequest& v) {
            return fmt::format("HeaderKind::SessionRequest {{ net_id: {}, pkt_num: {}, token: {} }}", v.net_id,
                               v.pkt_num, v.token);
          },
          [](const SessionConfirmed& v) {
            return fmt::format("HeaderKind::SessionConfirmed {{ pkt_num: {} }}", v.pkt_num);
          },
          [](const Data& v) { return fmt::format("HeaderKind::Data {{ pkt_num: {} }}", v.pkt_num); },
      },
      value);
}

// The key is copied, but the datagram is only viewed and must outlive the reader. Its length is
// not checked here, so go through create.
HeaderReader::HeaderReader(std::span<std::uint8_t> datagram, HeaderKey first_key) noexcept
    : datagram_(datagram) {
  std::copy(first_key.begin(), first_key.end(), first_key_.begin());
  copy_nonces(datagram, first_nonce_, second_nonce_);
}

ErrorOr<HeaderReader> HeaderReader::create(std::span<std::uint8_t> datagram, HeaderKey first_key) noexcept {
  if (datagram.size() < kMinDatagramLen) return err(ssu2(error::Ssu2Error::NotEnoughBytes{}));
  return HeaderReader(datagram, first_key);
}

std::uint64_t HeaderReader::dst_id() noexcept {
  xor_mask(datagram_.data(), first_key_, first_nonce_);
  return get_u64_le(datagram_.data());
}

// The mask must come from the reader's own first key, since reset_key undoes it with that key.
std::uint64_t HeaderReader::dst_id(const HeaderMask& first_mask) noexcept {
  for (std::size_t i = 0; i < 8; ++i) datagram_[i] ^= first_mask[i];
  return get_u64_le(datagram_.data());
}

// Puts bytes 0-15 back as received, so another key can be tried. That holds if dst_id and parse
// both ran with the old first key, because only then does the second XOR cancel parse's mask. The
// nonces are kept, as they depend on the datagram alone; bytes from 16 on are not restored.
void HeaderReader::reset_key(HeaderKey first_key) noexcept {
  xor_mask(datagram_.data(), first_key_, first_nonce_);
  xor_mask(datagram_.data() + 8, first_key_, second_nonce_);
  std::copy(first_key.begin(), first_key.end(), first_key_.begin());
}

ErrorOr<HeaderKind> HeaderReader::parse(HeaderKey second_key, korvalen_base::log::RateLimit* unsupported_log,
                                        korvalen_base::log::RateLimit::Duration now) noexcept {
  return parse(second_key, UnsupportedTypeLog{unsupported_log, nullptr, now});
}

ErrorOr<HeaderKind> HeaderReader::parse(HeaderKey second_key, UnsupportedTypeLog log) noexcept {
  xor_mask(datagram_.data() + 8, second_key, second_nonce_);
  return classify(second_key, log);
}

ErrorOr<HeaderKind> HeaderReader::parse(HeaderKey second_key, const HeaderMask& second_mask,
                                        korvalen_base::log::RateLimit* unsupported_log,
                                        korvalen_base::log::RateLimit::Duration now) noexcept {
  // The mask replaces the keystream for bytes 8-15 only; second_key is still needed for a long
  // header's tail.
  for (std::size_t i = 0; i < 8; ++i) datagram_[8 + i] ^= second_mask[i];
  return classify(second_key, UnsupportedTypeLog{unsupported_log, nullptr, now});
}

ErrorOr<HeaderKind> HeaderReader::classify(HeaderKey second_key, UnsupportedTypeLog log) noexcept {
  std::uint8_t* d = datagram_.data();
  const std::uint32_t pkt_num = get_u32_be(d + 8);
  const std::uint8_t type = d[12];
  const std::uint8_t version = d[13];
  const std::uint8_t net_id = d[14];

  std::size_t header_len = 0;
  switch (type) {
    // Short headers return before the version check: in a SessionConfirmed, byte 13 is the
    // fragment byte, not a version.
    case static_cast<std::uint8_t>(Ssu2MessageType::SessionConfirmed):
      return HeaderKind{HeaderKind::SessionConfirmed{pkt_num}};
    case static_cast<std::uint8_t>(Ssu2MessageType::Data):
      return HeaderKind{HeaderKind::Data{pkt_num}};
    case static_cast<std::uint8_t>(Ssu2MessageType::SessionRequest):
    case static_cast<std::uint8_t>(Ssu2MessageType::SessionCreated):
      header_len = kEphemeralHeaderLen;
      break;
    case static_cast<std::uint8_t>(Ssu2MessageType::Retry):
    case static_cast<std::uint8_t>(Ssu2MessageType::TokenRequest):
      header_len = kLongHeaderLen;
      break;
    case static_cast<std::uint8_t>(Ssu2MessageType::PeerTest):
    case static_cast<std::uint8_t>(Ssu2MessageType::HolePunch): {
      // Starts as a present 0, so without a limiter each such message is logged. With one, an
      // empty result from admit skips the log line; the error is returned either way.
      std::optional<std::uint64_t> suppressed = 0;
      if (log.limit != nullptr && log.lock != nullptr) {
        std::lock_guard guard(*log.lock);
        suppressed = log.limit->admit(log.now);
      } else if (log.limit != nullptr) {
        suppressed = log.limit->admit(log.now);
      }
      if (suppressed) {
        KLOG_WARN(kMessageTarget, "unsupported message type",
                  KV("message_type", debug(static_cast<Ssu2MessageType>(type))), KV("suppressed", *suppressed));
      }
      return err(ssu2(error::Ssu2Error::UnexpectedMessage{}));
    }
    default:
      return err(ssu2(error::Ssu2Error::Malformed{}));
  }

  if (version != kProtocolVersion) return err(ssu2(error::Ssu2Error::InvalidVersion{}));
  // Keeps the subspan below in range: a SessionRequest of 50 bytes fails, since it needs 64.
  if (datagram_.size() < header_len) return err(ssu2(error::Ssu2Error::NotEnoughBytes{}));
  crypt_long_header_tail(datagram_.subspan(16, header_len - 16), second_key);

  // Stays zero for Retry and TokenRequest, whose 32-byte headers carry no key.
  EphemeralKeyBytes ephemeral{};
  if (header_len == kEphemeralHeaderLen) std::copy_n(d + 32, 32, ephemeral.begin());
  switch (static_cast<Ssu2MessageType>(type)) {
    case Ssu2MessageType::Retry:
      return HeaderKind{HeaderKind::Retry{net_id, pkt_num, get_u64_be(d + 24)}};
    case Ssu2MessageType::TokenRequest:
      return HeaderKind{HeaderKind::TokenRequest{net_id, pkt_num, get_u64_le(d + 16)}};
    case Ssu2MessageType::SessionRequest:
      return HeaderKind{HeaderKind::SessionRequest{ephemeral, net_id, pkt_num, get_u64_be(d + 24), get_u64_le(d + 16)}};
    // Only SessionCreated is left, as the first switch let just four types through.
    default:
      return HeaderKind{HeaderKind::SessionCreated{ephemeral, net_id, pkt_num}};
  }
}

// With a zero nonce the keystream depends on the key alone; the same call encrypts and decrypts.
void crypt_long_header_tail(std::span<std::uint8_t> bytes, HeaderKey key) noexcept {
  crypto::chacha20::xor_keystream(key, kHeaderMaskBlockCounter, Nonce{}, bytes);
}

// The payload must be sealed already, or the nonces would come from bytes that change later. Bytes
// 0-7 take the first key, 8-15 the second.
void apply_header_masks(std::span<std::uint8_t> datagram, HeaderKey first_key, HeaderKey second_key) noexcept {
  Nonce first, second;
  copy_nonces(datagram, first, second);
  xor_mask(datagram.data(), first_key, first);
  xor_mask(datagram.data() + 8, second_key, second);
}

void apply_header_masks(std::span<std::uint8_t> first_datagram, std::span<std::uint8_t> second_datagram,
                        HeaderKey first_key, HeaderKey second_key) noexcept {
  const std::array<std::span<std::uint8_t>, 2> datagrams{first_datagram, second_datagram};
  // Datagram i uses lanes 2i and 2i + 1, so the second datagram's masks come from lanes 2 and 3.
  // The nonces are pointers into the datagrams, so all masks are computed before any byte is
  // changed.
  std::array<const std::uint8_t*, crypto::chacha20::kLanes> keys{}, nonces{};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& d = datagrams[i];
    keys[2 * i] = first_key.data();
    nonces[2 * i] = d.data() + d.size() - 24;
    keys[2 * i + 1] = second_key.data();
    nonces[2 * i + 1] = d.data() + d.size() - 12;
  }
  std::array<std::array<std::uint8_t, 8>, crypto::chacha20::kLanes> masks;
  crypto::chacha20::first_bytes_x4(keys, kHeaderMaskBlockCounter, nonces, masks);
  for (std::size_t i = 0; i < 2; ++i) {
    for (std::size_t b = 0; b < 8; ++b) {
      datagrams[i][b] ^= masks[2 * i][b];
      datagrams[i][8 + b] ^= masks[2 * i + 1][b];
    }
  }
  crypto::wipe(std::span<std::uint8_t>(masks.front().data(), sizeof masks));
}

namespace {

// The masks whose nonce starts `from_end` bytes before each datagram's end, four keystream blocks
// at a time; a datagram shorter than a header keeps the mask it had.
void header_masks(std::span<const std::span<const std::uint8_t>> datagrams, HeaderKey key, std::size_t from_end,
                  std::span<HeaderMask> masks) noexcept {
  constexpr std::size_t kLanes = crypto::chacha20::kLanes;
  std::array<const std::uint8_t*, kLanes> keys{}, nonces{};
  keys.fill(key.data());
  // Remembers which datagram each lane serves, as skipped ones leave gaps: if datagram 1 is too
  // short, lanes 0-2 hold datagrams 0, 2 and 3.
  std::array<std::size_t, kLanes> at{};
  std::array<HeaderMask, kLanes> found;
  std::size_t count = 0;
  // Turns the gathered lanes into masks and empties the batch for the next round.
  auto compute = [&] {
    // Lanes beyond `count` repeat the first datagram; their result is not used.
    for (std::size_t j = count; j < kLanes; ++j) nonces[j] = nonces[0];
    crypto::chacha20::first_bytes_x4(keys, kHeaderMaskBlockCounter, nonces, found);
    for (std::size_t j = 0; j < count; ++j) masks[at[j]] = found[j];
    count = 0;
  };
  const std::size_t total = std::min(datagrams.size(), masks.size());
  for (std::size_t i = 0; i < total; ++i) {
    const auto& d = datagrams[i];
    if (d.size() < kMinDatagramLen) continue;
    at[count] = i;
    nonces[count++] = d.data() + d.size() - from_end;
    // Six datagrams make one full batch here and a last one of two below.
    if (count == kLanes) compute();
  }
  if (count != 0) compute();
  crypto::wipe(std::span<std::uint8_t>(found.front().data(), sizeof found));
}

}  // namespace

// Run this before the ends of the datagrams change; each mask goes to dst_id for the same datagram
// and key.
void first_header_masks(std::span<const std::span<const std::uint8_t>> datagrams, HeaderKey first_key,
                        std::span<HeaderMask> masks) noexcept {
  header_masks(datagrams, first_key, 24, masks);
}

// The second nonce is the final 12 bytes; these masks go to the parse overload that takes one,
// with the same second key.
void second_header_masks(std::span<const std::span<const std::uint8_t>> datagrams, HeaderKey second_key,
                         std::span<HeaderMask> masks) noexcept {
  header_masks(datagrams, second_key, 12, masks);
}

}  // namespace korvalen_core::transport::ssu2
