/*
 * Brings up one router for a test and leaves it running in two background tasks. start_side binds
 * the socket, builds the manager around it, then spawns one task that drives the manager and
 * another that serves its router-info queries. A query travels over the command channel to
 * NetDbTable, which looks in the RouterTable shared with the returned Side and puts a match into
 * the profile storage before replying. The caller therefore has to insert a router's info before
 * that router is looked up, or the answer is ValueNotFound.
 */
#pragma once
// One router's transport manager with the real SSU2 transport and nothing else, on a UDP socket
// of its own, with a network database that answers router-info queries from a table. Shared by
// the in-process manager tests and the three-process exchange.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include "korvalen-core/events/event_manager.hpp"
#include "korvalen-core/transport/ssu2/ssu2_transport.hpp"
#include "korvalen-core/transport/ssu2/tests/fixtures.hpp"
#include "korvalen-core/transport/transport_manager_builder.hpp"
#include "korvalen-base/metrics/metrics_handle.hpp"
#include "korvalen-base/metrics/recorder.hpp"
#include "korvalen-base/task/async.hpp"

namespace korvalen_core::transport::testing {

using korvalen_base::net::IpAddr;
using korvalen_base::net::SocketAddr;
using korvalen_base::task::Async;
using korvalen_base::task::Context;
using korvalen_base::task::Poll;
using korvalen_base::task::Unit;

// The test inserts while the netdb task looks up, possibly on different threads, so both methods
// take the lock. find returns a copy, and nothing points into the map after the lock is released.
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
    // The id is taken out first because info is moved in the next statement. A second insert for
    // the same id replaces the earlier info.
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

  // Handles commands until the channel is empty and finishes when it is closed. Commands other
  // than router-info queries are taken and dropped without a reply.
  Poll<Unit> poll(Context& cx) {
    for (;;) {
      auto next = commands.poll_recv(cx);
      if (next.is_pending()) return korvalen_base::task::Pending;
      auto command = next.take();
      if (!command) return Unit{};
      if (auto* query = std::get_if<netdb::NetDbAction::QueryRouterInfo>(&command->value)) {
        if (auto info = table->find(query->router_id)) {
          // The reply says Ok and carries no router info, so the info must be in the storage
          // before the reply is sent.
          storage.add_router(std::move(*info));
          (void)query->tx.send(netdb::RouterInfoResult(Ok{}));
        } else {
          (void)query->tx.send(netdb::RouterInfoResult(err(error::QueryError::ValueNotFound)));
        }
      }
    }
  }
};

// Nothing polls the event manager here; the holder just keeps it alive beside the transport
// manager.
template <class R>
struct EventManagerHolder {
  explicit EventManagerHolder(events::EventManager<R> m) : manager(std::move(m)) {}
  events::EventManager<R> manager;
};

template <class R>
struct DriveManager {
  using Output = Unit;
  std::unique_ptr<TransportManager<R>> manager;
  std::shared_ptr<void> keep;

  Poll<Unit> poll(Context& cx) {
    if (manager->poll(cx).is_pending()) return korvalen_base::task::Pending;
    // The manager is destroyed as soon as it finishes, while keep still holds the event manager.
    // The task must not be polled again after this, as the pointer is null.
    manager.reset();
    return Unit{};
  }
};

// Test-side handle to a running router. connected starts empty and is maintained by whoever reads
// the tunnel service's events.
struct Side {
  ssu2::testing::TestRouter router;
  std::optional<TransportService> tunnel;
  std::optional<TransportService> netdb;
  std::shared_ptr<RouterTable> table;
  std::set<primitives::RouterId> connected;

  primitives::RouterId id() const { return router.info.identity.id(); }
};

template <class R>
Async<std::unique_ptr<Side>> start_side(IpAddr host, std::uint8_t seed) {
  auto bind = R::UdpSocket::bind(SocketAddr(host, 0));
  auto socket = co_await bind;
  if (!socket) throw std::runtime_error("bind failed");
  // The router info has to advertise the port actually bound, so the socket comes first and the
  // router is made from its address.
  const auto local = socket->local_address();
  if (!local) throw std::runtime_error("no local address");
  auto side = std::make_unique<Side>(
      Side{ssu2::testing::make_router(seed, SocketAddr(host, local->port())), std::nullopt, std::nullopt,
           std::make_shared<RouterTable>(), {}});
  // This reference points into the heap-allocated Side, so it stays valid however the unique_ptr
  // is moved.
  auto& router = side->router;
  ssu2::Ssu2Context<R> context{std::move(socket),
                               *local,
                               router.static_key,
                               router.intro_key,
                               router.info.addresses.at(primitives::TransportKind::Ssu2),
                               host,
                               true};
  auto storage = profile::ProfileStorage<R>::create({}, {});
  auto events = events::EventManager<R>::create(std::nullopt);
  auto holder = std::make_shared<EventManagerHolder<R>>(std::move(events.manager));
  auto ctx = router_context::RouterContext<R>::create(
      storage, side->id(), router.bytes, router.static_key, router.signing_key, 2, events.handle,
      korvalen_base::metrics::MetricsHandle::for_recorder(std::make_shared<korvalen_base::metrics::Recorder>()));
  TransportManagerBuilder<R> builder(ctx, router.info, /*allow_local=*/true);
  // Subsystems, netdb handle and transport must be registered before build, which consumes the
  // builder.
  side->tunnel.emplace(builder.register_subsystem(subsystem::SubsystemKind::Tunnel));
  side->netdb.emplace(builder.register_subsystem(subsystem::SubsystemKind::NetDb));
  auto [handle, commands] = netdb::NetDbHandle::channel();
  builder.register_netdb_handle(std::move(handle));
  builder.register_ssu2(std::move(context));
  auto manager = std::make_unique<TransportManager<R>>(std::move(builder).build());
  R::spawn(NetDbTable<R>{std::move(commands), side->table, storage});
  R::spawn(DriveManager<R>{std::move(manager), holder});
  co_return side;
}

}  // namespace korvalen_core::transport::testing
