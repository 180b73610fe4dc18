#pragma once
// Bounds on what peers can make an NTCP2 transport hold: time spent in a handshake and waiting
// for its first byte, the number of inbound handshakes (in all, per address and per network) and of sessions
// at once, how long a session may carry nothing, how far a peer's clock may be from ours, and
// how many first messages are remembered against replays.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "korvalen-base/task/time.hpp"

namespace korvalen_core::transport::ntcp2 {

struct Ntcp2Limits {
  // A whole handshake, from the first byte read or the dial to the session.
  korvalen_base::task::Duration handshake_deadline = std::chrono::seconds(30);
  // A session that neither receives a frame nor completes a write for this long is closed.
  korvalen_base::task::Duration idle_timeout = std::chrono::minutes(5);
  // A connection that has sent nothing for this long is closed (well before the whole deadline).
  korvalen_base::task::Duration first_byte_deadline = std::chrono::seconds(5);
  std::size_t max_inbound_handshakes = 256;
  // Inbound handshakes at once from one IPv4 address or one IPv6 /64, and from one IPv4 /24 and
  // /16 (each well below the whole, so one network never holds every slot).
  std::size_t max_handshakes_per_source = 8;
  std::size_t max_handshakes_per_net24 = 32;
  std::size_t max_handshakes_per_net16 = 64;
  std::size_t max_sessions = 4096;
  std::uint32_t max_clock_skew_secs = 60;
  std::size_t replay_cache_capacity = 16384;
};

}  // namespace korvalen_core::transport::ntcp2
