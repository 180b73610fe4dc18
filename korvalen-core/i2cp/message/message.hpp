#pragma once
// `I2cpMessage`: one parsed client message. The parser copies every field it keeps out of the
// frame body, never reads past it and never throws: a body it refuses yields nothing.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "korvalen-core/crypto/x25519.hpp"
#include "korvalen-core/i2cp/message/log_limiter.hpp"
#include "korvalen-core/i2cp/message/types.hpp"
#include "korvalen-core/primitives/destination.hpp"
#include "korvalen-core/primitives/destination_id.hpp"
#include "korvalen-core/primitives/mapping.hpp"
#include "korvalen-core/primitives/string.hpp"
#include "korvalen-core/protocol/protocol.hpp"
#include "korvalen-base/task/time.hpp"

namespace korvalen_core::i2cp {

inline constexpr const char* kMessageTarget = "korvalen::i2cp::message";

struct I2cpMessage {
  struct CreateSession {
    primitives::Destination destination;
    primitives::Mapping options;
    std::uint64_t date = 0;
  };
  struct CreateLeaseSet2 {
    I2cpSessionId session_id;
    std::vector<std::uint8_t> leaseset;  // as received
    primitives::DestinationId key;       // hash of the lease set's destination
    // The lease set's published X25519 keys, to match the private keys against.
    std::vector<crypto::StaticPublicKey> public_keys;
    std::vector<crypto::StaticPrivateKey> private_keys;
  };
  struct DestroySession {
    I2cpSessionId session_id;
  };
  struct GetBandwidthLimits {};
  struct GetDate {
    primitives::Str version;
    primitives::Mapping options;  // empty when the client sent none
  };
  struct HostLookup {
    I2cpSessionId session_id;
    std::uint32_t request_id = 0;
    std::chrono::milliseconds timeout{0};
    RequestKind kind;
  };
  struct SendMessageExpires {
    I2cpSessionId session_id;
    primitives::Destination destination;
    std::vector<std::uint8_t> payload;
    std::uint32_t nonce = 0;
    std::uint16_t flags = 0;
    korvalen_base::task::Duration expiration{0};
    std::uint16_t src_port = 0;
    std::uint16_t dst_port = 0;
    protocol::Protocol protocol = protocol::Protocol::Streaming;
  };
  struct SetDate {
    std::uint64_t date = 0;
    primitives::Str version;
  };

  std::variant<CreateSession, CreateLeaseSet2, DestroySession, GetBandwidthLimits, GetDate, HostLookup,
               SendMessageExpires, SetDate>
      value;

  template <class T>
  T* get() noexcept {
    return std::get_if<T>(&value);
  }
  template <class T>
  const T* get() const noexcept {
    return std::get_if<T>(&value);
  }

  // What the parser needs besides the body: the wall-clock time against which an offline
  // signature of a lease set is checked, and the limiter of the lines a client can cause.
  struct Env {
    std::uint64_t now_seconds = 0;
    I2cpLogLimiter* log = nullptr;
  };

  static std::optional<I2cpMessage> parse(I2cpMessageType type, std::span<const std::uint8_t> body, const Env& env);
};

}  // namespace korvalen_core::i2cp
