#pragma once
// The I2NP message types this router knows, in dispatch order: the first three are the
// network-database messages.

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvalen_core::i2np {

enum class MessageType : std::uint8_t {
  DatabaseStore,
  DatabaseLookup,
  DatabaseSearchReply,
  DeliveryStatus,
  Garlic,
  TunnelData,
  TunnelGateway,
  Data,
  TunnelBuild,
  TunnelBuildReply,
  VariableTunnelBuild,
  VariableTunnelBuildReply,
  ShortTunnelBuild,
  OutboundTunnelBuildReply,
};

// The variant of a wire number; a number outside the table logs "invalid message id".
std::optional<MessageType> message_type_from_u8(std::uint8_t wire) noexcept;
std::uint8_t message_type_to_u8(MessageType type) noexcept;
// The variant name.
std::string_view debug(MessageType type) noexcept;

inline bool is_database_message(MessageType type) noexcept { return type <= MessageType::DatabaseSearchReply; }

}  // namespace korvalen_core::i2np
