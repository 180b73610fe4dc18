// A router with the real network database and five floodfills, each with a real transport
// manager and the real NTCP2 transport; the floodfills' network databases are test consumers
// that record every message reaching them. The router's exploratory pool is a test pool without
// tunnels. Runs on simulated hosts, and the publication also on the production runtime over
// 127.0.0.1.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "korvalen-core/events/event_manager.hpp"
#include "korvalen-core/i2np/database/lookup.hpp"
#include "korvalen-core/i2np/database/search_reply.hpp"
#include "korvalen-core/i2np/database/store.hpp"
#include "korvalen-core/netdb/netdb.hpp"
#include "korvalen-core/netdb/testing/sim_netdb.hpp"
#include "korvalen-core/netdb/tests/fixtures.hpp"
#include "korvalen-core/transport/ntcp2/bindings.hpp"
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

namespace korvalen_core::netdb::testing {
namespace {

using korvalen_base::net::IpAddr;
using korvalen_base::net::SocketAddr;
using korvalen_base::task::Async;
using korvalen_base::task::Context;
using korvalen_base::task::Poll;
using korvalen_base::task::Unit;
using primitives::RouterId;
using namespace std::chrono_literals;

// What a floodfill's network database received over its transport sessions.
struct Inbox {
  // Guards `messages`, which a consumer task appends to while the test counts or takes them.
  std::mutex lock;
  std::vector<std::pair<RouterId, i2np::Message>> messages;

  // Copies the matches out under the lock, in order of arrival, so the caller can look at them
  // without holding it.
  std::vector<std::pair<RouterId, i2np::Message>> of_type(i2np::MessageType type) {
    std::lock_guard guard(lock);
    std::vector<std::pair<RouterId, i2np::Message>> out;
    for (const auto& entry : messages) {
      if (entry.second.message_type == type) out.push_back(entry);
    }
    return out;
  }
};

// Takes the place of a floodfill's database: each poll empties the service until it is pending,
// files the I2NP batches in the inbox and drops the other events. It ends when its service ends.
struct Consumer {
  using Output = Unit;
  transport::TransportService service;
  std::shared_ptr<Inbox> inbox;
  Poll<Unit> poll(Context& cx) {
    for (;;) {
      auto next = service.poll_next(cx);
      if (next.is_pending()) return korvalen_base::task::Pending;
      auto event = next.take();
      if (!event) return Unit{};
      if (auto* batch = std::get_if<transport::SubsystemEvent::I2np>(&event->value)) {
        std::lock_guard guard(inbox->lock);
        for (auto& entry : batch->messages) inbox->messages.push_back(std::move(entry));
      }
    }
  }
};

// Reads a service so its channel never fills; ends with it.
struct Drain {
  using Output = Unit;
  transport::TransportService service;
  Poll<Unit> poll(Context& cx) {
    for (;;) {
      auto next = service.poll_next(cx);
      if (next.is_pending()) return korvalen_base::task::Pending;
      if (!next.take()) return Unit{};
    }
  }
};

// Reads and drops commands (the floodfills' own publications).
struct Ignore {
  using Output = Unit;
  NetDbCommandReceiver commands;
  Poll<Unit> poll(Context& cx) {
    // Loops until the channel is pending, so a burst of commands is emptied in one poll and the
    // receiver is left waiting to wake the task.
    for (;;) {
      auto next = commands.poll_recv(cx);
      if (next.is_pending()) return korvalen_base::task::Pending;
      if (!next.take()) return Unit{};
    }
  }
};

// Owns a transport manager as a spawned task. Setting the stop flag wakes nobody, so besides the
// manager's own wake-ups a 100 ms timer brings the task back to look at it.
template <class R>
struct DriveManager {
  using Output = Unit;
  std::unique_ptr<transport::TransportManager<R>> manager;
  // Type-erased owner of the event manager, held so that it lives as long as this task.
  std::shared_ptr<void> keep;
  std::shared_ptr<std::atomic<bool>> stop;
  std::optional<typename R::Timer> tick;
  Poll<Unit> poll(Context& cx) {
    // Looked at before the manager is polled: once the flag is set the manager is destroyed here,
    // inside its own task, and is not polled again.
    if (stop->load()) {
      manager.reset();
      return Unit{};
    }
    if (manager->poll(cx).is_ready()) return Unit{};
    // Looks at the stop flag now and then.
    if (!tick || tick->poll(cx).is_ready()) {
      // A new timer has to be polled at once, because polling is what registers this task to be
      // woken. Without that the flag would go unseen until the manager had something to do.
      tick.emplace(R::timer(100ms));
      (void)tick->poll(cx);
    }
    return korvalen_base::task::Pending;
  }
};

// Gives the event manager a place on the heap, so that DriveManager can hold it through a
// `shared_ptr<void>`.
template <class R>
struct EventManagerHolder {
  explicit EventManagerHolder(events::EventManager<R> m) : manager(std::move(m)) {}
  events::EventManager<R> manager;
};

// What a test keeps of a started router. `tunnel` is filled for each node; `pool`, `netdb_tx` and
// `handle` only for one that runs the real database, whose `inbox` then stays empty because no
// consumer writes to it.
struct Node {
  explicit Node(TestRouter r) : router(std::move(r)) {}
  TestRouter router;
  std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
  std::optional<tunnel::pool::TunnelPoolEnds> pool;  // the router's test pool
  // The sending end of the channel the real database reads. The tests send nothing on it; holding
  // it keeps the channel from ending.
  std::optional<korvalen_base::task::Sender<i2np::Message>> netdb_tx;
  // The tunnel subsystem's view of the transport sessions. One test dials through it, another
  // moves it into its Peer to exchange messages.
  std::optional<transport::TransportService> tunnel;
  std::optional<NetDbHandle> handle;
};

// Binds a listener on `host`, builds a transport manager with the real NTCP2 transport and
// spawns it; the router's node runs the real network database over `stored`, a floodfill's a
// consumer.
template <class R>
Async<std::unique_ptr<Node>> start_node(IpAddr host, std::uint64_t seed, bool floodfill,
                                        std::vector<std::vector<std::uint8_t>> stored,
                                        std::shared_ptr<std::atomic<bool>> stop, bool floodfill_netdb = false) {
  // Port 0 lets the system pick a free port, so the bound address has to be read back before the
  // router info that publishes it can be made.
  auto listener = co_await R::TcpListener::bind(SocketAddr(host, 0));
  if (!listener) throw std::runtime_error("bind failed");
  const auto local = *listener->local_address();
  // The capabilities announce a floodfill with `Lf` and an ordinary router with `L`. The flag thus
  // sets what other routers see, and further down it helps to decide which database the node runs.
  auto node = std::make_unique<Node>(make_router(seed, floodfill ? "Lf" : "L", local));
  auto& router = node->router;
  // The published address must carry the same static key, IV and port as the listener; a peer that
  // dials from the router info could not complete the NTCP2 handshake otherwise.
  transport::ntcp2::Ntcp2Context<R> context{std::move(listener),
                                            local,
                                            router.static_key,
                                            router.iv,
                                            primitives::RouterAddress::new_published_ntcp2(
                                                router.static_key, router.iv, local.port(), host),
                                            host,
                                            true};
  // The serialized router infos in `stored` are what the node knows of the network at its start.
  // With an empty list it begins without a router to dial.
  auto storage = profile::ProfileStorage<R>::create(stored, {});
  auto events = events::EventManager<R>::create(std::nullopt);
  auto holder = std::make_shared<EventManagerHolder<R>>(std::move(events.manager));
  auto ctx = router_context::RouterContext<R>::create(
      storage, router.id(), router.bytes, router.static_key, router.signing_key, 2, events.handle,
      korvalen_base::metrics::MetricsHandle::for_recorder(std::make_shared<korvalen_base::metrics::Recorder>()));
  // The tests run on private and loopback addresses, so local addresses have to be allowed.
  transport::TransportManagerBuilder<R> builder(ctx, router.info, /*allow_local=*/true);
  // Services and handles are taken from or given to the builder before build(), which consumes it.
  node->tunnel.emplace(builder.register_subsystem(subsystem::SubsystemKind::Tunnel));
  auto netdb_service = builder.register_subsystem(subsystem::SubsystemKind::NetDb);
  // A floodfill gets the recording consumer unless `floodfill_netdb` asks for the real database; a
  // router that is no floodfill gets the real one in either case. The consumer branch still
  // registers a handle, and Ignore empties its commands.
  if (floodfill && !floodfill_netdb) {
    auto [handle, commands] = NetDbHandle::channel();
    builder.register_netdb_handle(std::move(handle));
    R::spawn(Ignore{std::move(commands)});
    R::spawn(Consumer{std::move(netdb_service), node->inbox});
  } else {
    // The pool is only a pair of channel ends. The node keeps the far end and nothing builds
    // tunnels on it, so the database has to reach floodfills directly.
    auto [pool_handle, pool_ends] = tunnel::pool::make_tunnel_pool_channels(tunnel::pool::TunnelPoolConfig{"exploratory"});
    node->pool.emplace(std::move(pool_ends));
    auto [netdb_tx, netdb_rx] = korvalen_base::task::channel<i2np::Message>(32);
    node->netdb_tx.emplace(std::move(netdb_tx));
    auto [netdb, handle] = NetDb<R>::create(ctx, floodfill, std::move(netdb_service), std::move(pool_handle),
                                            std::move(netdb_rx));
    // Copied before the move on the next line, so the test and the transport manager hold handles
    // to the same database.
    node->handle.emplace(handle);
    builder.register_netdb_handle(std::move(handle));
    R::spawn(std::move(netdb));
  }
  builder.register_ntcp2(std::move(context));
  auto manager = std::make_unique<transport::TransportManager<R>>(std::move(builder).build());
  // From here on the manager belongs to its task; the test can end it only through the stop flag.
  R::spawn(DriveManager<R>{std::move(manager), holder, stop, std::nullopt});
  co_return node;
}

// Works out the expected order apart from the database's own table walk. Only the target is turned
// into a routing key, while the candidates are compared by their plain ids. I2P routing keys
// change with the UTC day, so `seconds` has to come from the clock of the runtime under test.
std::vector<RouterId> by_routing_distance(std::vector<RouterId> ids, const RouterId& key_of, std::int64_t seconds) {
  const auto key = key_of.to_bytes();
  const auto target = routing_key_at(key, seconds);
  std::sort(ids.begin(), ids.end(), [&](const RouterId& a, const RouterId& b) {
    return Distance::between(a.to_bytes(), target.bytes) < Distance::between(b.to_bytes(), target.bytes);
  });
  return ids;
}

// Checks what the floodfills received of the router's publication: one verified store for each
// of the `expected` floodfills, with the logged reply token, and nothing for the others.
template <class R>
std::string check_publication(const korvalen_base::log::CaptureLogs& logs, const Node& router,
                              const std::vector<std::unique_ptr<Node>>& floodfills,
                              const std::vector<RouterId>& expected) {
  // The result is empty on success and otherwise names the first mismatch, so a test that compares
  // it with an empty string prints the reason.
  auto published = logs.find("publish router info");
  if (!published) return "no publication logged";
  // The token is compared as text, as it was logged. A missing field becomes an empty string,
  // which no number prints as, so the comparison below then fails.
  const auto token = published->field("reply_token").value_or("");
  for (const auto& floodfill : floodfills) {
    const auto stores = floodfill->inbox->of_type(i2np::MessageType::DatabaseStore);
    const bool chosen = std::find(expected.begin(), expected.end(), floodfill->router.id()) != expected.end();
    if (!chosen) {
      if (!stores.empty()) return "a floodfill that is not among the closest got a store";
      continue;
    }
    // Exactly one: a repeated store to the same floodfill is a failure just like a missing one.
    if (stores.size() != 1) return "a chosen floodfill got " + std::to_string(stores.size()) + " stores";
    const auto& [from, message] = stores.front();
    if (from != router.router.id()) return "store from another router";
    auto store = i2np::database::DatabaseStore::parse<R>(message.payload);
    if (!store) return "store does not parse (or its router info does not verify)";
    const auto* info = std::get_if<primitives::RouterInfo>(&store->payload.value);
    if (!info || info->identity.id() != router.router.id()) return "store carries another router info";
    if (!std::equal(store->key.begin(), store->key.end(), router.router.info.identity.hash().begin())) {
      return "store key is not the router's hash";
    }
    // The router has no tunnel to be answered through, so the acknowledgement must be requested
    // for the router itself.
    const auto* reply = std::get_if<i2np::database::ReplyType::Router>(&store->reply.value);
    if (!reply) return "store asks for no direct reply";
    if (reply->router_id != router.router.id()) return "reply goes to another router";
    if (std::to_string(reply->reply_token) != token) return "reply token differs from the logged one";
  }
  return "";
}

// Five floodfills with recording consumers and one router with the real database. The floodfills
// are started first, because the router's storage is filled from their finished router infos.
struct SimNetwork {
  explicit SimNetwork(std::size_t known) : sim(21) {
    std::vector<std::vector<std::uint8_t>> stored;
    for (std::size_t i = 0; i < 5; ++i) {
      auto& host = sim.add_host(IpAddr::v4(10, 0, 0, static_cast<std::uint8_t>(10 + i)));
      auto node = host.block_on(start_node<R>(host.ip(), 50 + i, true, {}, stop));
      floodfills.push_back(std::move(*node));
      // With `known` at 2, the router stores floodfills 0 and 1. Floodfills 2 to 4 run all the
      // same, so a store that wrongly reached them would be recorded.
      if (i < known) stored.push_back(floodfills.back()->router.bytes);
    }
    auto& host = sim.add_host(IpAddr::v4(10, 0, 0, 1));
    router = std::move(*host.block_on(start_node<R>(host.ip(), 40, false, stored, stop)));
  }
  // One simulated second covers several of the 100 ms ticks, so each DriveManager sees the flag
  // and destroys its manager while the simulation still exists.
  ~SimNetwork() {
    stop->store(true);
    sim.run_for(1s);
  }

  using R = korvalen_runtime::sim::SimRuntime;
  // Declared before the nodes and therefore destroyed after them and the channel ends they hold.
  korvalen_runtime::sim::Simulation sim;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::unique_ptr<Node>> floodfills;
  std::unique_ptr<Node> router;

  // The first `count` floodfills, in the order the constructor stored them, so `ids(known)` is
  // exactly the set the router was given.
  std::vector<RouterId> ids(std::size_t count) const {
    std::vector<RouterId> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(floodfills[i]->router.id());
    return out;
  }
  // Seconds since the epoch on the simulated clock, not a day number; by_routing_distance passes
  // them to routing_key_at.
  std::int64_t today() const {
    return std::chrono::duration_cast<std::chrono::seconds>(korvalen_runtime::sim::SimRuntime::time_since_epoch()).count();
  }
};

// With five known floodfills just the three closest may get the store; with two known, both must
// get it and the other three nothing.
TEST(NetDbAcceptance, PublicationReachesTheThreeClosestFloodfillsOverNtcp2) {
  for (std::size_t known : {5u, 2u}) {
    SCOPED_TRACE(known);
    // Made before the network so that it catches the publication's entry, and made anew in each
    // pass so that find() cannot return the entry of the pass before.
    korvalen_base::log::CaptureLogs logs;
    SimNetwork net(known);
    // The transport manager publishes 10 s after it is built.
    net.sim.run_for(30s);
    const auto closest = by_routing_distance(net.ids(known), net.router->router.id(), net.today());
    // With two known floodfills the range ends at begin() + 2; a fixed 3 would run past the end.
    const std::vector<RouterId> expected(closest.begin(), closest.begin() + std::min<std::size_t>(3, known));
    EXPECT_EQ(check_publication<korvalen_runtime::sim::SimRuntime>(logs, *net.router, net.floodfills, expected), "");
  }
}

// Dialling a router whose info is not in storage makes the transport manager ask the database for
// it, and that query is what the floodfills are expected to see.
TEST(NetDbAcceptance, WithoutTunnelsTheManagersRouterInfoQueryReachesAFloodfillDirectly) {
  korvalen_base::log::CaptureLogs logs;
  SimNetwork net(5);
  const auto unknown = make_router(99, "L").id();
  ASSERT_TRUE(net.router->tunnel->connect(unknown));
  const auto closest = by_routing_distance(net.ids(5), unknown, net.today());
  // The floodfills stay silent, so every 1.6 s the next closest one is asked.
  for (std::size_t step = 0; step < 3; ++step) {
    SCOPED_TRACE(step);
    // The checks fall at 1 s, 2.6 s and 4.2 s, between the queries at 0 s, 1.6 s and 3.2 s, so
    // one, two and then three floodfills have been asked.
    net.sim.run_for(step == 0 ? 1s : 1600ms);
    for (std::size_t i = 0; i < closest.size(); ++i) {
      // Always finds one, since `closest` is a reordering of these same floodfills' ids.
      const auto& floodfill = *std::find_if(net.floodfills.begin(), net.floodfills.end(),
                                            [&](const auto& f) { return f->router.id() == closest[i]; });
      const auto lookups = floodfill->inbox->of_type(i2np::MessageType::DatabaseLookup);
      // The inboxes are never emptied, so the counts add up: at step 1 the two closest have one
      // lookup each and the other three none. A second query to the same floodfill would show as
      // 2.
      ASSERT_EQ(lookups.size(), i <= step ? 1u : 0u) << i;
      if (lookups.empty()) continue;
      const auto& [from, message] = lookups.front();
      EXPECT_EQ(from, net.router->router.id());
      // An I2NP lookup without excluded peers: 32 bytes of key, 32 of sender, 1 of flags and 2 for
      // the count of excluded peers make 67.
      ASSERT_EQ(message.payload.size(), 67u);
      // The flags follow the two hashes at offset 64. 0x08 asks for a router info, and its clear
      // lowest bit asks for a direct reply instead of one through a tunnel.
      EXPECT_EQ(message.payload[64], 0x08);
      auto lookup = i2np::database::DatabaseLookup::parse(message.payload);
      ASSERT_TRUE(lookup);
      EXPECT_EQ(lookup->reply.router_id(), net.router->router.id());
      EXPECT_TRUE(std::equal(lookup->key.begin(), lookup->key.end(), unknown.to_bytes().begin()));
    }
  }
}

// A peer speaking NTCP2 to a floodfill: its own transport manager, whose network-database
// service the test drives (messages to send in, everything received out).
struct Peer {
  using Output = Unit;
  transport::TransportService service;
  std::shared_ptr<Inbox> inbox;
  // Guards `outgoing`. Both are shared because the peer is moved into its task, while the test
  // keeps copies to queue messages through.
  std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::pair<RouterId, std::vector<std::uint8_t>>>> outgoing =
      std::make_shared<std::vector<std::pair<RouterId, std::vector<std::uint8_t>>>>();
  std::optional<korvalen_runtime::sim::SimRuntime::Timer> tick;
  Poll<Unit> poll(Context& cx) {
    for (;;) {
      auto next = service.poll_next(cx);
      // Leaves only this loop, unlike in Consumer: the queued messages below still have to be
      // handled when no event is waiting.
      if (next.is_pending()) break;
      auto event = next.take();
      if (!event) return Unit{};
      if (auto* batch = std::get_if<transport::SubsystemEvent::I2np>(&event->value)) {
        std::lock_guard guard(inbox->lock);
        for (auto& entry : batch->messages) inbox->messages.push_back(std::move(entry));
      }
    }
    {
      std::lock_guard guard(*lock);
      for (auto it = outgoing->begin(); it != outgoing->end();) {
        if (!service.is_connected(it->first)) {
          (void)service.connect(it->first);
          // The message stays queued until the session is up. Later polls may dial again in the
          // meantime, which is why the result of connect() is ignored.
          ++it;
          continue;
        }
        (void)service.send(it->first, std::move(it->second));
        // Erased whatever send() returned, since the bytes were handed over with the move and
        // cannot be sent again.
        it = outgoing->erase(it);
      }
    }
    // Queueing a message wakes nobody, so each poll sets a new 50 ms timer, polled at once to
    // register the task, and the queue is looked at again when it fires.
    tick.emplace(korvalen_runtime::sim::SimRuntime::timer(50ms));
    (void)tick->poll(cx);
    return korvalen_base::task::Pending;
  }
};

// The floodfill keeps a router's publication, answers a peer's lookups on the peer's own
// session, and keeps, acknowledges and floods none of the peer's bad stores.
TEST(NetDbAcceptance, FloodfillAnswersAPeerOverNtcp2AndRefusesItsBadStores) {
  using R = korvalen_runtime::sim::SimRuntime;
  korvalen_base::log::CaptureLogs logs;
  korvalen_runtime::sim::Simulation sim(31);
  // The router infos made further down are dated against this start, in milliseconds, so the two
  // have to change together.
  sim.set_wall_clock_start(std::chrono::seconds(1'700'000'600));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // Each node is started after those it has to know: F2 first, then F1 with F2 stored, then A and
  // the peer with F1 stored.
  auto& f2_host = sim.add_host(IpAddr::v4(10, 0, 1, 2));
  auto f2 = std::move(*f2_host.block_on(start_node<R>(f2_host.ip(), 71, true, {}, stop)));
  auto& f1_host = sim.add_host(IpAddr::v4(10, 0, 1, 1));
  // The last argument gives F1 the real database in its floodfill role. F2 keeps the recording
  // consumer, so whatever F1 floods to it can be counted.
  auto f1 = std::move(*f1_host.block_on(start_node<R>(f1_host.ip(), 70, true, {f2->router.bytes}, stop, true)));
  auto& a_host = sim.add_host(IpAddr::v4(10, 0, 1, 3));
  auto a = std::move(*a_host.block_on(start_node<R>(a_host.ip(), 72, false, {f1->router.bytes}, stop)));
  auto& peer_host = sim.add_host(IpAddr::v4(10, 0, 1, 4));
  auto peer_node = std::move(*peer_host.block_on(start_node<R>(peer_host.ip(), 73, true, {f1->router.bytes}, stop)));
  // The peer's node was built with a consumer of its database messages; the peer sends through
  // the tunnel subsystem's service, which reaches the same sessions.
  Peer peer{std::move(*peer_node->tunnel), std::make_shared<Inbox>(), std::make_shared<std::mutex>(),
            std::make_shared<std::vector<std::pair<RouterId, std::vector<std::uint8_t>>>>(), std::nullopt};
  // The shared pointers are copied out before the peer is moved into its task.
  auto outgoing = peer.outgoing;
  auto lock = peer.lock;
  // What F1 sends back is split between two inboxes: database messages reach the node's own
  // consumer, and the peer records what the tunnel service is handed.
  auto inbox = peer_node->inbox;
  auto acknowledgements = peer.inbox;  // DeliveryStatus is no database message
  peer_host.spawn(std::move(peer));
  sim.run_for(30s);  // A publishes 10 s after start
  // Stops here when no store was logged, because the lookups below need F1 to hold A's router
  // info.
  ASSERT_TRUE(logs.contains("router info store"));
  const auto f1_id = f1->router.id();
  const auto peer_id = peer_node->router.id();
  // Only queues the message; it leaves once the simulation runs and the peer is polled. The
  // expiration counts from the simulated time of the call, so the message is still valid then.
  auto send = [&](i2np::MessageType type, std::vector<std::uint8_t> payload) {
    auto bytes = i2np::MessageBuilder::short_form()
                     .with_message_type(type)
                     .with_message_id(5)
                     .with_expiration(R::time_since_epoch() + 60s)
                     .with_payload(payload)
                     .build();
    std::lock_guard guard(*lock);
    outgoing->emplace_back(f1_id, std::move(bytes).value());
  };
  // Takes the messages and leaves the inbox empty, so each call returns only what came since the
  // one before.
  auto answers = [&] {
    std::lock_guard guard(inbox->lock);
    auto out = std::move(inbox->messages);
    inbox->messages.clear();
    return out;
  };
  const auto a_key = a->router.info.identity.hash();
  auto lookup_a = [&] { send(i2np::MessageType::DatabaseLookup, direct_router_info_lookup_payload(a_key, peer_id)); };
  lookup_a();
  sim.run_for(5s);
  auto first = answers();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first.front().first, f1_id);
  ASSERT_EQ(first.front().second.message_type, i2np::MessageType::DatabaseStore);
  auto found = i2np::database::DatabaseStore::parse<R>(first.front().second.payload);
  ASSERT_TRUE(found);
  EXPECT_EQ(std::get<primitives::RouterInfo>(found->payload.value).identity.id(), a->router.id());
  // Kept to show after the bad stores that F1 still answers with the same bytes.
  const auto a_bytes = first.front().second.payload;

  // An unknown key: a search reply naming F2.
  const KeyBytes unknown{};
  send(i2np::MessageType::DatabaseLookup, direct_router_info_lookup_payload(unknown, peer_id));
  sim.run_for(5s);
  auto missing = answers();
  ASSERT_EQ(missing.size(), 1u);
  ASSERT_EQ(missing.front().second.message_type, i2np::MessageType::DatabaseSearchReply);
  auto reply = i2np::database::DatabaseSearchReply::parse(missing.front().second.payload);
  ASSERT_TRUE(reply);
  // The floodfills it knows: F2, and the peer (itself a floodfill).
  EXPECT_EQ(std::set<RouterId>(reply->routers.begin(), reply->routers.end()),
            (std::set<RouterId>{f2->router.id(), peer_id}));
  EXPECT_EQ(RouterId::from(reply->from), f1_id);

  // Bad stores and garbage lookups, each asking for an acknowledgement.
  const auto f2_stores_before = f2->inbox->of_type(i2np::MessageType::DatabaseStore).size();
  // Every well-formed bad store asks for an acknowledgement, so silence means that it was refused
  // and not that no answer was wanted.
  const i2np::database::ReplyType ask_ack{i2np::database::ReplyType::Router{9, peer_id}};
  // The key is passed apart from the router info so that a store can be built in which the two
  // disagree.
  auto store_of = [&](std::span<const std::uint8_t, 32> key, const TestRouter& router) {
    return *i2np::database::DatabaseStoreBuilder(
                key, i2np::database::DatabaseStoreKind{i2np::database::DatabaseStoreKind::RouterInfo{*R::gzip_compress(router.bytes)}})
                .with_reply_type(ask_ack)
                .build();
  };
  // About 40 s have passed when the stores are sent, so this one is then some 3740 s old and the
  // next one still some 660 s ahead.
  const auto stale = make_router(80, "L", std::nullopt, {1'700'000'600'000 - 3'700'000, 2});
  const auto future = make_router(81, "L", std::nullopt, {1'700'000'600'000 + 700'000, 2});
  // Dated at the clock's start like the good store below; what differs is the 99, where start_node
  // gives each router's context a 2.
  const auto foreign = make_router(82, "L", std::nullopt, {1'700'000'600'000, 99});
  // A's own identity, dated 600 s before the clock's start, to test that an older copy does not
  // replace the one F1 holds.
  const auto older_a = republished(a->router, {1'700'000'000'000, 2}, "L");
  send(i2np::MessageType::DatabaseStore, store_of(f2->router.info.identity.hash(), older_a));  // wrong key
  for (const auto* bad : {&stale, &future, &foreign, &older_a}) {
    send(i2np::MessageType::DatabaseStore, store_of(bad->info.identity.hash(), *bad));
  }
  send(i2np::MessageType::DatabaseStore, std::vector<std::uint8_t>(100, 0xab));
  // Fifty bytes end inside the second 32-byte hash, so the lookup cannot be read to its flags.
  send(i2np::MessageType::DatabaseLookup, std::vector<std::uint8_t>(50, 0xcd));
  sim.run_for(10s);
  EXPECT_TRUE(answers().empty());
  EXPECT_TRUE(acknowledgements->of_type(i2np::MessageType::DeliveryStatus).empty());  // nothing acknowledged
  EXPECT_EQ(f2->inbox->of_type(i2np::MessageType::DatabaseStore).size(), f2_stores_before);  // nothing flooded
  // Shows both that F1 still answers on this session after the garbage and that A's entry is
  // unchanged.
  lookup_a();
  sim.run_for(5s);
  auto again = answers();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again.front().second.payload, a_bytes);  // still the newer bytes
  // A good store is acknowledged on the peer's session.
  const auto good = make_router(84, "L", std::nullopt, {1'700'000'600'000, 2});
  send(i2np::MessageType::DatabaseStore, store_of(good.info.identity.hash(), good));
  sim.run_for(5s);
  const auto acks = acknowledgements->of_type(i2np::MessageType::DeliveryStatus);
  ASSERT_EQ(acks.size(), 1u);
  // A DeliveryStatus begins with the four-byte big-endian message id, which here carries the
  // token, so 9 sits in the last of those bytes.
  EXPECT_EQ(acks.front().second.payload[3], 9);  // the reply token
  // There is no SimNetwork here to do it, so the test sets the flag itself and runs long enough
  // for the managers to see it.
  stop->store(true);
  sim.run_for(1s);
}

TEST(NetDbAcceptance, PublicationOnTheProductionRuntimeOverLoopback) {
  using R = korvalen_runtime::runtime::AsyncRuntime;
  korvalen_base::log::CaptureLogs logs;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // Declared outside the executor's scope, so the nodes outlive the executor and the tasks it
  // runs.
  std::vector<std::unique_ptr<Node>> floodfills;
  std::unique_ptr<Node> router;
  std::string outcome = "not run";
  {
    korvalen_runtime::runtime::Executor executor(2);
    // Everything comes in as parameters, which are copied into the coroutine's frame. Captures
    // would live in the lambda object, which a resumed coroutine must not outlive.
    auto result = executor.block_on([](std::vector<std::unique_ptr<Node>>* floodfills, std::unique_ptr<Node>* router,
                                       std::shared_ptr<std::atomic<bool>> stop,
                                       const korvalen_base::log::CaptureLogs* logs) -> Async<std::string> {
      std::vector<std::vector<std::uint8_t>> stored;
      for (std::size_t i = 0; i < 5; ++i) {
        floodfills->push_back(co_await start_node<R>(IpAddr::loopback_v4(), 60 + i, true, {}, stop));
        stored.push_back(floodfills->back()->router.bytes);
      }
      *router = co_await start_node<R>(IpAddr::loopback_v4(), 41, false, stored, stop);
      std::vector<RouterId> ids;
      for (const auto& f : *floodfills) ids.push_back(f->router.id());
      // Publication comes 10 s after the manager is built; generous room for a loaded machine.
      std::string failure = "no publication within 60 s";
      // 600 waits of 100 ms make the 60 s named in the failure text.
      for (int i = 0; i < 600; ++i) {
        co_await R::delay(100ms);
        // Read anew in each pass, since the real clock may cross UTC midnight, where the routing
        // keys and with them the order change.
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(R::time_since_epoch()).count();
        auto closest = by_routing_distance(ids, (*router)->router.id(), now);
        // Shrinks five ids to three. The fill value goes unused, but resize() without one would
        // need a RouterId that can be default-constructed.
        closest.resize(3, closest.front());
        std::size_t received = 0;
        // Counts over all five floodfills, so a store at a wrong one also ends the wait and is
        // then reported by the check.
        for (const auto& f : *floodfills) received += f->inbox->of_type(i2np::MessageType::DatabaseStore).size();
        if (received < 3) continue;
        co_await R::delay(500ms);  // nothing more may arrive
        failure = check_publication<R>(*logs, **router, *floodfills, closest);
        break;
      }
      // The 300 ms leave room for the 100 ms ticks, so the managers can be destroyed in their own
      // tasks before the executor shuts down.
      stop->store(true);
      co_await R::delay(300ms);
      co_return failure;
    }(&floodfills, &router, stop, &logs));
    ASSERT_TRUE(result.has_value());
    outcome = *result;
    executor.shutdown();
  }
  EXPECT_EQ(outcome, "");
}

}  // namespace
}  // namespace korvalen_core::netdb::testing
