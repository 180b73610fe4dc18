#pragma once
// The message of one tunnel test: an I2NP Data message carrying "tunnel test", wrapped as a
// local garlic clove and sealed with one-shot Noise_N to the router's own tunnel key, so that
// only this router can open it and every hop sees an ordinary Garlic message. The Garlic and the
// Data message carry the listener's message id and the same expiration.

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "korvalen-core/ids/message_id.hpp"
#include "korvalen-core/tunnel/noise_context.hpp"
#include "korvalen-base/task/time.hpp"

namespace korvalen_core::tunnel::pool::task {

inline constexpr std::chrono::seconds kTestMessageExpiration{8};

struct TestMessageInput {
  ids::MessageId message_id;
  korvalen_base::task::Duration now{0};  // wall clock since the UNIX epoch
  // 32 fresh random bytes: the ephemeral X25519 secret of the seal (wiped here).
  std::span<std::uint8_t, 32> ephemeral_secret;
};

// The Data payload: u32 length 11, then "tunnel test".
std::vector<std::uint8_t> tunnel_test_payload();

// The serialized Garlic message (standard header), expiring at `now` + 8 s.
std::vector<std::uint8_t> build_tunnel_test_message(const NoiseContext& noise, const TestMessageInput& input);

}  // namespace korvalen_core::tunnel::pool::task
