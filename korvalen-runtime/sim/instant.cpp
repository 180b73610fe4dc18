/*
 * Measures elapsed virtual time on the current world's clock, giving zero when no world is
 * current.
 */
#include "korvalen-runtime/sim/instant.hpp"

#include "korvalen-runtime/sim/world.hpp"

namespace korvalen_runtime::sim {

korvalen_base::task::Duration SimInstant::elapsed() const noexcept {
  const World* world = World::current();
  if (world == nullptr || world->now_ns() <= ns_) return korvalen_base::task::Duration(0);
  return korvalen_base::task::Duration(world->now_ns() - ns_);
}

}  // namespace korvalen_runtime::sim
