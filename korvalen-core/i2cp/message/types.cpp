/*
 * Maps I2CP type bytes to enum values and enum values to names, and renders a lookup request as
 * text for diagnostics. Both type lookups scan the same constant table, so they agree on which
 * types are known.
 */
#include "korvalen-core/i2cp/message/types.hpp"

#include "korvalen-base/log/log.hpp"
#include "korvalen-core/crypto/base64.hpp"

namespace korvalen_core::i2cp {

namespace {

struct Entry {
  I2cpMessageType type;
  std::string_view name;
};

// A new enum value needs a row here: without one, message_type_from_u8 refuses its byte and name()
// answers "Unknown". Row order does not affect results as long as no type appears twice.
constexpr Entry kTypes[] = {
    {I2cpMessageType::BandwidthLimits, "BandwidthLimits"},
    {I2cpMessageType::BlindingInfo, "BlindingInfo"},
    {I2cpMessageType::CreateLeaseSet, "CreateLeaseSet"},
    {I2cpMessageType::CreateLeaseSet2, "CreateLeaseSet2"},
    {I2cpMessageType::CreateSession, "CreateSession"},
    {I2cpMessageType::DestLookup, "DestLookup"},
    {I2cpMessageType::DestReply, "DestReply"},
    {I2cpMessageType::DestroySession, "DestroySession"},
    {I2cpMessageType::Disconnect, "Disconnect"},
    {I2cpMessageType::GetBandwidthLimits, "GetBandwidthLimits"},
    {I2cpMessageType::GetDate, "GetDate"},
    {I2cpMessageType::HostLookup, "HostLookup"},
    {I2cpMessageType::HostReply, "HostReply"},
    {I2cpMessageType::MessagePayload, "MessagePayload"},
    {I2cpMessageType::MessageStatus, "MessageStatus"},
    {I2cpMessageType::ReceiveMessageBegin, "ReceiveMessageBegin"},
    {I2cpMessageType::ReceiveMessageEnd, "ReceiveMessageEnd"},
    {I2cpMessageType::ReconfigureSession, "ReconfigureSession"},
    {I2cpMessageType::ReportAbuse, "ReportAbuse"},
    {I2cpMessageType::RequestLeaseSet, "RequestLeaseSet"},
    {I2cpMessageType::RequestVariableLeaseSet, "RequestVariableLeaseSet"},
    {I2cpMessageType::SendMessage, "SendMessage"},
    {I2cpMessageType::SendMessageExpires, "SendMessageExpires"},
    {I2cpMessageType::SessionStatus, "SessionStatus"},
    {I2cpMessageType::SetDate, "SetDate"},
};

}  // namespace

// Compares the byte with each row's wire value, so 31 yields MessagePayload. Going through the
// table keeps an unlisted byte from being cast into the enum. The log flag affects only the
// warning, not the result.
std::optional<I2cpMessageType> message_type_from_u8(std::uint8_t byte, bool log) {
  for (const auto& entry : kTypes) {
    if (to_u8(entry.type) == byte) return entry.type;
  }
  if (log) KLOG_WARN("korvalen::i2cp::message", "unknown i2cp message type", KV("byte", byte));
  return std::nullopt;
}

// The view points at a string literal, so it stays valid for the whole run.
std::string_view name(I2cpMessageType type) noexcept {
  for (const auto& entry : kTypes) {
    if (entry.type == type) return entry.name;
  }
  return "Unknown";
}

std::string RequestKind::debug() const {
  if (const auto* hash = std::get_if<Hash>(&value)) {
    return "Hash(" + crypto::base64_encode(hash->hash) + ")";
  }
  // Whatever is not a Hash is taken to be a HostName; a further alternative would make std::get
  // throw here.
  return "HostName(" + std::get<HostName>(value).host_name.debug() + ")";
}

}  // namespace korvalen_core::i2cp
