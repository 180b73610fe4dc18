/*
 * Translates I2NP message types between wire numbers and the dense MessageType enum. Decoding goes
 * through two tables computed at compile time from kWireNumbers; encoding and naming index an
 * array directly by enumerator. The position in kWireNumbers and kNames must therefore follow the
 * declaration order of the enum.
 */
#include "korvalen-core/i2np/message_type.hpp"

#include <array>

#include "korvalen-base/log/limited.hpp"

namespace korvalen_core::i2np {

namespace {

constexpr std::array<std::uint8_t, 14> kWireNumbers = {1, 2, 3, 10, 11, 18, 19, 20, 21, 22, 23, 24, 25, 26};
constexpr std::array<std::string_view, 14> kNames = {
    "DatabaseStore",    "DatabaseLookup",      "DatabaseSearchReply",      "DeliveryStatus",   "Garlic",
    "TunnelData",       "TunnelGateway",       "Data",                     "TunnelBuild",      "TunnelBuildReply",
    "VariableTunnelBuild", "VariableTunnelBuildReply", "ShortTunnelBuild", "OutboundTunnelBuildReply"};

// Slot wire - 1 holds the enumerator's position: wire 18 is entry 5, so table[17] = 5, TunnelData.
// Unassigned slots stay 0, which also reads as DatabaseStore, so the mask has to be consulted
// before a slot is used.
constexpr std::array<std::uint8_t, 26> build_lookup() {
  std::array<std::uint8_t, 26> table{};
  for (std::size_t i = 0; i < kWireNumbers.size(); ++i) table[kWireNumbers[i] - 1] = static_cast<std::uint8_t>(i);
  return table;
}

constexpr std::uint32_t build_mask() {
  std::uint32_t mask = 0;
  for (const auto wire : kWireNumbers) mask |= 1u << (wire - 1);
  return mask;
}

constexpr auto kLookup = build_lookup();
constexpr std::uint32_t kKnownMask = build_mask();

}  // namespace

std::optional<MessageType> message_type_from_u8(std::uint8_t wire) noexcept {
  const unsigned index = static_cast<unsigned>(wire) - 1;  // 0 wraps past the table
  // The size test comes first because shifting a 32-bit mask by 32 or more is undefined.
  if (index < kLookup.size() && (kKnownMask >> index) & 1u) return static_cast<MessageType>(kLookup[index]);
  KLOG_WARN_LIMITED("korvalen::i2np", "invalid message id", KV("msg_type", static_cast<unsigned>(wire)));
  return std::nullopt;
}

std::uint8_t message_type_to_u8(MessageType type) noexcept { return kWireNumbers[static_cast<std::size_t>(type)]; }

std::string_view debug(MessageType type) noexcept { return kNames[static_cast<std::size_t>(type)]; }

}  // namespace korvalen_core::i2np
