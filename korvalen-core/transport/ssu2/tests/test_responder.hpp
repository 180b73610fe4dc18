#pragma once
// The responder's side of the SSU2 handshake, put together in the tests from the packet
// builders and the key schedule: it answers a TokenRequest with a Retry, a SessionRequest with a
// SessionCreated, and a SessionConfirmed with a first acknowledging Data packet. Every random
// value is fixed by a seed, so its datagrams can be compared byte for byte.

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "korvalen-core/crypto/noise.hpp"
#include "korvalen-core/transport/ssu2/message/block.hpp"
#include "korvalen-core/transport/ssu2/message/data_packet.hpp"
#include "korvalen-core/transport/ssu2/message/handshake.hpp"
#include "korvalen-core/transport/ssu2/message/keys.hpp"
#include "korvalen-core/transport/ssu2/tests/fixtures.hpp"

namespace korvalen_core::transport::ssu2::testing {

struct ResponderInputs {
  std::uint64_t token = 0x1122334455667788;
  std::uint64_t bob_id = 0x0102030405060708;  // Bob's source id in SessionCreated
  std::uint8_t net_id = 2;
  std::array<std::uint8_t, 32> ephemeral_key{};  // y
  PacketEntropy retry;
  PacketEntropy session_created;
  std::uint32_t first_ack_pkt_num = 0;
};

ResponderInputs default_responder_inputs(std::uint8_t seed);

class TestResponder {
 public:
  TestResponder(const TestRouter& bob, korvalen_base::net::SocketAddr alice_address, ResponderInputs inputs);

  // The answer to one datagram from Alice, or nothing (with the reason in last_error()).
  std::optional<std::vector<std::uint8_t>> on_datagram(std::vector<std::uint8_t> datagram);

  const std::string& last_error() const noexcept { return last_error_; }
  bool complete() const noexcept { return keys_.has_value(); }
  // Bob's view: he receives with `ab` and sends with `ba`.
  const DataPhaseKeys& keys() const { return *keys_; }
  std::uint64_t alice_id() const noexcept { return alice_id_; }
  const std::array<std::uint8_t, 32>& bob_intro_key() const noexcept { return bob_.intro_key; }
  const std::array<std::uint8_t, 32>& alice_intro_key() const noexcept { return alice_intro_key_; }
  const std::vector<Block>& confirmed_blocks() const noexcept { return confirmed_blocks_; }
  std::size_t session_requests_seen() const noexcept { return session_requests_; }

 private:
  std::optional<std::vector<std::uint8_t>> fail(std::string why);
  std::optional<std::vector<std::uint8_t>> on_token_request(std::vector<std::uint8_t>& d);
  std::optional<std::vector<std::uint8_t>> on_session_request(std::vector<std::uint8_t>& d);
  std::optional<std::vector<std::uint8_t>> on_session_confirmed(std::vector<std::uint8_t>& d);

  const TestRouter& bob_;
  korvalen_base::net::SocketAddr alice_address_;
  ResponderInputs inputs_;
  crypto::NoiseState noise_;
  std::optional<crypto::StaticPublicKey> alice_ephemeral_;
  std::uint64_t alice_id_ = 0;
  std::array<std::uint8_t, 32> alice_intro_key_{};
  std::optional<DataPhaseKeys> keys_;
  std::vector<Block> confirmed_blocks_;
  std::string last_error_;
  std::size_t session_requests_ = 0;
  std::optional<std::vector<std::uint8_t>> session_created_;  // resent as it was
  crypto::SecretBytes<32> pending_key_;  // the cipher key after the ee step
  std::optional<std::vector<std::uint8_t>> first_ack_;
};

// The responder's answer; a datagram it refuses throws, which fails the test that sent it.
inline std::vector<std::uint8_t> answer(TestResponder& responder, std::vector<std::uint8_t> datagram) {
  auto reply = responder.on_datagram(std::move(datagram));
  if (!reply) throw std::runtime_error("responder refused: " + responder.last_error());
  return std::move(*reply);
}

}  // namespace korvalen_core::transport::ssu2::testing
