#pragma once
// The six status totals shared by the event manager and every EventHandle. Updaters touch them
// once per refresh tick; the manager only reads them.

#include <atomic>
#include <cstdint>

namespace korvalen_core::events {

struct Counters {
  std::atomic<std::uint64_t> bandwidth{0};
  std::atomic<std::uint64_t> num_routers{0};
  std::atomic<std::uint64_t> num_transit_tunnels{0};
  std::atomic<std::uint64_t> num_tunnel_build_failures{0};
  std::atomic<std::uint64_t> num_tunnels_built{0};
  std::atomic<std::uint64_t> transit_bandwidth{0};
};

}  // namespace korvalen_core::events
