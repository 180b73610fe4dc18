#pragma once
// `DatagramManager`: one SAM session's datagram handling. It builds the body of an outbound
// datagram (repliable: our destination, our signature, the data; raw: the data) and turns an
// inbound one into what the client reads on its UDP port: for a repliable datagram the line
// "<base64 destination> FROM_PORT=<n> TO_PORT=<n>\n" and the data, for a raw one the data alone.
//
// Repliable body, both ways: the sender's serialized destination (387 or 391 bytes), its
// signature over the data (64 bytes, 40 for DSA-SHA1), the data. A DSA-SHA1 sender signs the
// SHA-256 digest of the data, every other kind the data itself.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "korvalen-base/metrics/metrics_handle.hpp"
#include "korvalen-base/task/channel.hpp"
#include "korvalen-core/crypto/signing_private_key.hpp"
#include "korvalen-core/error/error.hpp"
#include "korvalen-core/i2cp/payload/payload.hpp"
#include "korvalen-core/primitives/destination.hpp"
#include "korvalen-core/protocol/protocol.hpp"
#include "korvalen-core/sam/parser/command.hpp"

namespace korvalen_core::sam::protocol::datagram {

// One datagram for a client: its UDP port on 127.0.0.1 and the bytes to send there.
using ClientDatagramItem = std::pair<std::uint16_t, std::vector<std::uint8_t>>;
using ClientDatagramSender = korvalen_base::task::Sender<ClientDatagramItem>;

// A session's PORT option: decimal digits with an optional leading "+", at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) noexcept;

// Checks a repliable datagram's signature over its data by the sender's key (for DSA-SHA1 over
// the SHA-256 digest of the data); the verification's error when it does not hold.
ErrorOr<void> verify_repliable(const crypto::SigningPublicKey& key, std::span<const std::uint8_t> data,
                               std::span<const std::uint8_t> signature);

class DatagramManager {
 public:
  DatagramManager(primitives::Destination destination, ClientDatagramSender datagram_tx, parser::Options options,
                  crypto::SigningPrivateKey signing_key, parser::SessionKind session_kind,
                  korvalen_base::metrics::MetricsHandle metrics = {});

  // A repliable body signed with our key (Datagram session) or the payload unchanged
  // (Anonymous session). Never called for a Stream session.
  std::vector<std::uint8_t> make_datagram(std::span<const std::uint8_t> payload) const;

  // An inbound datagram (protocol 17 or 18, as the I2CP payload carried it) to the client's
  // channel. Error::InvalidData for a repliable body without a destination or too short for its
  // signature, the verification's error for a bad signature, Error::InvalidState when the
  // session has no usable PORT. A full or closed client channel drops the datagram and is no
  // error. Every dropped datagram is counted.
  ErrorOr<void> on_datagram(korvalen_core::protocol::Protocol protocol, std::uint16_t src_port,
                            std::uint16_t dst_port, std::vector<std::uint8_t> payload);
  ErrorOr<void> on_datagram(i2cp::payload::I2cpPayload&& payload) {
    return on_datagram(payload.protocol, payload.src_port, payload.dst_port, std::move(payload.payload));
  }

  parser::SessionKind session_kind() const noexcept { return session_kind_; }
  const korvalen_base::metrics::MetricsHandle& metrics() const noexcept { return metrics_; }

 private:
  void offer(std::uint16_t port, std::vector<std::uint8_t> datagram);

  primitives::Destination destination_;
  ClientDatagramSender datagram_tx_;
  parser::Options options_;
  crypto::SigningPrivateKey signing_key_;
  parser::SessionKind session_kind_;
  // PORT read once from `options_`; nothing when absent or not a port.
  std::optional<std::uint16_t> port_;
  korvalen_base::metrics::MetricsHandle metrics_;
};

}  // namespace korvalen_core::sam::protocol::datagram
