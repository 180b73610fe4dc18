/*
 * Drives the world in virtual time, with each run function giving World::run() a time limit, a
 * predicate or both. The world and its root scheduler stay entered for as long as the Simulation
 * lives.
 */
#include "korvalen-runtime/sim/simulation.hpp"

#include <limits>

namespace korvalen_runtime::sim {

Simulation::Simulation(std::uint64_t seed)
    : world_(std::make_unique<World>(seed)), enter_world_(world_.get()), enter_scheduler_(&world_->root_scheduler()) {}

Simulation::~Simulation() = default;

void Simulation::run_until_idle() { world_->run(std::numeric_limits<std::int64_t>::max(), nullptr); }

void Simulation::run_for(korvalen_base::task::Duration duration) {
  const std::int64_t limit = world_->deadline_after(duration);
  world_->run(limit, nullptr);
  // The run can end early when nothing is left to do, so the clock is moved the rest of the way.
  world_->advance_to(limit);
}

bool Simulation::run_until(const std::function<bool()>& done, korvalen_base::task::Duration limit) {
  return world_->run(world_->deadline_after(limit), done) == World::Stop::Predicate;
}

}  // namespace korvalen_runtime::sim
