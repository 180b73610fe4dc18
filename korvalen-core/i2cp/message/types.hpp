#pragma once
// The I2CP message type numbers, the 2-byte session id that client messages carry (0xFFFF is
// "no session") and what a HostLookup asks for.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "korvalen-core/primitives/string.hpp"

namespace korvalen_core::i2cp {

enum class I2cpMessageType : std::uint8_t {
  BandwidthLimits = 23,
  BlindingInfo = 42,
  CreateLeaseSet = 4,
  CreateLeaseSet2 = 41,
  CreateSession = 1,
  DestLookup = 34,
  DestReply = 35,
  DestroySession = 3,
  Disconnect = 30,
  GetBandwidthLimits = 8,
  GetDate = 32,
  HostLookup = 38,
  HostReply = 39,
  MessagePayload = 31,
  MessageStatus = 22,
  ReceiveMessageBegin = 6,
  ReceiveMessageEnd = 7,
  ReconfigureSession = 2,
  ReportAbuse = 29,
  RequestLeaseSet = 21,
  RequestVariableLeaseSet = 37,
  SendMessage = 5,
  SendMessageExpires = 36,
  SessionStatus = 20,
  SetDate = 33,
};

constexpr std::uint8_t to_u8(I2cpMessageType type) noexcept { return static_cast<std::uint8_t>(type); }
// The type of a wire number, or nothing (with its own WARN line when `log` is set).
std::optional<I2cpMessageType> message_type_from_u8(std::uint8_t byte, bool log = true);
// The type's name, also its debug form.
std::string_view name(I2cpMessageType type) noexcept;
inline std::string debug(I2cpMessageType type) { return std::string(name(type)); }

class I2cpSessionId {
 public:
  static constexpr std::uint16_t kNoSession = 0xffff;

  static constexpr I2cpSessionId from_wire(std::uint16_t value) noexcept { return I2cpSessionId(value); }
  static constexpr I2cpSessionId session(std::uint16_t value) noexcept { return I2cpSessionId(value); }
  static constexpr I2cpSessionId no_session() noexcept { return I2cpSessionId(kNoSession); }

  bool is_session() const noexcept { return value_ != kNoSession; }
  // The wire value: the id, or 0xFFFF for none.
  std::uint16_t wire() const noexcept { return value_; }
  std::string debug() const { return is_session() ? "Session(" + std::to_string(value_) + ")" : "NoSession"; }
  bool operator==(const I2cpSessionId&) const = default;

 private:
  constexpr explicit I2cpSessionId(std::uint16_t value) noexcept : value_(value) {}
  std::uint16_t value_;
};

inline std::string debug(const I2cpSessionId& id) { return id.debug(); }

struct RequestKind {
  struct Hash {
    std::array<std::uint8_t, 32> hash;
  };
  struct HostName {
    primitives::Str host_name;
  };
  std::variant<Hash, HostName> value;

  std::string debug() const;
};

inline std::string debug(const RequestKind& kind) { return kind.debug(); }

}  // namespace korvalen_core::i2cp
