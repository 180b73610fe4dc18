#pragma once
// GarlicHandler: opens garlic messages addressed to the router's static key (a one-time
// Noise_N message: 4 ignored bytes, the sender's ephemeral key, ciphertext and tag) and turns
// each usable clove into a routable item, in block order. A message whose ephemeral key was seen
// within the replay window is dropped before anything is routed; cloves that make the router
// send elsewhere (router and tunnel delivery) are limited to 64 per second in all.

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "korvalen-core/error/error.hpp"
#include "korvalen-core/i2np/message.hpp"
#include "korvalen-core/ids/tunnel_id.hpp"
#include "korvalen-core/primitives/router_id.hpp"
#include "korvalen-core/tunnel/noise_context.hpp"
#include "korvalen-core/tunnel/replay_filter.hpp"
#include "korvalen-core/tunnel/routing_table.hpp"

namespace korvalen_core::tunnel {

inline constexpr std::size_t kGarlicHeaderLen = 36;
inline constexpr std::size_t kForwardedClovesPerSecond = 64;

struct RoutedClove {
  struct Local {
    i2np::Message message;
  };
  // One short-form message for the router.
  struct Router {
    primitives::RouterId router_id;
    std::vector<std::uint8_t> message;
  };
  // One short-form TunnelGateway message for the gateway router.
  struct Tunnel {
    primitives::RouterId router_id;
    ids::TunnelId tunnel_id;
    std::vector<std::uint8_t> message;
  };
  std::variant<Local, Router, Tunnel> value;
};

struct GarlicCloves {
  std::vector<RoutedClove> cloves;
  // Cloves skipped for expiry, destination delivery, the rate limit or a failed build.
  std::size_t dropped = 0;
};

class GarlicHandler {
 public:
  GarlicHandler(NoiseContext noise, std::span<const std::uint8_t, 16> replay_key)
      : noise_(std::move(noise)), replays_(replay_key), forwarded_(kForwardedClovesPerSecond) {}

  // `now` is the time since the UNIX epoch; `random` draws the ids of TunnelGateway messages.
  ErrorOr<GarlicCloves> handle_message(i2np::Message message, korvalen_base::task::Duration now, RandomU64 random);

 private:
  NoiseContext noise_;
  ReplayFilter replays_;
  RateLimit forwarded_;
};

}  // namespace korvalen_core::tunnel
