#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "korvalen-core/config/router_config.hpp"

namespace korvalen_core::tunnel::pool {

struct TunnelPoolConfig {
  std::string name;
  std::size_t num_inbound = 3;
  std::size_t num_inbound_hops = 2;
  std::size_t num_outbound = 3;
  std::size_t num_outbound_hops = 2;

  // The router's exploratory pool; every value the configuration leaves out takes its default.
  // TunnelPoolConfig { name: Allocated("client"), num_inbound: 3, ... }; names come from the
  // sessions that ask for pools, so they are held as allocated text.
  std::string debug() const {
    return "TunnelPoolConfig { name: Allocated(\"" + name + "\"), num_inbound: " + std::to_string(num_inbound) +
           ", num_inbound_hops: " + std::to_string(num_inbound_hops) + ", num_outbound: " + std::to_string(num_outbound) +
           ", num_outbound_hops: " + std::to_string(num_outbound_hops) + " }";
  }

  static TunnelPoolConfig exploratory(const std::optional<config::ExploratoryConfig>& config) {
    TunnelPoolConfig pool{"exploratory"};
    if (!config) return pool;
    pool.num_inbound_hops = config->inbound_len.value_or(pool.num_inbound_hops);
    pool.num_inbound = config->inbound_count.value_or(pool.num_inbound);
    pool.num_outbound_hops = config->outbound_len.value_or(pool.num_outbound_hops);
    pool.num_outbound = config->outbound_count.value_or(pool.num_outbound);
    return pool;
  }
};

}  // namespace korvalen_core::tunnel::pool
