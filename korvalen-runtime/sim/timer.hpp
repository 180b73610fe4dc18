#pragma once
// A sleep on virtual time with a fixed deadline. Once the deadline has passed it is ready at
// every poll. Nothing is scheduled until it is first polled pending; dropping it cancels the
// wake-up, so stored timers that are re-armed often leave nothing behind.

#include <cstdint>
#include <memory>

#include "korvalen-runtime/sim/event_queue.hpp"
#include "korvalen-runtime/sim/instant.hpp"
#include "korvalen-base/task/future.hpp"

namespace korvalen_runtime::sim {

class World;

class SimTimer {
 public:
  using Output = korvalen_base::task::Unit;

  SimTimer(World* world, std::int64_t deadline_ns) noexcept : world_(world), deadline_(deadline_ns) {}
  SimTimer(SimTimer&& other) noexcept = default;
  SimTimer& operator=(SimTimer&& other) noexcept;
  SimTimer(const SimTimer&) = delete;
  SimTimer& operator=(const SimTimer&) = delete;
  ~SimTimer() { disarm(); }

  korvalen_base::task::Poll<korvalen_base::task::Unit> poll(korvalen_base::task::Context& cx);
  SimInstant deadline() const noexcept { return SimInstant(deadline_); }

 private:
  struct Armed {
    korvalen_base::task::WakerSlot waker;
    EventId event = 0;  // 0 once it has run
  };
  void disarm() noexcept;

  World* world_;
  std::int64_t deadline_;
  std::shared_ptr<Armed> armed_;
};

}  // namespace korvalen_runtime::sim
