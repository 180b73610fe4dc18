/*
 * Checks on simulated time that copies of a `RouterContext` share one router info, whichever copy
 * replaces it, while each copy's event handle ticks independently.
 */
#include "korvalen-core/router_context/router_context.hpp"

#include <gtest/gtest.h>

#include "korvalen-core/events/event_manager.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"
#include "korvalen-runtime/sim/simulation.hpp"

namespace {

using namespace korvalen_core;
using namespace std::chrono_literals;
using korvalen_runtime::sim::SimRuntime;
using korvalen_runtime::sim::Simulation;
using R = SimRuntime;

TEST(RouterContext, RouterInfoSwapIsSeenByEveryCloneAndOldBytesStayValid) {
  Simulation sim(1);
  auto storage = profile::ProfileStorage<R>::create({}, {});
  auto events = events::EventManager<R>::create(1s);
  const auto id = primitives::RouterId::from(std::vector<std::uint8_t>(32, 7));
  auto context = router_context::RouterContext<R>::create(storage, id, {1, 2, 3}, crypto::StaticPrivateKey::random(),
                                                          crypto::SigningPrivateKey::random(), 2, events.handle, {});
  auto earlier_clone = context;
  // Holds its own reference to {1, 2, 3}, so the swap below drops only the context's reference and
  // these bytes outlive it.
  auto before = context.router_info();
  // Set through the clone and read back through `context`: this passes only because both point to
  // the same `Inner`.
  earlier_clone.set_router_info({9});
  auto later_clone = context;
  EXPECT_EQ(*context.router_info(), std::vector<std::uint8_t>{9});
  EXPECT_EQ(*later_clone.router_info(), std::vector<std::uint8_t>{9});
  EXPECT_EQ(*before, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(context.router_id(), id);
  EXPECT_EQ(context.net_id(), 2);
  // `create` takes the hash from the id before moving the id into `Inner`.
  EXPECT_EQ(std::vector<std::uint8_t>(context.noise().router_hash().begin(), context.noise().router_hash().end()),
            id.to_vec());

  // Each clone ticks on its own timer.
  korvalen_base::task::Context cx(korvalen_base::task::Waker::noop());
  // Virtual time has not moved, so the 1 s tick cannot be due.
  EXPECT_TRUE(earlier_clone.event_handle().poll_tick(cx).is_pending());
  EXPECT_TRUE(later_clone.event_handle().poll_tick(cx).is_pending());
  sim.run_for(1s);
  EXPECT_TRUE(earlier_clone.event_handle().poll_tick(cx).is_ready());
  // Still ready after the other clone's tick was taken, which a shared timer would not give.
  EXPECT_TRUE(later_clone.event_handle().poll_tick(cx).is_ready());
  // No time has passed since the ready poll, so one elapsed interval yields a single tick.
  EXPECT_TRUE(earlier_clone.event_handle().poll_tick(cx).is_pending());
  EXPECT_TRUE(later_clone.event_handle().poll_tick(cx).is_pending());
}

}  // namespace
