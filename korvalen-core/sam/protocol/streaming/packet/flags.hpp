/*
 * Holds a packet's flag bits as one word and lets the packet code ask for them by name.
 * `Packet::parse` and `Packet::peek` build it from two wire bytes, and the named tests, all going
 * through `has`, then decide which options the parser reads. No combination of bits is rejected
 * here, and bits without a constant are kept, so `bits` returns just what was put in.
 */
#pragma once
// `Flags`: the 16-bit flag word of a streaming packet, bit for bit as the
// public streaming protocol numbers it.

#include <cstdint>

namespace korvalen_core::sam::protocol::streaming {

class Flags {
 public:
  // Single-bit masks that can be or-ed: 0x0029 is synchronize, signature included and from
  // included (0x01 + 0x08 + 0x20).
  static constexpr std::uint16_t kSynchronize = 0x0001;
  static constexpr std::uint16_t kClose = 0x0002;
  static constexpr std::uint16_t kReset = 0x0004;
  static constexpr std::uint16_t kSignatureIncluded = 0x0008;
  static constexpr std::uint16_t kSignatureRequested = 0x0010;
  static constexpr std::uint16_t kFromIncluded = 0x0020;
  static constexpr std::uint16_t kDelayRequested = 0x0040;
  static constexpr std::uint16_t kMaxPacketSizeIncluded = 0x0080;
  static constexpr std::uint16_t kProfileInteractive = 0x0100;
  static constexpr std::uint16_t kEcho = 0x0200;
  static constexpr std::uint16_t kNoAck = 0x0400;
  static constexpr std::uint16_t kOfflineSignature = 0x0800;

  constexpr Flags() noexcept = default;
  constexpr explicit Flags(std::uint16_t bits) noexcept : bits_(bits) {}

  constexpr std::uint16_t bits() const noexcept { return bits_; }
  // With a mask of several bits, one shared bit is enough; a zero mask gives false.
  constexpr bool has(std::uint16_t bit) const noexcept { return (bits_ & bit) != 0; }
  // Only adds bits. The cast undoes the promotion of `|` to int.
  constexpr void set(std::uint16_t bit) noexcept { bits_ = static_cast<std::uint16_t>(bits_ | bit); }

  constexpr bool synchronize() const noexcept { return has(kSynchronize); }
  constexpr bool close() const noexcept { return has(kClose); }
  constexpr bool reset() const noexcept { return has(kReset); }
  constexpr bool signature_included() const noexcept { return has(kSignatureIncluded); }
  constexpr bool from_included() const noexcept { return has(kFromIncluded); }
  constexpr bool delay_requested() const noexcept { return has(kDelayRequested); }
  constexpr bool max_packet_size_included() const noexcept { return has(kMaxPacketSizeIncluded); }
  constexpr bool echo() const noexcept { return has(kEcho); }
  constexpr bool no_ack() const noexcept { return has(kNoAck); }
  constexpr bool offline_signature() const noexcept { return has(kOfflineSignature); }

  constexpr bool operator==(const Flags&) const noexcept = default;

 private:
  std::uint16_t bits_ = 0;
};

}  // namespace korvalen_core::sam::protocol::streaming
