/*
 * Measures elapsed time against the current world's virtual clock, and gives zero when no
 * simulation is current.
 */
#include "korvalen-util/sim/instant.hpp"

#include "korvalen-util/sim/world.hpp"

namespace korvalen_util::sim {

task::Duration SimInstant::elapsed() const noexcept {
  const World* world = World::current();
  if (world == nullptr || world->now_ns() <= ns_) return task::Duration(0);
  return task::Duration(world->now_ns() - ns_);
}

}  // namespace korvalen_util::sim
