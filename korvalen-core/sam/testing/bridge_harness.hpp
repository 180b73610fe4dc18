#pragma once
// The SAM bridge's neighbours on the simulated runtime, played by the test: a tunnel manager
// that hands out pools whose events the test writes, a network database that says it is ready
// (or not) and keeps the lease-set queries for the test to answer, and SAM clients over the
// simulated TCP of one host.

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvalen-base/task/async.hpp"
#include "korvalen-base/task/channel.hpp"
#include "korvalen-core/crypto/signing_private_key.hpp"
#include "korvalen-core/crypto/x25519.hpp"
#include "korvalen-core/events/event_manager.hpp"
#include "korvalen-core/netdb/handle/handle.hpp"
#include "korvalen-core/primitives/destination.hpp"
#include "korvalen-core/primitives/lease_set.hpp"
#include "korvalen-core/profile/profile_storage.hpp"
#include "korvalen-core/tunnel/pool/handle.hpp"
#include "korvalen-core/tunnel/routing_table.hpp"
#include "korvalen-core/tunnel/tunnel_manager.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"
#include "korvalen-runtime/sim/simulation.hpp"

namespace korvalen_core::sam::testing {

using R = korvalen_runtime::sim::SimRuntime;
using korvalen_base::task::Async;
using korvalen_base::task::Context;
using korvalen_base::task::Poll;
using korvalen_base::task::poll_fn;

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline Async<bool> send(R::TcpStream& stream, std::string text) {
  auto rest = bytes_of(text);
  while (!rest.empty()) {
    auto n = co_await poll_fn([&](Context& cx) { return stream.poll_write(cx, rest); });
    if (!n.ok() || *n == 0) co_return false;
    rest = rest.subspan(*n);
  }
  co_return true;
}

// One reply line with its newline, or what came before "<closed>" when the bridge closed first.
inline Async<std::string> read_line(R::TcpStream& stream) {
  std::string line;
  std::uint8_t byte[1];
  for (;;) {
    auto n = co_await poll_fn([&](Context& cx) { return stream.poll_read(cx, byte); });
    if (!n.ok() || *n == 0) co_return line + "<closed>";
    line.push_back(static_cast<char>(byte[0]));
    if (byte[0] == '\n') co_return line;
  }
}

// One pool the bridge asked for, from the pool's side.
struct TestPool {
  std::string name;
  tunnel::pool::TunnelPoolEnds ends;

  template <class E>
  void push(E event) {
    (void)ends.event_tx.try_send(tunnel::pool::TunnelPoolEvent{std::move(event)});
  }
  // One tunnel each way: what a pending session waits for.
  void build(std::uint32_t inbound_id, std::uint32_t outbound_id, korvalen_base::task::Duration expires) {
    std::vector<std::uint8_t> gateway(32, static_cast<std::uint8_t>(inbound_id));
    push(tunnel::pool::TunnelPoolEvent::InboundTunnelBuilt{
        primitives::TunnelId(inbound_id),
        primitives::Lease{primitives::RouterId::from(gateway), primitives::TunnelId(inbound_id), expires}});
    push(tunnel::pool::TunnelPoolEvent::OutboundTunnelBuilt{primitives::TunnelId(outbound_id)});
  }
  // The pool's task ends: its event stream ends once the queued events are read.
  void end() { ends = tunnel::pool::TunnelPoolEnds{}; }
  bool shutdown_requested() { return ends.shutdown_rx.try_recv().has_value(); }
};

struct Neighbours {
  struct Shared {
    bool netdb_ready = true;
    std::vector<korvalen_base::task::OneshotSender<korvalen_base::task::Unit>> held_ready;
    std::vector<netdb::NetDbAction::QueryLeaseSet> queries;
    std::vector<netdb::NetDbAction> other;
    std::deque<TestPool> pools;
    std::size_t ready_requests = 0;
  };

  // Answers the bridge's requests while the simulation runs.
  struct Responder {
    using Output = korvalen_base::task::Unit;
    std::shared_ptr<Shared> shared;
    korvalen_base::task::Receiver<tunnel::TunnelManagerCommand> tunnels;
    netdb::NetDbCommandReceiver netdb;

    Poll<Output> poll(Context& cx) {
      for (;;) {
        auto next = tunnels.poll_recv(cx);
        if (next.is_pending()) break;
        auto command = next.take();
        if (!command) return Output{};
        auto& create = std::get<tunnel::TunnelManagerCommand::CreateTunnelPool>(command->value);
        auto name = create.config.name;
        auto [handle, ends] = tunnel::pool::make_tunnel_pool_channels(std::move(create.config));
        (void)create.reply.send(std::move(handle));
        shared->pools.push_back(TestPool{std::move(name), std::move(ends)});
      }
      for (;;) {
        auto next = netdb.poll_recv(cx);
        if (next.is_pending()) break;
        auto action = next.take();
        if (!action) return Output{};
        if (auto* ready = std::get_if<netdb::NetDbAction::WaitUntilReady>(&action->value)) {
          ++shared->ready_requests;
          if (shared->netdb_ready) {
            (void)ready->tx.send(korvalen_base::task::Unit{});
          } else {
            shared->held_ready.push_back(std::move(ready->tx));
          }
        } else if (auto* query = std::get_if<netdb::NetDbAction::QueryLeaseSet>(&action->value)) {
          shared->queries.push_back(std::move(*query));
        } else {
          // Held unanswered, as a network database that knows no floodfill yet would.
          shared->other.push_back(std::move(*action));
        }
      }
      return korvalen_base::task::Pending;
    }
  };

  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::optional<tunnel::TunnelManagerHandle> tunnel_manager;
  std::optional<netdb::NetDbHandle> netdb;
  events::EventManager<R>::Parts events = events::EventManager<R>::create(std::nullopt);
  profile::ProfileStorage<R> profiles = profile::ProfileStorage<R>::create({}, {});
  // Kept so the routing table's channels stay open.
  korvalen_base::task::Receiver<tunnel::TunnelManagerMessage> routing_rx;
  korvalen_base::task::Receiver<i2np::Message> transit_rx;

  // The responder runs on `host`.
  explicit Neighbours(korvalen_runtime::sim::Host& host) {
    auto [tunnel_tx, tunnel_rx] = korvalen_base::task::channel<tunnel::TunnelManagerCommand>(64);
    auto [manager_tx, manager_rx] = korvalen_base::task::channel<tunnel::TunnelManagerMessage>(16);
    auto [transit_tx, transit_rx_] = korvalen_base::task::channel<i2np::Message>(16);
    routing_rx = std::move(manager_rx);
    transit_rx = std::move(transit_rx_);
    std::vector<std::uint8_t> local(32, 0x42);
    tunnel_manager.emplace(std::move(tunnel_tx),
                           tunnel::TunnelRoutingTable(primitives::RouterId::from(local), manager_tx, transit_tx));
    auto [netdb_tx, netdb_rx] = korvalen_base::task::channel<netdb::NetDbAction>(netdb::kNetDbCommandCapacity);
    netdb.emplace(std::move(netdb_tx));
    host.spawn(Responder{shared, std::move(tunnel_rx), std::move(netdb_rx)});
  }

  TestPool& pool(std::size_t index) { return shared->pools.at(index); }
};

// A remote destination with its keys, for lease sets the test's network database answers with.
struct RemoteIdentity {
  crypto::SigningPrivateKey signing = crypto::SigningPrivateKey::random(&R::fill_random);
  crypto::StaticPrivateKey encryption = crypto::StaticPrivateKey::random(&R::fill_random);
  primitives::Destination destination = primitives::Destination::from_verifying_key(signing.public_key(), &R::fill_random);

  primitives::LeaseSet2 lease_set() const {
    const auto now = R::time_since_epoch();
    const auto published = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
    std::vector<std::uint8_t> gateway(32, 9);
    primitives::LeaseSet2 lease_set{primitives::LeaseSet2Header{destination, published, 600, false, std::nullopt},
                                    {encryption.public_key()},
                                    {primitives::Lease{primitives::RouterId::from(gateway), primitives::TunnelId(9),
                                                       now + std::chrono::seconds(600)}}};
    auto bytes = primitives::LeaseSet2::serialize(lease_set, signing);
    return std::move(primitives::LeaseSet2::parse<R>(bytes)->value);
  }
};

}  // namespace korvalen_core::sam::testing
