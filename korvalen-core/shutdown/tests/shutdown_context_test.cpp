/*
 * Drives a graceful shutdown by hand in a simulated world, polling the context and its handles one
 * step at a time to pin down when each becomes ready. The context hears from owners through its
 * join set, so the tests run the simulation for zero seconds before polling it again.
 */
#include "korvalen-core/shutdown/shutdown_context.hpp"

#include <gtest/gtest.h>

#include "korvalen-core/util/testing/poll_once.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"
#include "korvalen-runtime/sim/simulation.hpp"

namespace {

using korvalen_core::shutdown::ShutdownContext;
using korvalen_runtime::sim::SimRuntime;
using korvalen_runtime::sim::Simulation;
using korvalen_core::util::testing::poll_once;

TEST(ShutdownContext, WithoutHandlesCompletesOnFirstPollAfterShutdown) {
  Simulation world{1};
  ShutdownContext<SimRuntime> context;
  // The set of waits is already empty here; the poll is pending because the shutdown has not
  // started.
  EXPECT_TRUE(poll_once(context).is_pending());
  context.shutdown();
  EXPECT_TRUE(poll_once(context).is_ready());
}

TEST(ShutdownContext, CompletesWhenTheOwnerReportsOrDropsItsHandle) {
  for (bool drop_instead : {false, true}) {
    Simulation world{1};
    ShutdownContext<SimRuntime> context;
    auto handle = std::make_optional(context.handle());
    EXPECT_TRUE(poll_once(*handle).is_pending());
    handle->shutdown();  // before it is ready: nothing happens
    context.shutdown();
    world.run_for(std::chrono::seconds(0));
    EXPECT_TRUE(poll_once(context).is_pending());
    EXPECT_FALSE(handle->is_shutting_down());
    EXPECT_TRUE(poll_once(*handle).is_ready());
    EXPECT_TRUE(handle->is_shutting_down());
    EXPECT_TRUE(poll_once(*handle).is_pending());  // ready only once
    world.run_for(std::chrono::seconds(0));
    // A ready handle now holds the completion sender, and the context waits until that is used or
    // dropped.
    EXPECT_TRUE(poll_once(context).is_pending());
    if (drop_instead) {
      handle.reset();
    } else {
      handle->shutdown();
    }
    world.run_for(std::chrono::seconds(0));
    EXPECT_TRUE(poll_once(context).is_ready()) << drop_instead;
  }
}

TEST(ShutdownContext, UnpolledHandleHoldsTheContextAndDroppedOneIsSkipped) {
  Simulation world{1};
  ShutdownContext<SimRuntime> context;
  auto kept = context.handle();
  { auto dropped = context.handle(); }
  // Sending to the dropped handle fails and adds no wait, while the kept handle's completion
  // sender stays unread in its channel.
  context.shutdown();
  for (int i = 0; i < 3; ++i) {
    world.run_for(std::chrono::seconds(0));
    EXPECT_TRUE(poll_once(context).is_pending());
  }
}

TEST(ShutdownHandle, StaysPendingWhenTheContextIsGone) {
  Simulation world{1};
  std::optional<ShutdownContext<SimRuntime>> context(std::in_place);
  auto handle = context->handle();
  context.reset();
  // The first poll finds the sender gone and clears the receiver; the second returns early because
  // none is left.
  EXPECT_TRUE(poll_once(handle).is_pending());
  EXPECT_TRUE(poll_once(handle).is_pending());
  EXPECT_FALSE(handle.is_shutting_down());
}

}  // namespace
