/*
 * Turns received bytes into a `Packet` or a short header, and checks signatures. `parse` reads the
 * fixed fields first, because the flags among them tell `parse_options` which options follow. It
 * does not check the packet's own signature: that is `verify_signature`, called afterwards with
 * the same, still living buffer, since it locates the signature by address. `peek` skips the
 * options entirely.
 */
#include "korvalen-core/sam/protocol/streaming/packet/packet.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "korvalen-base/log/limited.hpp"
#include "korvalen-base/log/log.hpp"
#include "korvalen-core/primitives/offline_signature.hpp"
#include "korvalen-core/primitives/wire.hpp"

namespace korvalen_core::sam::protocol::streaming {

namespace {

using primitives::wire::ByteReader;

// Stream ids, sequence number, ack-through and the NACK count.
constexpr std::size_t kFixedHeadLen = 17;

// The options, read in their fixed order; false when the option bytes do not
// hold them.
bool parse_options(std::span<const std::uint8_t> options, std::uint64_t now_seconds, Packet& packet) {
  // Options carry no tags, so each one starts where the previous one ended; reading them in
  // another order would misplace all that follow.
  ByteReader reader(options);
  if (packet.flags.delay_requested()) {
    auto delay = reader.u16();
    if (!delay) return false;
    packet.delay = *delay;
  }
  if (packet.flags.from_included()) {
    auto from = primitives::Destination::parse(reader.rest());
    if (!from) return false;
    packet.from = std::move(from->value);
    // A destination's length is known only after parsing it, so reading resumes at the rest it
    // reports.
    reader = ByteReader(from->rest);
  }
  if (packet.flags.max_packet_size_included()) {
    auto mtu = reader.u16();
    if (!mtu) return false;
    packet.mtu = *mtu;
  }
  if (packet.flags.offline_signature()) {
    // The block is parsed against the destination's key, so the destination must have been read
    // before it.
    if (!packet.from) {
      KLOG_WARN_LIMITED(kStreamingLogTarget, "cannot verify offline signature, `FROM_INLCUDED` missing");
      return false;
    }
    auto block = primitives::OfflineSignature::parse(reader.rest(), packet.from->verifying_key(), now_seconds);
    if (!block) return false;
    packet.offline_signature = std::move(block->value.transient_key);
    reader = ByteReader(block->rest);
  }
  if (packet.flags.signature_included()) {
    if (!packet.from) {
      // No key gives the length here, so the field is left empty, which `verify_signature` reports
      // as missing.
      packet.signature = std::span<const std::uint8_t>();
      return true;
    }
    // Signed by the transient key when the destination signs offline, with that
    // key's length.
    const std::size_t len = packet.offline_signature ? packet.offline_signature->signature_len()
                                                     : packet.from->verifying_key().signature_len();
    auto signature = reader.take(len);
    if (!signature) return false;
    packet.signature = *signature;
  }
  return true;
}

// Fills `packet` from `bytes`; false when they are not a valid packet.
bool parse_into(std::span<const std::uint8_t> bytes, std::uint64_t now_seconds, Packet& packet) {
  // Covers the four 4-byte fields and the count byte (16 + 1), so the reads below can be
  // dereferenced unchecked.
  if (bytes.size() < kFixedHeadLen) return false;
  ByteReader reader(bytes);
  packet.send_stream_id = *reader.u32();
  packet.recv_stream_id = *reader.u32();
  packet.seq_nro = *reader.u32();
  packet.ack_through = *reader.u32();
  const std::size_t num_nacks = *reader.u8();
  if (reader.remaining() < 4 * num_nacks) {
    KLOG_WARN_LIMITED(kStreamingLogTarget, "failed to parse nack list");
    return false;
  }
  packet.nacks = NackList(*reader.take(4 * num_nacks));

  // Resend delay (1), flags (2) and option size (2).
  if (reader.remaining() < 5) return false;
  packet.resend_delay = *reader.u8();
  packet.flags = Flags(*reader.u16());
  const std::size_t options_len = *reader.u16();
  auto options = reader.take(options_len);
  if (!options) return false;
  // The reader is already past the options, so what remains is payload, possibly empty.
  packet.payload = reader.rest();
  return parse_options(*options, now_seconds, packet);
}

}  // namespace

std::optional<Packet> Packet::parse(std::span<const std::uint8_t> bytes, std::uint64_t now_seconds) {
  // Filled in the returned optional itself, the one object returned, so that returning moves
  // nothing (a Packet holds several hundred bytes of optional fields).
  std::optional<Packet> parsed(std::in_place);
  // A failed parse may leave some fields filled; the reset keeps callers from seeing them.
  if (!parse_into(bytes, now_seconds, *parsed)) parsed.reset();
  return parsed;
}

std::optional<PacketHeader> Packet::peek(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kFixedHeadLen) return std::nullopt;
  const std::size_t num_nacks = bytes[16];
  // The flags end at 20 + 4n: with two NACKs they are bytes 26 and 27, so 28 bytes are needed. The
  // option size is not checked, so `parse` may still refuse the packet.
  if (bytes.size() < 20 + 4 * num_nacks) return std::nullopt;
  using primitives::wire::load_be16;
  using primitives::wire::load_be32;
  return PacketHeader{load_be32(&bytes[0]), load_be32(&bytes[4]), load_be32(&bytes[8]),
                      Flags(load_be16(&bytes[18 + 4 * num_nacks]))};
}

std::string Packet::to_string() const {
  std::vector<const char*> names;
  if (flags.synchronize()) names.push_back("SYN");
  if (flags.close()) names.push_back("CLOSE");
  if (flags.reset()) names.push_back("RST");
  // SIG, FROM_INCLUDED and OFFLINE_SIG follow the parsed fields, the other names the flag bits.
  if (signature) names.push_back("SIG");
  if (from) names.push_back("FROM_INCLUDED");
  if (flags.echo()) names.push_back("ECHO");
  if (flags.no_ack()) names.push_back("NACK");
  if (offline_signature) names.push_back("OFFLINE_SIG");
  // A delay or mtu is appended even without names, as in "[], delay = 5".
  std::string text = names.empty() ? std::string("[]") : fmt::format("flags = [{}]", fmt::join(names, ", "));
  if (delay) text += fmt::format(", delay = {}", *delay);
  if (mtu) text += fmt::format(", mtu = {}", *mtu);
  return text;
}

korvalen_core::Result<void, error::StreamingError> verify_signature(std::span<const std::uint8_t> bytes,
                                                                    const Packet& packet) {
  using E = error::StreamingError;
  if (!packet.signature || packet.signature->empty()) return err(E(E::SignatureMissing{}));
  if (!packet.from) return err(E(E::DestinationMissing{}));
  // The signature must be a view into `bytes`: its offset there is the field to zero.
  const auto start = reinterpret_cast<std::uintptr_t>(packet.signature->data());
  const auto first = reinterpret_cast<std::uintptr_t>(bytes.data());
  // The first test keeps the subtraction from wrapping. In 100 bytes, a 64-byte signature at
  // offset 30 fits (94), at 40 it does not (104).
  if (start < first || start - first + packet.signature->size() > bytes.size()) return err(E(E::Malformed{}));
  const auto offset = static_cast<std::size_t>(start - first);
  // Zeroing a copy leaves the signature readable, as `packet.signature` still points into `bytes`.
  std::vector<std::uint8_t> zeroed(bytes.begin(), bytes.end());
  std::fill_n(zeroed.begin() + static_cast<std::ptrdiff_t>(offset), packet.signature->size(), std::uint8_t{0});
  const auto& key = packet.offline_signature ? *packet.offline_signature : packet.from->verifying_key();
  if (!key.verify(zeroed, *packet.signature)) return err(E(E::InvalidSignature{}));
  return {};
}

}  // namespace korvalen_core::sam::protocol::streaming
