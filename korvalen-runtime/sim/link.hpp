#pragma once
// How one direction of the path between two simulated hosts behaves.

#include <chrono>
#include <cstdint>

#include "korvalen-base/task/time.hpp"

namespace korvalen_runtime::sim {

// Gilbert-Elliott loss for datagrams: the link is good or bad; before each datagram it turns
// bad with probability `to_bad` (when good) or good again with probability `to_good` (when
// bad). A good link loses `LinkConfig::drop_rate` of its datagrams, a bad one `loss_when_bad`.
// Mean burst length is 1 / to_good datagrams. Off while `to_bad` is 0.
struct BurstLoss {
  double to_bad = 0.0;
  double to_good = 1.0;
  double loss_when_bad = 1.0;
};

struct LinkConfig {
  // One-way delay of every packet.
  korvalen_base::task::Duration latency = std::chrono::milliseconds(1);
  // Extra delay drawn uniformly from [0, jitter] per packet. Stream data stays in order.
  korvalen_base::task::Duration jitter{0};
  // Bytes per second the link carries, 0 for unlimited. Packets queue behind each other.
  std::uint64_t bandwidth = 0;
  // Share of datagrams lost, in [0, 1] (in the good state when burst loss is on). Stream data
  // is never lost, only delayed.
  double drop_rate = 0.0;
  BurstLoss burst{};
  // Share of delivered datagrams that arrive twice (the copy with its own delay).
  double duplicate_rate = 0.0;
};

}  // namespace korvalen_runtime::sim
