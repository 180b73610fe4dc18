// Two routers in one process, each with a whole transport manager (builder, both subsystems'
// services, a network database that answers router-info queries from a table, and the real
// NTCP2 transport on a listener of its own): one dials the other through the tunnel manager's
// service, 1,000 messages of mixed sizes go each way through TransportService::send and must
// arrive whole and in order as message batches at the other side's service; then one router's
// manager ends and the other sees the session closed with the reason its end of the socket gave.
// The same runs on the production runtime over loopback and on the simulated runtime over a
// lossless and a slow link.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "korvalen-core/events/event_manager.hpp"
#include "korvalen-core/transport/ntcp2/bindings.hpp"
#include "korvalen-core/transport/ntcp2/tests/exchange.hpp"
#include "korvalen-core/transport/testing/async_manager.hpp"
#include "korvalen-core/transport/testing/async_ntcp2.hpp"
#include "korvalen-core/transport/testing/sim_manager.hpp"
#include "korvalen-core/transport/testing/sim_ntcp2.hpp"
#include "korvalen-core/transport/transport_manager_builder.hpp"
#include "korvalen-base/log/capture.hpp"
#include "korvalen-base/metrics/recorder.hpp"
#include "korvalen-runtime/runtime/async_runtime.hpp"
#include "korvalen-runtime/runtime/executor.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"
#include "korvalen-runtime/sim/simulation.hpp"

namespace korvalen_core::transport {
namespace {

using korvalen_base::net::IpAddr;
using korvalen_base::net::SocketAddr;
using korvalen_base::task::Async;
using korvalen_base::task::Context;
using korvalen_base::task::Duration;
using korvalen_base::task::Poll;
using korvalen_base::task::Unit;
using ntcp2::testing::payload_matches;
using ntcp2::testing::size_of;
using ntcp2::testing::test_message;
using ntcp2::testing::TestRouter;
using namespace std::chrono_literals;

constexpr std::size_t kMessages = 1000;
constexpr Duration kEventTimeout = 60s;

// The network database's part: router-info queries answered from a table (the found router
// info goes into the profile storage first, as the database does), everything else ignored.
struct RouterTable {
  std::mutex lock;
  std::map<primitives::RouterId, primitives::RouterInfo> routers;

  std::optional<primitives::RouterInfo> find(const primitives::RouterId& id) {
    std::lock_guard guard(lock);
    auto it = routers.find(id);
    if (it == routers.end()) return std::nullopt;
    return it->second;
  }
  void insert(primitives::RouterInfo info) {
    std::lock_guard guard(lock);
    auto id = info.identity.id();
    routers.insert_or_assign(std::move(id), std::move(info));
  }
};

template <class R>
struct NetDbTable {
  using Output = Unit;
  netdb::NetDbCommandReceiver commands;
  std::shared_ptr<RouterTable> table;
  profile::ProfileStorage<R> storage;

  Poll<Unit> poll(Context& cx) {
    for (;;) {
      auto next = commands.poll_recv(cx);
      if (next.is_pending()) return korvalen_base::task::Pending;
      auto command = next.take();
      if (!command) return Unit{};
      if (auto* query = std::get_if<netdb::NetDbAction::QueryRouterInfo>(&command->value)) {
        if (auto info = table->find(query->router_id)) {
          storage.add_router(std::move(*info));
          (void)query->tx.send(netdb::RouterInfoResult(Ok{}));
        } else {
          (void)query->tx.send(netdb::RouterInfoResult(err(error::QueryError::ValueNotFound)));
        }
      }
    }
  }
};

// Polls the manager until it ends, then drops it at once (its transport, sessions and sockets).
template <class R>
struct DriveManager {
  using Output = Unit;
  std::unique_ptr<TransportManager<R>> manager;
  std::shared_ptr<std::atomic<bool>> ended;
  // Keeps the event manager alive: the handle clones read its counters.
  std::shared_ptr<void> keep;

  Poll<Unit> poll(Context& cx) {
    if (manager->poll(cx).is_pending()) return korvalen_base::task::Pending;
    manager.reset();
    ended->store(true);
    return Unit{};
  }
};

template <class R>
struct EventManagerHolder {
  explicit EventManagerHolder(events::EventManager<R> m) : manager(std::move(m)) {}
  events::EventManager<R> manager;
};

// What the test holds of one router: its identity, both services and its database's table.
struct Side {
  TestRouter router;
  std::optional<TransportService> tunnel;
  std::optional<TransportService> netdb;
  std::shared_ptr<RouterTable> table;
  std::shared_ptr<std::atomic<bool>> manager_ended;

  primitives::RouterId id() const { return router.info.identity.id(); }
};

// Builds and spawns one router's transport manager on the calling task's executor (host).
template <class R>
Async<std::unique_ptr<Side>> start_side(IpAddr host) {
  auto listener = co_await R::TcpListener::bind(SocketAddr(host, 0));
  if (!listener) throw std::runtime_error("bind failed");
  const auto local = listener->local_address();
  if (!local) throw std::runtime_error("no local address");

  auto side = std::make_unique<Side>(Side{ntcp2::testing::make_router({.seed = std::nullopt, .net_id = 2, .address = *local}), std::nullopt,
                                          std::nullopt, std::make_shared<RouterTable>(),
                                          std::make_shared<std::atomic<bool>>(false)});
  auto& router = side->router;
  ntcp2::Ntcp2Context<R> context{std::move(listener),
                                 *local,
                                 router.ntcp2_key,
                                 router.iv,
                                 primitives::RouterAddress::new_published_ntcp2(router.ntcp2_key, router.iv,
                                                                                local->port(), host),
                                 host,
                                 true};

  auto storage = profile::ProfileStorage<R>::create({}, {});
  auto events = events::EventManager<R>::create(std::nullopt);
  auto holder = std::make_shared<EventManagerHolder<R>>(std::move(events.manager));
  auto ctx = router_context::RouterContext<R>::create(
      storage, side->id(), router.bytes, router.ntcp2_key, router.signing_key, 2, events.handle,
      korvalen_base::metrics::MetricsHandle::for_recorder(std::make_shared<korvalen_base::metrics::Recorder>()));

  TransportManagerBuilder<R> builder(ctx, router.info, /*allow_local=*/true);
  side->tunnel.emplace(builder.register_subsystem(subsystem::SubsystemKind::Tunnel));
  side->netdb.emplace(builder.register_subsystem(subsystem::SubsystemKind::NetDb));
  auto [handle, commands] = netdb::NetDbHandle::channel();
  builder.register_netdb_handle(std::move(handle));
  builder.register_ntcp2(std::move(context));
  auto manager = std::make_unique<TransportManager<R>>(std::move(builder).build());

  R::spawn(NetDbTable<R>{std::move(commands), side->table, storage});
  R::spawn(DriveManager<R>{std::move(manager), side->manager_ended, holder});
  co_return side;
}

// The next event of either service, nullopt when both streams ended or none came in time.
template <class R>
struct NextEvent {
  using Output = std::optional<std::pair<Side*, SubsystemEvent>>;
  Side* first;
  Side* second;
  std::optional<typename R::Timer> deadline = std::nullopt;

  Poll<Output> poll(Context& cx) {
    for (Side* side : {first, second}) {
      if (!side->tunnel) continue;
      auto next = side->tunnel->poll_next(cx);
      if (next.is_ready() && next->has_value()) return Output(std::in_place, side, std::move(**next));
    }
    if (!deadline) deadline.emplace(R::timer(kEventTimeout));
    if (deadline->poll(cx).is_ready()) return Output();
    return korvalen_base::task::Pending;
  }
};

template <class R>
Async<std::string> wait_for(Side& side, Side& other, bool established) {
  for (;;) {
    auto event = co_await NextEvent<R>{&side, &side};
    if (!event) co_return std::string(established ? "no ConnectionEstablished" : "no ConnectionClosed");
    const auto& value = event->second.value;
    if (established) {
      if (const auto* e = std::get_if<SubsystemEvent::ConnectionEstablished>(&value)) {
        if (e->router_id == other.id()) co_return std::string();
        co_return std::string("established with an unknown router");
      }
    } else if (const auto* c = std::get_if<SubsystemEvent::ConnectionClosed>(&value)) {
      if (c->router_id == other.id()) co_return std::string();
      co_return std::string("closed with an unknown router");
    }
    if (std::holds_alternative<SubsystemEvent::ConnectionFailure>(value)) co_return std::string("dial failed");
  }
}

// One direction of the exchange: what was sent, the message refused for a full channel, and
// how many of the other side's messages arrived in order.
struct Flow {
  Flow(Side* f, Side* t) : from(f), to(t) {}
  Side* from;
  Side* to;
  std::size_t sent = 0;
  std::optional<std::vector<std::uint8_t>> held;
  std::size_t received = 0;
};

template <class R>
std::string send_what_fits(Flow& flow) {
  while (flow.sent < kMessages) {
    auto message = flow.held ? std::move(*flow.held)
                             : test_message<R>(static_cast<std::uint32_t>(flow.sent), size_of(flow.sent));
    flow.held.reset();
    auto result = flow.from->tunnel->send(flow.to->id(), std::move(message));
    if (!result.ok()) {
      if (result.error().error != error::ChannelError::Full) return "send refused: " + error::debug(result.error().error);
      flow.held = std::move(result.error().message);
      return std::string();
    }
    ++flow.sent;
  }
  return std::string();
}

std::string take_batch(Flow& flow, const subsystem::ReceivedMessages& messages) {
  for (const auto& [from, message] : messages) {
    if (!(from == flow.from->id())) return "message from an unknown router";
    if (message.message_id != flow.received) {
      return "message " + std::to_string(message.message_id) + " arrived where " + std::to_string(flow.received) +
             " was due";
    }
    if (!payload_matches(message, size_of(flow.received))) return "payload of " + std::to_string(flow.received) + " differs";
    ++flow.received;
  }
  if (flow.received > kMessages) return "more messages than sent";
  return std::string();
}

// The messages go both ways over the open connection; empty on success.
template <class R>
Async<std::string> exchange(Side& a, Side& b) {
  Flow ab{&a, &b};
  Flow ba{&b, &a};
  while (ab.received < kMessages || ba.received < kMessages) {
    for (Flow* flow : {&ab, &ba}) {
      if (auto failure = send_what_fits<R>(*flow); !failure.empty()) co_return failure;
    }
    auto event = co_await NextEvent<R>{&a, &b};
    if (!event) {
      co_return "stalled after " + std::to_string(ab.received) + " and " + std::to_string(ba.received) + " messages";
    }
    auto* batch = std::get_if<SubsystemEvent::I2np>(&event->second.value);
    if (batch == nullptr) co_return std::string("unexpected connection event during the exchange");
    Flow& flow = event->first == &b ? ab : ba;
    if (auto failure = take_batch(flow, batch->messages); !failure.empty()) co_return failure;
  }
  co_return std::string();
}

// Connects a to b, exchanges the messages both ways, then ends b's manager; empty on success.
template <class R>
Async<std::string> expect_closed_with_io_error(const korvalen_base::log::CaptureLogs& logs, const Side& b);

template <class R>
Async<std::string> connect_exchange_and_end(Side& a, Side& b, const korvalen_base::log::CaptureLogs& logs) {
  a.table->insert(b.router.info);
  b.table->insert(a.router.info);
  if (!a.tunnel->connect(b.id())) co_return std::string("connect refused");
  if (auto failure = co_await wait_for<R>(a, b, true); !failure.empty()) co_return "a: " + failure;
  if (auto failure = co_await wait_for<R>(b, a, true); !failure.empty()) co_return "b: " + failure;
  if (!a.tunnel->is_connected(b.id()) || !b.tunnel->is_connected(a.id())) co_return std::string("not connected");

  if (auto failure = co_await exchange<R>(a, b); !failure.empty()) co_return failure;

  // Both of b's subsystems let go of their services: b's manager ends and drops its sessions.
  b.tunnel.reset();
  b.netdb.reset();
  if (auto failure = co_await wait_for<R>(a, b, false); !failure.empty()) co_return "a: " + failure;
  if (auto failure = co_await expect_closed_with_io_error<R>(logs, b); !failure.empty()) co_return failure;
  if (!b.manager_ended->load()) co_return std::string("b's manager still runs");
  auto refused = a.tunnel->send(b.id(), test_message<R>(0, 1));
  if (refused.ok() || refused.error().error != error::ChannelError::DoesntExist) {
    co_return std::string("send after the close was not refused with DoesntExist");
  }
  co_return std::string();
}

// Both routers dial each other at the same moment and each sends its messages as soon as its
// service sees the other connected: every message arrives, each side sees one connection that
// stays, and the messages then go both ways over it in order; empty on success.
template <class R>
Async<std::string> dial_each_other_and_exchange(Side& a, Side& b) {
  constexpr std::uint32_t kEarly = 200;
  a.table->insert(b.router.info);
  b.table->insert(a.router.info);
  if (!a.tunnel->connect(b.id()) || !b.tunnel->connect(a.id())) co_return std::string("connect refused");

  struct Early {
    Early(Side* f, Side* t) : from(f), to(t) {}
    Side* from;
    Side* to;
    std::uint32_t sent = 0;
    std::set<std::uint32_t> received;
    int established = 0;
    int closed = 0;
  };
  Early flows[] = {{&a, &b}, {&b, &a}};
  const auto arrived = [&] { return flows[0].received.size() == kEarly && flows[1].received.size() == kEarly; };
  int quiet = 0;
  for (int round = 0; round < 6000 && quiet < 100; ++round) {
    co_await R::delay(10ms);
    for (auto& flow : flows) {
      while (flow.sent < kEarly && flow.from->tunnel->is_connected(flow.to->id())) {
        if (!flow.from->tunnel->send(flow.to->id(), test_message<R>(flow.sent, size_of(flow.sent))).ok()) break;
        ++flow.sent;
      }
    }
    Context cx(korvalen_base::task::Waker::noop());
    for (auto& flow : flows) {
      // Events at the receiving side: `flow.to` hears of `flow.from`.
      Early& own = &flow == &flows[0] ? flows[1] : flows[0];
      for (;;) {
        auto next = flow.to->tunnel->poll_next(cx);
        if (next.is_pending() || !next->has_value()) break;
        const auto& value = (*next)->value;
        if (const auto* batch = std::get_if<SubsystemEvent::I2np>(&value)) {
          for (const auto& [from, message] : batch->messages) {
            if (!payload_matches(message, size_of(message.message_id))) co_return std::string("payload differs");
            if (!flow.received.insert(message.message_id).second) co_return std::string("message delivered twice");
          }
        } else if (std::holds_alternative<SubsystemEvent::ConnectionEstablished>(value)) {
          ++own.established;
        } else if (std::holds_alternative<SubsystemEvent::ConnectionClosed>(value)) {
          ++own.closed;
        }
      }
    }
    quiet = arrived() ? quiet + 1 : 0;
  }
  if (!arrived()) {
    co_return "messages lost: " + std::to_string(flows[0].received.size()) + " and " +
        std::to_string(flows[1].received.size()) + " of " + std::to_string(kEarly) + " arrived";
  }
  for (const auto& flow : flows) {
    if (flow.established != 1 || flow.closed != 0) {
      co_return "a side saw " + std::to_string(flow.established) + " connections and " +
          std::to_string(flow.closed) + " closes";
    }
  }
  co_return co_await exchange<R>(a, b);
}

// The manager's lines for closed sessions: (router id, reason) as logged.
std::vector<std::pair<std::string, std::string>> closed_lines(const korvalen_base::log::CaptureLogs& logs) {
  std::vector<std::pair<std::string, std::string>> lines;
  for (const auto& event : logs.events()) {
    if (event.target != "korvalen::transport-manager" || event.message != "connection closed") continue;
    lines.emplace_back(event.field("router_id").value_or(""), event.field("reason").value_or(""));
  }
  return lines;
}

// The manager hears of the end from its transport a little after the session told the
// subsystems; waits (bounded) for its line, then checks it names b and the peer's close.
template <class R>
Async<std::string> expect_closed_with_io_error(const korvalen_base::log::CaptureLogs& logs, const Side& b) {
  for (int i = 0; i < 1000 && closed_lines(logs).empty(); ++i) co_await R::delay(10ms);
  const auto lines = closed_lines(logs);
  if (lines.size() != 1) co_return "connection closed logged " + std::to_string(lines.size()) + " times";
  if (lines[0].first != fmt::format("{}", b.id())) co_return "closed line names " + lines[0].first;
  const auto expected = fmt::format("{}", error::TerminationReason(error::TerminationReason::Kind::IoError));
  if (lines[0].second != expected) co_return "closed with " + lines[0].second + " instead of " + expected;
  co_return std::string();
}

TEST(ManagerOverNtcp2, TwoRoutersOnTheProductionRuntimeExchangeInOrderAndClose) {
  using R = korvalen_runtime::runtime::AsyncRuntime;
  korvalen_base::log::CaptureLogs logs;
  std::unique_ptr<Side> a, b;
  {
    korvalen_runtime::runtime::Executor executor(2);
    auto outcome = executor.block_on([](std::unique_ptr<Side>* a, std::unique_ptr<Side>* b,
                                        const korvalen_base::log::CaptureLogs* logs) -> Async<std::string> {
      *a = co_await start_side<R>(IpAddr::loopback_v4());
      *b = co_await start_side<R>(IpAddr::loopback_v4());
      auto failure = co_await connect_exchange_and_end<R>(**a, **b, *logs);
      (*a)->tunnel.reset();
      (*a)->netdb.reset();
      co_return failure;
    }(&a, &b, &logs));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, "");
    executor.shutdown();
  }
  EXPECT_EQ(logs.count("starting ntcp2"), 2u);
}

TEST(ManagerOverNtcp2, TwoRoutersOnTheSimulatedRuntimeOverLosslessAndSlowLinks) {
  using R = korvalen_runtime::sim::SimRuntime;
  struct Case {
    const char* name;
    korvalen_runtime::sim::LinkConfig link;
  };
  const Case cases[] = {
      {"lossless", {.latency = 1ms}},
      {"slow", {.latency = 80ms, .jitter = 20ms, .bandwidth = 4'000'000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    korvalen_base::log::CaptureLogs logs;
    korvalen_runtime::sim::Simulation sim(11);
    sim.set_default_link(c.link);
    auto& host_a = sim.add_host(IpAddr::v4(10, 0, 0, 1));
    auto& host_b = sim.add_host(IpAddr::v4(10, 0, 0, 2));
    auto a = host_a.block_on(start_side<R>(host_a.ip()));
    auto b = host_b.block_on(start_side<R>(host_b.ip()));
    ASSERT_TRUE(a && b);
    auto outcome = host_a.block_on(connect_exchange_and_end<R>(**a, **b, logs), 600s);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, "");
    (*a)->tunnel.reset();
    (*a)->netdb.reset();
    sim.run_for(1s);
    EXPECT_TRUE((*a)->manager_ended->load());
  }
}

TEST(ManagerOverNtcp2, RoutersDialingEachOtherAtOnceKeepOneConnectionOnTheProductionRuntime) {
  using R = korvalen_runtime::runtime::AsyncRuntime;
  std::unique_ptr<Side> a, b;
  {
    korvalen_runtime::runtime::Executor executor(2);
    auto outcome = executor.block_on([](std::unique_ptr<Side>* a, std::unique_ptr<Side>* b) -> Async<std::string> {
      *a = co_await start_side<R>(IpAddr::loopback_v4());
      *b = co_await start_side<R>(IpAddr::loopback_v4());
      auto failure = co_await dial_each_other_and_exchange<R>(**a, **b);
      for (Side* side : {a->get(), b->get()}) {
        side->tunnel.reset();
        side->netdb.reset();
      }
      co_return failure;
    }(&a, &b));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, "");
    executor.shutdown();
  }
}

// On the simulated runtime both dials start at the same virtual instant, so each router sees
// both connections complete and has to choose.
TEST(ManagerOverNtcp2, RoutersDialingEachOtherAtOnceKeepOneConnectionOnTheSimulatedRuntime) {
  using R = korvalen_runtime::sim::SimRuntime;
  for (auto latency : {1ms, 40ms}) {
    SCOPED_TRACE(latency.count());
    korvalen_base::log::CaptureLogs logs;
    korvalen_runtime::sim::Simulation sim(23);
    sim.set_default_link({.latency = latency});
    auto& host_a = sim.add_host(IpAddr::v4(10, 0, 0, 1));
    auto& host_b = sim.add_host(IpAddr::v4(10, 0, 0, 2));
    auto a = host_a.block_on(start_side<R>(host_a.ip()));
    auto b = host_b.block_on(start_side<R>(host_b.ip()));
    ASSERT_TRUE(a && b);
    auto outcome = host_a.block_on(dial_each_other_and_exchange<R>(**a, **b), 600s);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, "");
    EXPECT_EQ(logs.count("both routers dialed, keeping the other connection") +
                  logs.count("outbound connection pending, rejecting inbound connection"),
              1u);
    for (auto* side : {a->get(), b->get()}) {
      side->tunnel.reset();
      side->netdb.reset();
    }
    sim.run_for(1s);
  }
}

}  // namespace
}  // namespace korvalen_core::transport
