// The router on the production runtime: started and shut down twice in one process, it leaves
// no task and no socket behind (the second start binds the very ports of the first).
#include <gtest/gtest.h>

#include <thread>

#include "korvalen-cli/startup/program_router.hpp"
#include "korvalen-runtime/runtime/executor.hpp"
#include "korvalen-runtime/runtime/testing/test_ports.hpp"

namespace {

using namespace korvalen_core;
using namespace std::chrono_literals;
using korvalen_runtime::runtime::AsyncRuntime;
using korvalen_runtime::runtime::Executor;
using R = AsyncRuntime;
using Router = router::Router<R>;

struct NullStorage : profile::Storage {
  void save(std::vector<profile::StorageEntry>) override {}
};

// Asks for a graceful shutdown on its first poll and then drives the router until it stops.
struct StopRouter {
  using Output = korvalen_base::task::Unit;
  Router* router;
  bool asked = false;
  korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx) {
    if (!asked) {
      asked = true;
      router->shutdown();
    }
    return router->poll(cx);
  }
};

TEST(RouterOnRuntime, StartsAndStopsTwiceWithoutLeavingTasksOrSockets) {
  Executor executor(2);
  // The ports are picked outside the ephemeral range, so that no other test's connection takes
  // one between the two starts. A test running beside this one may still bind one before the
  // first start; that start is tried again on new ports.
  std::uint16_t ntcp2_port = 0, sam_tcp = 0, sam_udp = 0, i2cp_port = 0;
  const auto pick_ports = [&] {
    for (auto* port : {&ntcp2_port, &sam_tcp, &sam_udp, &i2cp_port}) {
      const auto picked = korvalen_runtime::runtime::testing::pick_free_port();
      ASSERT_TRUE(picked);
      *port = *picked;
    }
  };
  pick_ports();
  for (int round = 0, first_tries = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    config::RouterConfig config;
    config.ntcp2.emplace();
    config.ntcp2->port = ntcp2_port;
    R::fill_random(config.ntcp2->key.span());
    config.ssu2.emplace();
    config.sam = config::SamConfig{"127.0.0.1", sam_tcp, sam_udp};
    config.i2cp = config::I2cpConfig{"127.0.0.1", i2cp_port};
    config.transit.emplace();
    auto storage = std::make_shared<NullStorage>();
    std::weak_ptr<profile::Storage> storage_alive = storage;

    auto started = executor.block_on(Router::create(std::move(config), nullptr, std::move(storage)));
    if (round == 0 && started && !started->ok() && ++first_tries < 3) {
      pick_ports();
      --round;
      continue;
    }
    ASSERT_TRUE(started && started->ok()) << (started && !started->ok() ? started->error().to_string() : "");
    auto value = std::move(*started).value();
    started.reset();
    const auto& addresses = value.router.local_addresses();
    ASSERT_TRUE(addresses.ntcp2_port && addresses.sam_tcp && addresses.sam_udp);
    EXPECT_EQ(*addresses.ntcp2_port, ntcp2_port);
    EXPECT_EQ(addresses.sam_tcp->port(), sam_tcp);
    EXPECT_EQ(addresses.sam_udp->port(), sam_udp);

    auto stopped = executor.block_on(StopRouter{&value.router});
    EXPECT_TRUE(stopped.has_value());
    { auto gone = std::move(value); }

    // The backup task, which holds the storage, ends once the profile storage is gone.
    for (int i = 0; i < 200 && !storage_alive.expired(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(storage_alive.expired());
  }
  executor.shutdown();
}

}  // namespace
