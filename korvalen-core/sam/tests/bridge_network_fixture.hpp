#pragma once
// What the tests of two SAM bridges on a twenty-router simulated network share: the network's
// plan, with the bridges on the routers `a` and `b`, and a run of the simulation in steps of one
// second until a condition holds or a limit is reached.

#include <chrono>
#include <cstddef>
#include <vector>

#include "korvalen-core/sam/testing/network_clients.hpp"
#include "korvalen-core/tunnel/pool/network/tests/sim_network.hpp"

namespace korvalen_core::sam::testing {

inline std::vector<tunnel::pool::network::testing::NodePlan> two_bridge_plans(std::size_t a, std::size_t b) {
  auto nodes = tunnel::pool::network::testing::spread_nodes(20, 3, 0, 4);
  for (const auto i : {a, b}) nodes[i].sam = config::SamConfig{"127.0.0.1", kSamPort, kSamUdpPort};
  return nodes;
}

template <class Done>
void run_until(tunnel::pool::network::testing::SimNetwork& net, std::chrono::seconds limit, Done done) {
  using namespace std::chrono_literals;
  for (auto waited = 0s; waited < limit && !done(); waited += 1s) net.sim.run_for(1s);
}

}  // namespace korvalen_core::sam::testing
