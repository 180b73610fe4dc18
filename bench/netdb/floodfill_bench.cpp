/*
 * Builds a floodfill NetDb on a simulated host and joins it to channels whose far ends the fixture
 * holds, so benchmarks can feed it and see what it sends. The constructor creates the storage,
 * event manager and router context first, as each later step takes the earlier ones. Connections
 * are only queued as events here; the database takes them in when run() polls it. After that,
 * messages for a floodfill arrive in its entry in sessions, and drain() empties them all.
 */
#include "bench/netdb/floodfill_bench.hpp"

namespace korvalen_bench {

using namespace korvalen_core;

FloodfillBench::FloodfillBench(std::vector<netdb::testing::TestRouter> floodfills_in)
    : host(&sim.add_host(korvalen_base::net::IpAddr::v4(10, 0, 0, 1))), floodfills(std::move(floodfills_in)) {
  sim.set_wall_clock_start(std::chrono::seconds(1'700'000'600));
  const auto local = netdb::testing::make_router(999, "Lf");
  std::vector<std::vector<std::uint8_t>> bytes;
  for (const auto& router : floodfills) bytes.push_back(router.bytes);
  storage.emplace(profile::ProfileStorage<R>::create(bytes, {}));
  auto created = events::EventManager<R>::create(std::nullopt);
  events.emplace(std::move(created.manager));
  auto ctx = router_context::RouterContext<R>::create(
      *storage, local.id(), local.bytes, local.static_key, local.signing_key, 2, created.handle,
      korvalen_base::metrics::MetricsHandle::for_recorder(std::make_shared<korvalen_base::metrics::Recorder>()));
  auto [command_tx, command_rx] = korvalen_base::task::channel<transport::TransportManagerCommand>(256);
  commands.emplace(std::move(command_rx));
  auto [event_tx, event_rx] = korvalen_base::task::channel<subsystem::InnerSubsystemEvent>(1024);
  transport::TransportService service(std::move(command_tx), std::move(event_rx), transport::HashSeed{});
  auto [pool_handle, pool_ends] = tunnel::pool::make_tunnel_pool_channels(tunnel::pool::TunnelPoolConfig{"exploratory"});
  pool.emplace(std::move(pool_ends));
  auto [netdb_tx, netdb_rx] = korvalen_base::task::channel<i2np::Message>(32);
  tunnel_messages.emplace(std::move(netdb_tx));
  auto [db, db_handle] = netdb::NetDb<R>::create(std::move(ctx), true, std::move(service), std::move(pool_handle),
                                                 std::move(netdb_rx));
  netdb.emplace(std::move(db));
  handle.emplace(std::move(db_handle));
  for (const auto& router : floodfills) {
    // The sending half travels to the database inside the connection event; the receiving half
    // stays here under the router's id.
    auto [tx, rx] = korvalen_base::task::channel<std::vector<std::uint8_t>>(512);
    (void)event_tx.try_send(
        subsystem::InnerSubsystemEvent{subsystem::InnerSubsystemEvent::ConnectionEstablished{router.id(), std::move(tx)}});
    sessions.emplace(router.id(), std::move(rx));
  }
  // Moved only after the loop has queued its events; keeping the sender holds the event channel
  // open.
  service_events.emplace(std::move(event_tx));
}

std::size_t FloodfillBench::drain() {
  std::size_t n = 0;
  // Takes only what is already queued and never waits; a session ends its turn at the first failed
  // try_recv.
  for (auto& [id, session] : sessions) {
    while (session.try_recv().ok()) ++n;
  }
  return n;
}

}  // namespace korvalen_bench
