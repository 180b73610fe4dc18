// Whole transport managers with the real SSU2 transport (and nothing else), each on a UDP socket
// of its own, with a network database that answers router-info queries from a table. Every
// router dials every later one through its tunnel manager's service; every pair must end up
// connected on both sides. On the production runtime over 127.0.0.1, and on the simulated
// runtime over lossy, jittery links that duplicate datagrams.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "korvalen-core/events/event_manager.hpp"
#include "korvalen-core/transport/ssu2/ssu2_transport.hpp"
#include "korvalen-core/transport/ssu2/tests/fixtures.hpp"
#include "korvalen-core/transport/ssu2/tests/manager_side.hpp"
#include "korvalen-core/transport/testing/async_manager.hpp"
#include "korvalen-core/transport/testing/async_ssu2.hpp"
#include "korvalen-core/transport/testing/sim_manager.hpp"
#include "korvalen-core/transport/testing/sim_ssu2.hpp"
#include "korvalen-core/transport/transport_manager_builder.hpp"
#include "korvalen-base/log/capture.hpp"
#include "korvalen-base/metrics/recorder.hpp"
#include "korvalen-runtime/runtime/async_runtime.hpp"
#include "korvalen-runtime/runtime/executor.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"
#include "korvalen-runtime/sim/simulation.hpp"

namespace korvalen_core::transport {
namespace {

using testing::Side;
using testing::start_side;

using korvalen_base::net::IpAddr;
using korvalen_base::net::SocketAddr;
using korvalen_base::task::Async;
using korvalen_base::task::Context;
using korvalen_base::task::Duration;
using korvalen_base::task::Poll;
using korvalen_base::task::Unit;
using namespace std::chrono_literals;

// Takes the connection events of every side until each is connected to all others; the text of
// what is missing when `limit` passes first.
template <class R>
struct AllConnected {
  using Output = std::string;
  std::vector<Side*> sides;
  Duration limit;
  std::optional<typename R::Timer> deadline = std::nullopt;

  Poll<Output> poll(Context& cx) {
    for (Side* side : sides) {
      for (;;) {
        auto next = side->tunnel->poll_next(cx);
        if (next.is_pending() || !next->has_value()) break;
        const auto& value = (*next)->value;
        if (const auto* e = std::get_if<SubsystemEvent::ConnectionEstablished>(&value)) side->connected.insert(e->router_id);
        if (const auto* c = std::get_if<SubsystemEvent::ConnectionClosed>(&value)) side->connected.erase(c->router_id);
      }
    }
    std::size_t missing = 0;
    for (Side* side : sides) missing += sides.size() - 1 - side->connected.size();
    if (missing == 0) return std::string();
    if (!deadline) deadline.emplace(R::timer(limit));
    if (deadline->poll(cx).is_ready()) return std::to_string(missing) + " connection ends missing";
    return korvalen_base::task::Pending;
  }
};

// Each side learns the others' router infos; each dials every later one.
template <class R>
Async<std::string> dial_all(std::vector<Side*> sides, Duration limit) {
  for (Side* a : sides) {
    for (Side* b : sides) {
      if (a != b) a->table->insert(b->router.info);
    }
  }
  for (std::size_t i = 0; i < sides.size(); ++i) {
    for (std::size_t j = i + 1; j < sides.size(); ++j) {
      if (!sides[i]->tunnel->connect(sides[j]->id())) co_return std::string("connect refused");
    }
  }
  AllConnected<R> all{sides, limit};
  auto outcome = co_await all;
  co_return outcome;
}

// The SSU2 and manager lines of a failed run, to see where it stopped.
void print_logs(const korvalen_base::log::CaptureLogs& logs) {
  std::size_t shown = 0;
  for (const auto& event : logs.events()) {
    if (event.target.rfind("korvalen::ssu2", 0) != 0 && event.target.rfind("korvalen::transport", 0) != 0) continue;
    std::string line = event.target + " " + event.message;
    for (const auto& field : event.fields) line += " " + field.name + "=" + field.value;
    std::fprintf(stderr, "%s\n", line.c_str());
    if (++shown == 200) return;
  }
}

TEST(ManagerOverSsu2, ThreeRoutersOnTheProductionRuntimeAllConnect) {
  using R = korvalen_runtime::runtime::AsyncRuntime;
  korvalen_base::log::CaptureLogs logs;
  std::vector<std::unique_ptr<Side>> sides;
  {
    korvalen_runtime::runtime::Executor executor(2);
    auto outcome = executor.block_on([](std::vector<std::unique_ptr<Side>>* sides) -> Async<std::string> {
      for (std::uint8_t seed : {21, 22, 23}) sides->push_back(co_await start_side<R>(IpAddr::loopback_v4(), seed));
      std::vector<Side*> raw;
      for (auto& side : *sides) raw.push_back(side.get());
      auto failure = co_await dial_all<R>(raw, 20s);
      for (auto& side : *sides) {
        side->tunnel.reset();
        side->netdb.reset();
      }
      co_return failure;
    }(&sides));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, "");
    if (!outcome->empty()) print_logs(logs);
    executor.shutdown();
  }
  EXPECT_EQ(logs.count("starting ssu2"), 3u);
  EXPECT_EQ(logs.count("session accepted"), 6u);
}

TEST(ManagerOverSsu2, TwelveRoutersOverLossyDuplicatingLinksAllConnect) {
  using R = korvalen_runtime::sim::SimRuntime;
  korvalen_runtime::sim::Simulation sim(5);
  sim.set_default_link({.latency = 5ms, .jitter = 20ms, .drop_rate = 0.05, .duplicate_rate = 0.05});
  std::vector<std::unique_ptr<Side>> sides;
  std::vector<Side*> raw;
  for (std::uint8_t i = 0; i < 12; ++i) {
    auto& host = sim.add_host(IpAddr::v4(10, 0, 1, static_cast<std::uint8_t>(i + 1)));
    auto side = host.block_on(start_side<R>(host.ip(), static_cast<std::uint8_t>(40 + i)));
    ASSERT_TRUE(side);
    raw.push_back(side->get());
    sides.push_back(std::move(*side));
  }
  auto outcome = sim.block_on(dial_all<R>(raw, 120s), 600s);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, "");
  for (auto& side : sides) {
    side->tunnel.reset();
    side->netdb.reset();
  }
  sim.run_for(1s);
}

}  // namespace
}  // namespace korvalen_core::transport
