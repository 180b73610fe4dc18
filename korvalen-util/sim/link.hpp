#pragma once
// How one direction of the path between two simulated hosts behaves.

#include <chrono>
#include <cstdint>

#include "korvalen-util/task/time.hpp"

namespace korvalen_util::sim {

struct LinkConfig {
  // One-way delay of every packet.
  task::Duration latency = std::chrono::milliseconds(1);
  // Extra delay drawn uniformly from [0, jitter] per packet. Stream data stays in order.
  task::Duration jitter{0};
  // Bytes per second the link carries, 0 for unlimited. Packets queue behind each other.
  std::uint64_t bandwidth = 0;
  // Share of datagrams lost, in [0, 1]. Stream data is never lost, only delayed.
  double drop_rate = 0.0;
};

}  // namespace korvalen_util::sim
